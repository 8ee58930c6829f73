// The kubeconfig editor's own checks on the text being edited: syntax, the
// required top-level fields, entry structure against the schema, references
// between entries, and the certificate and key files the text names. All pure
// but the validation run, which asks the back end which of those files exist.

import { isMap, isScalar, isSeq, parseDocument, type Document, type Node } from "yaml";
import type { KubeconfigSource } from "../../ipc/wire";
import { kubeconfigSchema, type SchemaNode } from "./schema";
import type { KubeconfigPathCheck } from "../../ipc/kubeconfigEditorWire";

export interface KubeconfigProblem {
  message: string;
  /** Character offsets into the text; the end is exclusive. */
  startOffset: number;
  endOffset: number;
  severity: "error" | "warning";
}

export type SaveBlockReason = "syntax" | "missingRequired" | "structure" | "crossRef";

export interface FileReference {
  path: string;
  startOffset: number;
  endOffset: number;
}

export function parseKubeconfig(text: string): Document.Parsed {
  return parseDocument(text, { prettyErrors: false });
}

/** The value of a scalar that is not null, as text; none for anything else. */
export function scalarText(node: unknown): string | undefined {
  if (!isScalar(node) || node.value === null || node.value === undefined) return undefined;
  return String(node.value);
}

/** The value of the first pair whose key has that scalar text. */
export function lookup(node: unknown, key: string): unknown {
  if (!isMap(node)) return undefined;
  for (const pair of node.items) {
    if (scalarText(pair.key) === key) return pair.value ?? undefined;
  }
  return undefined;
}

const isBlank = (text: string | undefined): boolean => text === undefined || text.trim() === "";

function rangeOf(node: Node): [number, number] {
  const [start, end] = node.range ?? [0, 0];
  return [start, end];
}

export function syntaxProblems(doc: Document.Parsed): KubeconfigProblem[] {
  return doc.errors.map((e) => {
    const [start, end] = e.pos;
    return { message: e.message, startOffset: start, endOffset: Math.max(end, start + 1), severity: "error" };
  });
}

export function missingTopLevelFields(doc: Document.Parsed): string[] {
  return ["apiVersion", "kind"].filter((key) => isBlank(scalarText(lookup(doc.contents, key))));
}

/** How many required fields the entries miss, walking the text together with the schema. */
export function countMissingRequired(doc: Document.Parsed, schema: SchemaNode = kubeconfigSchema): number {
  const walk = (node: unknown, at: SchemaNode): number => {
    let missing = 0;
    if (isMap(node)) {
      for (const key of at.required ?? []) {
        const value = lookup(node, key);
        const present = isMap(value) || isSeq(value) || !isBlank(scalarText(value));
        if (!present) missing += 1;
      }
      for (const [key, sub] of Object.entries(at.properties ?? {})) {
        const value = lookup(node, key);
        if (value !== undefined) missing += walk(value, sub);
      }
    } else if (isSeq(node) && at.items) {
      for (const item of node.items) missing += walk(item, at.items);
    }
    return missing;
  };
  return walk(doc.contents, schema);
}

type EntryList = "clusters" | "users" | "contexts";
const entryKinds: Record<EntryList, string> = { clusters: "cluster", users: "user", contexts: "context" };

interface EntryName {
  name: string;
  node: Node;
}

/** The names of one list's entries, in document order, duplicates included. */
export function entryNames(doc: Document.Parsed, list: EntryList): EntryName[] {
  const seq = lookup(doc.contents, list);
  if (!isSeq(seq)) return [];
  const out: EntryName[] = [];
  for (const item of seq.items) {
    const nameNode = lookup(item, "name");
    const name = scalarText(nameNode);
    if (name !== undefined) out.push({ name, node: nameNode as Node });
  }
  return out;
}

function problemAt(node: Node, message: string): KubeconfigProblem {
  const [start, end] = rangeOf(node);
  return { message, startOffset: start, endOffset: end, severity: "error" };
}

