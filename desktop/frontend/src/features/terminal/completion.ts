// kubectl completion in a terminal: the command line read back from the
// screen buffer, the kubectl command in it, the back end's answer typed into
// the shell or offered as a list at the cursor, and the list's keys. Every
// edit reaches the shell as keystrokes: DEL characters erase the word being
// completed and the chosen text is typed in its place.
//
// Offsets inside the page are UTF-16 positions of the command text; what the
// shell counts (DELs) and what the back end cuts at (a byte offset) are
// converted at the edges.
//
// Options come from kubeconfigs and clusters: each is typed quoted for the
// terminal's shell where it holds characters the shell reads specially. The
// word being completed is read as the shell reads it (an opened quote, an
// escaped blank): the back end gets its value, and the whole word as typed is
// erased and replaced.

import { kubectlGetCompletions } from "../../ipc/commands";
import { getAppState } from "../../store/appStore";
import { hasControlCharacter } from "./outsideText";
import { quoteWord, wordBeforeCursor, type ShellKind, type TypedWord } from "./shellWords";
import type { CompletionListItem, ScreenRect } from "./terminalSlice";
import type { CompletionResult } from "../../ipc/terminalWire";

export const erase = "\x7f";
export const tab = "\t";
const cursorRight = "\x1b[C";
const promptPattern = /[$>#%]\s*/;
const promptAtEndPattern = /[$>#%]\s*$/;
const linesAbove = 5;

// ---- the screen buffer, as the terminal widget gives it ----

export interface CellLike {
  getChars(): string;
  getWidth(): number;
}
export interface LineLike {
  readonly isWrapped: boolean;
  readonly length: number;
  getCell(x: number): CellLike | undefined;
}
export interface BufferLike {
  readonly baseY: number;
  readonly cursorX: number;
  readonly cursorY: number;
  getLine(y: number): LineLike | undefined;
}

function lineText(line: LineLike | undefined): string {
  if (!line) return "";
  let text = "";
  for (let x = 0; x < line.length; x++) text += line.getCell(x)?.getChars() ?? "";
  return text;
}

/**
 * The offset in a line's text of screen column x: a wide character fills two
 * columns but is one character; an empty column before the cursor counts one.
 */
function columnOffset(line: LineLike | undefined, x: number): number {
  if (!line) return x;
  let offset = 0;
  for (let c = 0; c < x; c++) {
    const cell = line.getCell(c);
    if (!cell) {
      offset++;
      continue;
    }
    const chars = cell.getChars();
    offset += chars !== "" ? chars.length : cell.getWidth() === 0 ? 0 : 1;
  }
  return offset;
}

function lineIsFull(line: LineLike | undefined): boolean {
  if (!line || line.length === 0) return false;
  return (line.getCell(line.length - 1)?.getChars() ?? "") !== "";
}

export interface CommandLine {
  commandLine: string;
  cursorPosition: number;
}

/** The command line under the cursor, from after the prompt, and the cursor's offset in it. */
export function readCommandLine(buffer: BufferLike): CommandLine {
  const cursorLine = buffer.baseY + buffer.cursorY;
  let start = cursorLine;
  while (start > 0 && buffer.getLine(start)?.isWrapped) start--;

  const textFrom = (from: number) => {
    let text = "";
    for (let y = from; y <= cursorLine; y++) text += lineText(buffer.getLine(y));
    return text;
  };
  const cursorOffsetFrom = (from: number) => {
    let offset = 0;
    for (let y = from; y < cursorLine; y++) offset += lineText(buffer.getLine(y)).length;
    return offset + columnOffset(buffer.getLine(cursorLine), buffer.cursorX);
  };

  let current = start;
  let promptEnd: number | null = null;
  const first = promptPattern.exec(textFrom(start));
  if (first) promptEnd = first.index + first[0].length;
  while (promptEnd === null && current > 0 && start - current < linesAbove) {
    current--;
    const line = buffer.getLine(current);
    const match = (lineIsFull(line) ? promptPattern : promptAtEndPattern).exec(lineText(line));
    if (match) promptEnd = match.index + match[0].length;
  }

  const text = textFrom(current);
  if (promptEnd !== null) {
    return { commandLine: text.slice(promptEnd), cursorPosition: Math.max(0, cursorOffsetFrom(current) - promptEnd) };
  }
  return { commandLine: text.trim(), cursorPosition: cursorOffsetFrom(current) };
}

// ---- the kubectl command in a command line ----

export interface KubectlCommand {
  command: string;
  position: number;
}

export function findKubectlCommand(line: string, position: number, alias: boolean): KubectlCommand | null {
  const word = alias ? /^(kubectl|k)\s/ : /^kubectl\s/;
  if (!line.includes("|")) return word.test(line.trimStart()) ? { command: line, position } : null;
  const nextPipe = line.indexOf("|", position);
  const end = nextPipe >= 0 ? nextPipe : line.length;
  const before = line.lastIndexOf("|", end - 1);
  const segmentStart = before >= 0 ? before + 1 : 0;
  const segment = line.slice(segmentStart, end);
  const rest = segment.trimStart();
  const blank = segment.length - rest.length;
  if (!word.test(rest)) return null;
  return { command: rest, position: Math.max(0, position - segmentStart - blank) };
}

// ---- counting ----

export function codePointCount(text: string): number {
  return Array.from(text).length;
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// ---- the list ----

export function sortCompletions(items: readonly CompletionListItem[], query: string): CompletionListItem[] {
  const group = (option: string) => (option === query ? 0 : option.startsWith(query) ? 1 : 2);
  return [...items].sort(
    (a, b) => group(a.option) - group(b.option) || a.option.length - b.option.length || a.option.localeCompare(b.option),
  );
}

function highlighted(items: readonly CompletionListItem[], index: number): CompletionListItem[] {
  return items.map((item, i) => (item.isCurrent === (i === index) ? item : { ...item, isCurrent: i === index }));
}

export function closeCompletionList(): void {
  const s = getAppState();
  if (!s.enableKubectlAutocomplete) return;
  s.setTerminalIsAutoCompleteListOpen(false);
  s.setTerminalAutocompleteData([]);
  s.setTerminalAutocompleteFilteredData([]);
  s.setTerminalAutocompleteCursorRect(null);
  s.setTerminalAutocompleteTerminalId(null);
  s.setTerminalAutoCompleteSearchQuery("");
}

function applyFilter(query: string): void {
  const s = getAppState();
  const matching = s.terminalAutocompleteData.filter((item) => item.option.includes(query));
  if (matching.length === 0) {
    closeCompletionList();
    return;
  }
  s.setTerminalAutoCompleteSearchQuery(query);
  s.setTerminalAutocompleteFilteredData(highlighted(sortCompletions(matching, query), 0));
}

/** Whether the list is open for this terminal and has entries: then its keys come first. */
export function completionListOwns(terminalId: string): boolean {
  const s = getAppState();
  return s.terminalIsAutoCompleteListOpen && s.terminalAutocompleteData.length > 0 && s.terminalAutocompleteTerminalId === terminalId;
}

export interface KeyLike {
  readonly type: string;
  readonly key: string;
  preventDefault(): void;
  stopPropagation(): void;
}

function moveHighlight(step: 1 | -1): void {
  const s = getAppState();
  const items = s.terminalAutocompleteFilteredData;
  if (items.length === 0) return;
  const at = items.findIndex((i) => i.isCurrent);
  const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
  s.setTerminalAutocompleteFilteredData(highlighted(items, next));
}

/**
 * The list's answer to a key of its own terminal: true when the widget still
 * handles the key, false when the list took it.
 */
export function handleCompletionListKey(e: KeyLike, write: (data: string) => void): boolean {
  const swallow = () => {
    e.preventDefault();
    e.stopPropagation();
    return false;
  };
  if (e.type !== "keydown" && !(e.key === "Enter" && (e.type === "keypress" || e.type === "keyup"))) return true;
  const s = getAppState();
  switch (e.key) {
    case "Enter": {
      const chosen = s.terminalAutocompleteFilteredData.find((i) => i.isCurrent);
      if (chosen && !hasControlCharacter(chosen.option)) {
        const beyond = chosen.cursorPosition - (chosen.replacementIndex + chosen.replacementLength);
        const erased = chosen.replacementLength + codePointCount(s.terminalAutoCompleteSearchQuery);
        write(
          cursorRight.repeat(Math.max(0, beyond)) + erase.repeat(erased) + quoteWord(chosen.option.trim(), s.terminalAutocompleteShell),
        );
      }
      s.setTerminalAutoCompleteSearchQuery("");
      closeCompletionList();
      return swallow();
    }
    case "Escape":
      closeCompletionList();
      return swallow();
    case "Backspace": {
      write(erase);
      const query = s.terminalAutoCompleteSearchQuery;
      if (query === "") closeCompletionList();
      else applyFilter(Array.from(query).slice(0, -1).join(""));
      return swallow();
    }
    case "ArrowUp":
    case "ArrowLeft":
      moveHighlight(-1);
      return swallow();
    case "ArrowDown":
    case "ArrowRight":
    case "Tab":
      moveHighlight(1);
      return swallow();
    default:
      if (codePointCount(e.key) !== 1) return true;
      applyFilter(s.terminalAutoCompleteSearchQuery + e.key);
      write(e.key);
      return swallow();
  }
}

// ---- the attempt on Tab ----

export interface CompletionTarget {
  terminalId: string;
  /** The quoting rules of the terminal's shell. */
  shell: ShellKind;
  buffer: BufferLike;
  write(data: string): void;
  cursorRect(): ScreenRect | null;
}

/** Records that the user's input reached a terminal: answers asked for before it are stale. */
export function noteTerminalInput(terminalId: string): void {
  getAppState().dropCompletionAttempt(terminalId);
}

/** Forgets a terminal's completion bookkeeping when it closes. */
export function forgetTerminalCompletion(terminalId: string): void {
  getAppState().dropCompletionAttempt(terminalId);
}

/** The word being completed: as typed, as the shell reads it, and what the back end is asked for. */
interface CompletedWord extends TypedWord {
  /** Text of the command before the word. */
  head: string;
  /**
   * The value up to its first blank: the back end splits the line at blanks, so a value with
   * one is asked for by its first part, and the answers are narrowed to the whole value here.
   */
  asked: string;
}

function completedWord(found: KubectlCommand, shell: ShellKind): CompletedWord {
  const prefix = found.command.slice(0, found.position);
  const word = wordBeforeCursor(prefix, shell);
  const blank = word.value.search(/\s/);
  return { ...word, head: prefix.slice(0, word.start), asked: blank < 0 ? word.value : word.value.slice(0, blank) };
}

function applyAnswer(target: CompletionTarget, found: KubectlCommand, word: CompletedWord, result: CompletionResult): void {
  // An option is typed into the shell: one with a control character in it is never offered.
  const items = result.items.filter(
    (item) => !hasControlCharacter(item.option) && (word.asked === word.value || item.option.startsWith(word.value)),
  );
  if (items.length === 0) {
    if (result.needsFileCompletion) target.write(tab);
    return;
  }
  const wordLength = codePointCount(word.raw);
  if (items.length === 1) {
    const item = items[0];
    target.write(erase.repeat(wordLength) + quoteWord(item.option, target.shell) + (item.isDirectory ? "" : " "));
    return;
  }
  const beyond = Math.max(0, found.position - found.command.length);
  const replacementIndex = codePointCount(word.head);
  const cursorPosition = replacementIndex + wordLength + beyond;
  const list: CompletionListItem[] = items.map((item, i) => ({
    option: item.option,
    description: item.description,
    isFlag: item.isFlag,
    replacementIndex,
    replacementLength: wordLength,
    cursorPosition,
    isCurrent: i === 0,
  }));
  const s = getAppState();
  s.setTerminalAutocompleteCursorRect(target.cursorRect());
  s.setTerminalAutocompleteData(list);
  s.setTerminalAutocompleteFilteredData(list);
  s.setTerminalAutoCompleteSearchQuery("");
  s.setTerminalAutocompleteTerminalId(target.terminalId);
  s.setTerminalAutocompleteShell(target.shell);
  s.setTerminalIsAutoCompleteListOpen(true);
}

/**
 * The Tab key's completion attempt: false when the line is no kubectl command
 * (the Tab goes to the shell); else true, and the answer is applied later
 * unless the user typed on in this terminal or pressed Tab again meanwhile.
 */
export function attemptCompletion(target: CompletionTarget): boolean {
  const line = readCommandLine(target.buffer);
  const found = findKubectlCommand(line.commandLine, line.cursorPosition, getAppState().enableKubectlAlias);
  if (!found) return false;
  const seq = getAppState().beginCompletionAttempt(target.terminalId);
  /** Whether this attempt is still the terminal's pending one; the answer ends it. */
  const settle = () => {
    const s = getAppState();
    if (s.completionAttempts[target.terminalId] !== seq) return false;
    s.dropCompletionAttempt(target.terminalId, seq);
    return true;
  };
  const word = completedWord(found, target.shell);
  const asked = word.head + word.asked;
  const commandLine = asked + found.command.slice(found.position);
  const cursorPosition = utf8Length(asked) + Math.max(0, found.position - found.command.length);
  kubectlGetCompletions({ commandLine, cursorPosition }).then(
    (result) => {
      if (settle()) applyAnswer(target, found, word, result);
    },
    (err: unknown) => {
      console.error("Autocomplete error:", err);
      if (settle()) target.write(tab);
    },
  );
  return true;
}
