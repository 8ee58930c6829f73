// Terminals: the start-up texts of terminals being created, the kubectl
// helper's hints and their expiry timers, the search bar, the completion list
// and the pending completion attempts, and the sizes last sent to the sessions.

import type { StateCreator } from "zustand/vanilla";
import { fieldSetter, type Setter } from "../../shared/slice";
import type { ShellKind } from "./shellWords";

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

/** A terminal's size in cells. */
export interface CellSize {
  cols: number;
  rows: number;
}

/** The timers that end the helper's hint states; a timer that is no longer the recorded one does nothing. */
export interface KvelmHintTimers {
  hints: ReturnType<typeof setTimeout> | null;
  hint: ReturnType<typeof setTimeout> | null;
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
    /** The quoting of the shell in the terminal the list belongs to. */
    terminalAutocompleteShell: "posix" as ShellKind,
    /** The pending completion attempt per terminal; input to that terminal or a newer Tab supersedes it. */
    completionAttempts: {} as Record<string, number>,
    completionAttemptSeq: 0,
    /** The size in cells last sent per session. */
    sentPtySizes: {} as Record<number, CellSize>,
    kvelmHintTimers: { hints: null, hint: null } as KvelmHintTimers,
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
  setTerminalAutocompleteShell: Setter<ShellKind>;

  setTerminalStarting: (terminalId: string, text: string | null) => void;
  setTerminalAutocompleteFilteredData: (items: CompletionListItem[]) => void;
  /** Records a new completion attempt in a terminal and answers its number. */
  beginCompletionAttempt: (terminalId: string) => number;
  /** Ends a terminal's pending attempt, if it is `seq` (or whichever it is, without one). */
  dropCompletionAttempt: (terminalId: string, seq?: number) => void;
  setSentPtySize: (sessionId: number, size: CellSize) => void;
  setKvelmHintTimer: (key: keyof KvelmHintTimers, timer: ReturnType<typeof setTimeout> | null) => void;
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
    setTerminalAutocompleteShell: field("terminalAutocompleteShell"),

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

    beginCompletionAttempt: (terminalId) => {
      const seq = get().completionAttemptSeq + 1;
      set({ completionAttemptSeq: seq, completionAttempts: { ...get().completionAttempts, [terminalId]: seq } });
      return seq;
    },
    dropCompletionAttempt: (terminalId, seq) => {
      const attempts = get().completionAttempts;
      if (!(terminalId in attempts) || (seq !== undefined && attempts[terminalId] !== seq)) return;
      const next = { ...attempts };
      delete next[terminalId];
      set({ completionAttempts: next });
    },
    setSentPtySize: (sessionId, size) => set({ sentPtySizes: { ...get().sentPtySizes, [sessionId]: size } }),
    setKvelmHintTimer: (key, timer) => set({ kvelmHintTimers: { ...get().kvelmHintTimers, [key]: timer } }),
  };
};
