// Completion in the kubeconfig editor, as a pure function of the text and the
// cursor: names of the clusters, users and contexts defined in the same file
// where a reference is typed, enumerated and boolean values, and the keys the
// schema allows at the cursor that its map does not hold yet.

import { kubeconfigModelPathPrefix, kubeconfigSchema, type SchemaNode } from "./schema";
import { entryNames, parseKubeconfig } from "./validation";

export type KubeconfigSuggestionKind = "Reference" | "EnumMember" | "Field";

export interface SuggestionRange {
  startLineNumber: number;
  startColumn: number;
  endLineNumber: number;
  endColumn: number;
}

export interface KubeconfigSuggestion {
  label: string;
  kind: KubeconfigSuggestionKind;
  insertText: string;
  detail: string;
  documentation?: string;
  range: SuggestionRange;
}

export interface CursorPosition {
  /** 1-based, as the editor counts. */
  lineNumber: number;
  column: number;
}

// A sequence item's dash is no top-level key: without this, "- name: x" in a
// list would hide the list's own key.
const topLevelKey = /^(?!-(?:\s|$))([^\s:#][^:]*):/;
const referenceLine = /^\s*(?:-\s+)?(cluster|user):/;
const keyLine = /^(\s*)(-\s+)?([A-Za-z0-9_.\-/]+):(?:\s|$)/;

interface KeyLine {
  indent: number;
  key: string;
}

function parseKeyLine(line: string): KeyLine | null {
  if (line.trimStart().startsWith("#")) return null;
  const m = keyLine.exec(line);
  if (!m) return null;
  return { indent: m[1].length + (m[2]?.length ?? 0), key: m[3] };
}

/** The range from the first non-space after the line's first ':' to its end. */
function valueRange(line: string, lineNumber: number): SuggestionRange {
  const colon = line.indexOf(":");
  let start = colon + 1;
  while (start < line.length && line[start] === " ") start += 1;
  return { startLineNumber: lineNumber, startColumn: start + 1, endLineNumber: lineNumber, endColumn: line.length + 1 };
}

function nearestTopLevelKey(lines: string[], lineIndex: number, cursorLinePrefix: string): string | null {
  const before = [...lines.slice(0, lineIndex), cursorLinePrefix];
  for (let i = before.length - 1; i >= 0; i -= 1) {
    const m = topLevelKey.exec(before[i]);
    if (m) return m[1];
  }
  return null;
}

// The cursor's indentation, counting a sequence item's dash as key lines do,
// so that a key typed after "- " belongs to the item's map.
function indentationAt(line: string, prefix: string): number {
  if (prefix.trim() === "") return prefix.length;
  return /^\s*(?:-\s+)?/.exec(line)?.[0].length ?? 0;
}

/** The keys from the top down to the map that holds the cursor's line. */
function ancestorPath(lines: string[], lineIndex: number, indentation: number): string[] {
  const path: string[] = [];
  let current = indentation;
  for (let i = lineIndex - 1; i >= 0 && current > 0; i -= 1) {
    const kl = parseKeyLine(lines[i]);
    if (kl && kl.indent < current) {
      path.unshift(kl.key);
      current = kl.indent;
    }
  }
  return path;
}

export function schemaNodeAt(path: string[], root: SchemaNode = kubeconfigSchema): SchemaNode | undefined {
  let node: SchemaNode | undefined = root;
  for (const key of path) {
    node = node?.properties?.[key];
    if (node?.type === "array") node = node.items;
    if (!node) return undefined;
  }
  return node;
}

function siblingKeys(lines: string[], lineIndex: number, indentation: number): Set<string> {
  const keys = new Set<string>();
  const scan = (from: number, step: number) => {
    for (let i = from; i >= 0 && i < lines.length; i += step) {
      const kl = parseKeyLine(lines[i]);
      if (!kl) continue;
      if (kl.indent < indentation) return;
      if (kl.indent === indentation) keys.add(kl.key);
    }
  };
  scan(lineIndex - 1, -1);
  scan(lineIndex + 1, 1);
  return keys;
}

function referenceSuggestions(text: string, lines: string[], at: CursorPosition): KubeconfigSuggestion[] | null {
  const index = at.lineNumber - 1;
  const line = lines[index] ?? "";
  const colon = line.indexOf(":");
  if (colon < 0 || at.column - 1 <= colon) return null;
  let list: "contexts" | "clusters" | "users" | null = null;
  if (line.startsWith("current-context:")) {
    list = "contexts";
  } else {
    const m = referenceLine.exec(line);
    if (m && nearestTopLevelKey(lines, index, line.slice(0, at.column - 1)) === "contexts") {
      list = m[1] === "cluster" ? "clusters" : "users";
    }
  }
  if (list === null) return null;
  const kind = list === "contexts" ? "context" : list === "clusters" ? "cluster" : "user";
  const range = valueRange(line, at.lineNumber);
  return entryNames(parseKubeconfig(text), list).map(({ name }) => ({
    label: name,
    kind: "Reference",
    insertText: name,
    detail: `${kind} defined in this file`,
    range,
  }));
}

function valueSuggestions(lines: string[], at: CursorPosition): KubeconfigSuggestion[] {
  const index = at.lineNumber - 1;
  const line = lines[index] ?? "";
  const prefix = line.slice(0, at.column - 1);
  const key = prefix.slice(0, prefix.indexOf(":")).trimStart().replace(/^-\s*/, "").trim();
  const enclosing = schemaNodeAt(ancestorPath(lines, index, indentationAt(line, prefix)));
  const schema = enclosing?.properties?.[key];
  const values = schema?.enum ?? (schema?.type === "boolean" ? ["true", "false"] : []);
  const range = valueRange(line, at.lineNumber);
  return values.map((value) => ({ label: value, kind: "EnumMember", insertText: value, detail: "", range }));
}

function detailOf(node: SchemaNode): string {
  if (node.enum) return "enum";
  if (node.type) return node.type;
  if (node.properties) return "object";
  return "";
}

function keySuggestions(lines: string[], at: CursorPosition): KubeconfigSuggestion[] {
  const index = at.lineNumber - 1;
  const line = lines[index] ?? "";
  const prefix = line.slice(0, at.column - 1);
  const indentation = indentationAt(line, prefix);
  const node = schemaNodeAt(ancestorPath(lines, index, indentation));
  if (!node?.properties) return [];
  const siblings = siblingKeys(lines, index, indentation);
  const lead = /^\s*(?:-\s+)?/.exec(line)?.[0].length ?? 0;
  const range: SuggestionRange = {
    startLineNumber: at.lineNumber,
    startColumn: Math.min(lead, at.column - 1) + 1,
    endLineNumber: at.lineNumber,
    endColumn: at.column,
  };
  const colonFollows = line
    .slice(at.column - 1)
    .trimStart()
    .startsWith(":");
  return Object.entries(node.properties)
    .filter(([key]) => !siblings.has(key))
    .map(([key, sub]) => ({
      label: key,
      kind: "Field",
      insertText: colonFollows ? key : `${key}: `,
      detail: detailOf(sub),
      documentation: sub.description,
      range,
    }));
}

/** The suggestions for a model's path, its text and the cursor. */
export function kubeconfigCompletions(modelPath: string, text: string, at: CursorPosition): KubeconfigSuggestion[] {
  if (!modelPath.startsWith(kubeconfigModelPathPrefix)) return [];
  const lines = text.split(/\r?\n/);
  const references = referenceSuggestions(text, lines, at);
  if (references) return references;
  const prefix = (lines[at.lineNumber - 1] ?? "").slice(0, at.column - 1);
  if (prefix.includes(":")) return valueSuggestions(lines, at);
  return keySuggestions(lines, at);
}
