#!/usr/bin/env node
// Checks the floors of the page's source folders.
//
// Every folder of src/ (a feature folder counts by its own name) stands on one floor of
// `floors` below, lowest first. A module imports only modules of its own folder and of folders
// on lower floors, type-only imports and tests included; an import that goes up, or sideways to
// another folder of the same floor, is refused with both files named. Three places stand
// outside the floors: the store, which puts the areas' slices together, may import only those
// slices and the two lowest floors and may be imported from anywhere; src/testing and the page's
// entries (src/boot.ts, src/main.tsx, probe/) sit on top and may import anything.
//
// Prints the folder graph (each folder with the folders it imports) and exits 1 on a refused
// import, an unknown folder or a cycle between folders. Usage: checkLayout.mjs [FRONTEND_DIR]

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import ts from "typescript";

/** The floors, lowest first; the README says why each folder stands where it does. */
export const floors = [
  ["ipc"],
  ["shared", "bootstrap"],
  ["editor", "trust"],
  ["settings"],
  ["contexts"],
  ["workbench", "resourceView"],
  ["terminal", "explorer", "rbac", "documents"],
  ["kubeconfigEditor"],
  ["updates", "chrome"],
  ["settingsDialog"],
  ["app"],
];

const compositionRoot = "store";
const top = new Set(["testing", "main", "probe"]);
/** The page's entry modules directly under src/: they count as one top folder, "main". */
const entries = new Set(["boot.ts", "main.tsx", "boot.test.tsx"]);
const slicePattern = /Slice\.ts$/;

/** The folder a file belongs to, from its path relative to the front-end directory. */
export function folderOf(rel) {
  const parts = rel.split("/");
  if (parts[0] === "probe") return "probe";
  if (parts[0] !== "src") return null;
  if (parts.length === 2) return entries.has(parts[1]) ? "main" : null;
  if (parts[1] === "features") return parts.length > 3 ? parts[2] : null;
  return parts[1];
}

/** The relative module specifiers of a source text, each with whether it imports types only. */
export function importsOf(fileName, text) {
  const source = ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, false);
  const out = [];
  const visit = (node) => {
    if (ts.isImportDeclaration(node) && ts.isStringLiteral(node.moduleSpecifier)) {
      const clause = node.importClause;
      const named = clause?.namedBindings;
      const typeOnly =
        !!clause?.isTypeOnly ||
        (!!clause &&
          !clause.name &&
          !!named &&
          ts.isNamedImports(named) &&
          named.elements.length > 0 &&
          named.elements.every((e) => e.isTypeOnly));
      out.push({ specifier: node.moduleSpecifier.text, typeOnly });
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      out.push({ specifier: node.moduleSpecifier.text, typeOnly: node.isTypeOnly });
    } else if (
      ts.isCallExpression(node) &&
      node.expression.kind === ts.SyntaxKind.ImportKeyword &&
      node.arguments.length > 0 &&
      ts.isStringLiteralLike(node.arguments[0])
    ) {
      out.push({ specifier: node.arguments[0].text, typeOnly: false });
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      out.push({ specifier: node.argument.literal.text, typeOnly: true });
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return out.filter((i) => i.specifier.startsWith("."));
}

function resolveIn(files, fromRel, specifier) {
  const base = path.posix.normalize(path.posix.join(path.posix.dirname(fromRel), specifier.replace(/\?.*$/, "")));
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (files.has(candidate)) return candidate;
  }
  return null;
}

/**
 * Checks a set of files, given as a map from path (relative to the front-end directory, with
 * forward slashes) to source text; non-source files may be given with any text. Answers the
 * problems found and the folder graph.
 */
