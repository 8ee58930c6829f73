// Words on a terminal's command line as its shell reads them: the word being completed
// (where it starts, what the user typed of it, and its value once the shell has removed the
// quotes and escapes), and an option quoted so that the shell takes it as one literal word.
// Names come from kubeconfigs and clusters: typed as they stand, "dev$(touch x)" would run.

import type { ShellProfile } from "../../ipc/settingsWire";

/** The quoting rules a terminal's shell follows: bash and zsh share theirs. */
export type ShellKind = "posix" | "fish" | "powershell";

export function shellKindOf(profile: Pick<ShellProfile, "shellType"> | null | undefined): ShellKind {
  if (profile?.shellType === "fish") return "fish";
  if (profile?.shellType === "powershell") return "powershell";
  return "posix";
}

// Characters no shell of these reads specially anywhere in a word: letters, digits and symbols
// of any script but ASCII's own punctuation, and a few of that. A word that holds anything else
// is quoted.
const plainWord = /^[\p{L}\p{M}\p{N}\p{So}_./:+@%,=-]+$/u;
// At the start of a word: zsh expands "=cmd", PowerShell splats "@var", old fish expands "%".
const specialFirst = /^[=@%]/;
// PowerShell makes arrays of "a,b" and stops parsing at "--%".
const powershellSpecial = /[,%]/;
// PowerShell reads the typographic single quotes as quotes too.
const powershellSingleQuotes = /['\u2018\u2019\u201a\u201b]/g;

export function isPlainWord(text: string, kind: ShellKind): boolean {
  if (!plainWord.test(text) || specialFirst.test(text)) return false;
  return kind !== "powershell" || !powershellSpecial.test(text);
}

/** The text as one word that the shell takes literally: a plain word stays as it is. */
export function quoteWord(text: string, kind: ShellKind): string {
  if (isPlainWord(text, kind)) return text;
  switch (kind) {
    case "posix":
      return `'${text.replace(/'/g, `'\\''`)}'`;
    case "fish":
      return `'${text.replace(/[\\']/g, (c) => `\\${c}`)}'`;
    case "powershell":
      return `'${text.replace(powershellSingleQuotes, (q) => q + q)}'`;
  }
}

export interface TypedWord {
  /** Offset of the word's first character in the text. */
  start: number;
  /** The word as typed, quotes and escapes included. */
  raw: string;
  /** The word as the shell reads it; an open quote counts as closed at the end. */
  value: string;
}

const doubleQuotes = { posix: /^["]$/, fish: /^["]$/, powershell: /^["\u201c\u201d\u201e]$/ };
const singleQuotes = { posix: /^[']$/, fish: /^[']$/, powershell: /^['\u2018\u2019\u201a\u201b]$/ };
// What a backslash (PowerShell: a backtick) escapes inside double quotes; elsewhere it stays.
const escapedInDouble = { posix: /^[$`"\\\n]$/, fish: /^["$\\]$/, powershell: /^.$/su };

/** The last word of `text` (the command line up to the cursor), read by the shell's rules. */
export function wordBeforeCursor(text: string, kind: ShellKind): TypedWord {
  const escape = kind === "powershell" ? "`" : "\\";
  let start = 0;
  let value = "";
  let quote: "single" | "double" | null = null;
  const chars = Array.from(text);
  let offset = 0;
  /** Takes the character after the current one as part of the value. */
  const takeNext = (i: number) => {
    value += chars[i + 1];
    offset += chars[i + 1].length;
    return i + 1;
  };
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    const next = chars[i + 1];
    offset += c.length;
    if (quote === "single") {
      if (singleQuotes[kind].test(c)) {
        if (kind === "powershell" && next !== undefined && singleQuotes[kind].test(next)) i = takeNext(i);
        else quote = null;
      } else if (kind === "fish" && c === "\\" && (next === "\\" || next === "'")) i = takeNext(i);
      else value += c;
      continue;
    }
    if (quote === "double") {
      if (c === escape && next !== undefined && escapedInDouble[kind].test(next)) i = takeNext(i);
      else if (doubleQuotes[kind].test(c)) {
        if (kind === "powershell" && next !== undefined && doubleQuotes[kind].test(next)) i = takeNext(i);
        else quote = null;
      } else value += c;
      continue;
    }
    if (c === " " || c === "\t") {
      start = offset;
      value = "";
    } else if (c === escape && next !== undefined) i = takeNext(i);
    else if (singleQuotes[kind].test(c)) quote = "single";
    else if (doubleQuotes[kind].test(c)) quote = "double";
    else value += c;
  }
  return { start, raw: text.slice(start), value };
}
