// Terminals: the start-up texts of terminals being created, the kubectl
// helper's hints, the search bar, and the completion list.

import type { StateCreator } from "zustand/vanilla";
import { fieldSetter, type Setter } from "../../shared/slice";

/**
 * One entry of the completion list. Offsets count the code points of the
 * kubectl command, as the shell counts the characters that DEL erases.
 */
export interface CompletionListItem {
  option: string;
  description: string | null;
  isFlag: boolean;
  /** Where the word being completed starts. */
  replacementIndex: number;
  /** The word's length up to the cursor. */
  replacementLength: number;
  cursorPosition: number;
  /** The highlighted entry. */
  isCurrent: boolean;
}

export interface ScreenRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

function initialTerminalFields() {
  return {
    startingTerminals: {} as Record<string, string>,
    kvelmCellHintsActive: false,
    kvelmHint: "",
    terminalSearchOpenId: null as string | null,
    terminalAutocompleteData: [] as CompletionListItem[],
    terminalAutocompleteFilteredData: [] as CompletionListItem[],
    terminalIsAutoCompleteListOpen: false,
    terminalAutoCompleteSearchQuery: "",
    terminalAutocompleteCursorRect: null as ScreenRect | null,
    terminalAutocompleteTerminalId: null as string | null,
  };
}

export type TerminalFields = ReturnType<typeof initialTerminalFields>;

export interface TerminalActions {
  setKvelmCellHintsActive: Setter<boolean>;
  setKvelmHint: Setter<string>;
  setTerminalSearchOpenId: Setter<string | null>;
  setTerminalAutocompleteData: Setter<CompletionListItem[]>;
  setTerminalIsAutoCompleteListOpen: Setter<boolean>;
  setTerminalAutoCompleteSearchQuery: Setter<string>;
  setTerminalAutocompleteCursorRect: Setter<ScreenRect | null>;
  setTerminalAutocompleteTerminalId: Setter<string | null>;

  setTerminalStarting: (terminalId: string, text: string | null) => void;
  setTerminalAutocompleteFilteredData: (items: CompletionListItem[]) => void;
}

export type TerminalSlice = TerminalFields & TerminalActions;

export const createTerminalSlice: StateCreator<TerminalSlice, [], [], TerminalSlice> = (set, get) => {
  const field = fieldSetter<TerminalSlice>(set);
  return {
    ...initialTerminalFields(),

    setKvelmCellHintsActive: field("kvelmCellHintsActive"),
    setKvelmHint: field("kvelmHint"),
    setTerminalSearchOpenId: field("terminalSearchOpenId"),
    setTerminalAutocompleteData: field("terminalAutocompleteData"),
    setTerminalIsAutoCompleteListOpen: field("terminalIsAutoCompleteListOpen"),
    setTerminalAutoCompleteSearchQuery: field("terminalAutoCompleteSearchQuery"),
    setTerminalAutocompleteCursorRect: field("terminalAutocompleteCursorRect"),
    setTerminalAutocompleteTerminalId: field("terminalAutocompleteTerminalId"),

    setTerminalStarting: (terminalId, text) => {
      const starting = get().startingTerminals;
      if ((starting[terminalId] ?? null) === text) return;
      const next = { ...starting };
      delete next[terminalId];
      if (text !== null) next[terminalId] = text;
      set({ startingTerminals: next });
    },

    setTerminalAutocompleteFilteredData: (items) =>
      set(items.length > 0 ? { terminalAutocompleteFilteredData: items, kvelmHint: "" } : { terminalAutocompleteFilteredData: items }),
  };
};