export function checkLayout(files) {
  const floorOf = new Map();
  floors.forEach((names, i) => names.forEach((n) => floorOf.set(n, i)));
  const problems = [];
  const graph = new Map();
  const unknown = new Set();

  for (const [rel, text] of files) {
    if (!/\.(ts|tsx|mjs|js)$/.test(rel) || rel.endsWith(".d.ts")) continue;
    const from = folderOf(rel);
    if (from === null) continue;
    if (from !== compositionRoot && !top.has(from) && !floorOf.has(from)) {
      unknown.add(from);
      continue;
    }
    for (const { specifier } of importsOf(rel, text)) {
      const target = resolveIn(files, rel, specifier);
      if (target === null) continue;
      const to = folderOf(target);
      if (to === null || to === from) continue;
      if (!graph.has(from)) graph.set(from, new Set());
      graph.get(from).add(to);
      const refuse = (why) => problems.push(`${rel} imports ${target}: ${why}`);
      if (top.has(to) && to !== "testing") refuse(`${to} is an entry of the page, which nothing imports`);
      else if (to === "testing" && !top.has(from) && !/\.test\.tsx?$/.test(rel)) refuse("src/testing is for tests only");
      else if (top.has(from) || to === compositionRoot || to === "testing") continue;
      else if (from === compositionRoot) {
        if (floorOf.get(to) > 1 && !slicePattern.test(target)) refuse("the store imports only the areas' slices and the two lowest floors");
      } else if (!floorOf.has(to)) refuse(`${to} stands on no floor`);
      else if (floorOf.get(to) > floorOf.get(from)) refuse(`${to} stands on a floor above ${from}`);
      else if (floorOf.get(to) === floorOf.get(from)) refuse(`${to} stands on the same floor as ${from}`);
    }
  }
  for (const name of unknown) problems.push(`src folder ${name} stands on no floor: add it to the floors`);
  const cycle = folderCycle(graph);
  if (cycle) problems.push(`the folders ${cycle.join(" -> ")} import each other in a cycle`);
  return { problems, graph };
}

/** One cycle of the folder graph, leaving out the imports of the store and of the top, or null. */
function folderCycle(graph) {
  const state = new Map();
  const trail = [];
  const visit = (node) => {
    state.set(node, "open");
    trail.push(node);
    for (const next of [...(graph.get(node) ?? [])].sort()) {
      if (next === compositionRoot || top.has(next)) continue;
      if (state.get(next) === "open") return [...trail.slice(trail.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    trail.pop();
    state.set(node, "done");
    return null;
  };
  for (const node of [...graph.keys()].sort()) {
    if (node === compositionRoot || state.has(node)) continue;
    const found = visit(node);
    if (found) return found;
  }
  return null;
}

export function formatGraph(graph) {
  const order = [...floors.flat(), compositionRoot, ...top];
  const rank = (n) => (order.includes(n) ? order.indexOf(n) : order.length);
  return [...graph.keys()]
    .sort((a, b) => rank(a) - rank(b))
    .map((n) => `${n} -> ${[...graph.get(n)].sort((a, b) => rank(a) - rank(b)).join(", ")}`)
    .join("\n");
}

/** The sources under src/ and probe/ of a front-end directory, for `checkLayout`. */
export function readTree(dir) {
  const files = new Map();
  const walk = (abs, rel) => {
    for (const entry of fs.readdirSync(abs, { withFileTypes: true })) {
      const childRel = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(path.join(abs, entry.name), childRel);
      else files.set(childRel, /\.(ts|tsx|mjs|js)$/.test(entry.name) ? fs.readFileSync(path.join(abs, entry.name), "utf8") : "");
    }
  };
  for (const top of ["src", "probe"]) if (fs.existsSync(path.join(dir, top))) walk(path.join(dir, top), top);
  return files;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const dir = process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
  const { problems, graph } = checkLayout(readTree(dir));
  console.log("Folder graph (each folder and the folders it imports, lowest floor first):");
  console.log(formatGraph(graph));
  for (const p of problems) console.error(`checkLayout: ${p}`);
  process.exit(problems.length > 0 ? 1 : 0);
}