export function crossReferenceProblems(doc: Document.Parsed): KubeconfigProblem[] {
  const problems: KubeconfigProblem[] = [];
  const names: Record<EntryList, EntryName[]> = {
    clusters: entryNames(doc, "clusters"),
    users: entryNames(doc, "users"),
    contexts: entryNames(doc, "contexts"),
  };
  for (const list of ["clusters", "users", "contexts"] as const) {
    const seen = new Set<string>();
    for (const entry of names[list]) {
      if (seen.has(entry.name)) problems.push(problemAt(entry.node, `Duplicate ${entryKinds[list]} name '${entry.name}'`));
      seen.add(entry.name);
    }
  }
  const defined = (list: EntryList) => new Set(names[list].map((e) => e.name));
  const clusterNames = defined("clusters");
  const userNames = defined("users");
  const contexts = lookup(doc.contents, "contexts");
  if (isSeq(contexts)) {
    for (const item of contexts.items) {
      const ctx = lookup(item, "context");
      if (!isMap(ctx)) continue;
      for (const [key, list, known] of [
        ["cluster", "clusters", clusterNames],
        ["user", "users", userNames],
      ] as const) {
        const node = lookup(ctx, key);
        const value = scalarText(node);
        if (value !== undefined && !known.has(value)) {
          problems.push(problemAt(node as Node, `Context references ${key} '${value}' which is not defined in ${list}`));
        }
      }
    }
  }
  const current = lookup(doc.contents, "current-context");
  const currentName = scalarText(current);
  if (currentName !== undefined && !defined("contexts").has(currentName)) {
    problems.push(problemAt(current as Node, `current-context '${currentName}' does not match any context name`));
  }
  return problems;
}

const fileKeys = ["certificate-authority", "client-certificate", "client-key"];

/** The certificate and key files that cluster and user entries name, as written. */
export function fileReferences(doc: Document.Parsed): FileReference[] {
  const out: FileReference[] = [];
  for (const [list, key] of [
    ["clusters", "cluster"],
    ["users", "user"],
  ] as const) {
    const seq = lookup(doc.contents, list);
    if (!isSeq(seq)) continue;
    for (const item of seq.items) {
      const entry = lookup(item, key);
      for (const fileKey of fileKeys) {
        const node = lookup(entry, fileKey);
        const path = scalarText(node);
        if (isBlank(path)) continue;
        const [start, end] = rangeOf(node as Node);
        out.push({ path: path!, startOffset: start, endOffset: end });
      }
    }
  }
  return out;
}

export interface KubeconfigChecks {
  saveBlockReason: SaveBlockReason | null;
  syntax: KubeconfigProblem[];
  crossRefs: KubeconfigProblem[];
  files: FileReference[];
}

/** Every check that needs no back end, and the reason (in priority order) that blocks a save. */
export function checkKubeconfigText(text: string): KubeconfigChecks {
  const doc = parseKubeconfig(text);
  const syntax = syntaxProblems(doc);
  if (syntax.length > 0) return { saveBlockReason: "syntax", syntax, crossRefs: [], files: [] };
  const crossRefs = crossReferenceProblems(doc);
  let saveBlockReason: SaveBlockReason | null = null;
  if (missingTopLevelFields(doc).length > 0) saveBlockReason = "missingRequired";
  else if (countMissingRequired(doc) > 0) saveBlockReason = "structure";
  else if (crossRefs.length > 0) saveBlockReason = "crossRef";
  return { saveBlockReason, syntax, crossRefs, files: fileReferences(doc) };
}

export interface ValidationRunInput {
  text: string;
  source: KubeconfigSource | null;
  isWsl: boolean;
  setSaveBlockReason: (reason: SaveBlockReason | null) => void;
  checkPaths: (source: KubeconfigSource, paths: string[]) => Promise<KubeconfigPathCheck[]>;
  /** False once a later run has started. */
  isLatest: () => boolean;
  /** Replaces the page's own markers of the model, when it still has one. */
  setMarkers: (problems: KubeconfigProblem[]) => void;
}

/** One validation run: sets the block reason at once, then the markers once the file check answered. */
export async function runKubeconfigValidation(input: ValidationRunInput): Promise<void> {
  const checks = checkKubeconfigText(input.text);
  input.setSaveBlockReason(checks.saveBlockReason);
  const markers = [...checks.crossRefs];
  const { source } = input;
  if (checks.syntax.length === 0 && !input.isWsl && source && checks.files.length > 0) {
    try {
      const answers = await input.checkPaths(
        source,
        checks.files.map((f) => f.path),
      );
      answers.forEach((answer, i) => {
        const ref = checks.files[i];
        if (ref && !answer.exists) {
          markers.push({
            message: `File not found: '${ref.path}'`,
            startOffset: ref.startOffset,
            endOffset: ref.endOffset,
            severity: "warning",
          });
        }
      });
    } catch {
      // The existence check is a hint only: a failure adds nothing.
    }
  }
  if (!input.isLatest()) return;
  input.setMarkers(markers);
}
