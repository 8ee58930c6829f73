import { fileURLToPath } from "node:url";
import type { AliasOptions } from "vite";

const monacoRoot = fileURLToPath(new URL("./node_modules/monaco-editor/esm/vs/", import.meta.url));

// monaco-yaml's worker helpers import the editor's files by their old deep
// path, which the editor's package exports no longer map; point them at the files.
export const monacoDeepImportAlias: AliasOptions = [{ find: /^monaco-editor\/esm\/vs\/(.*)$/, replacement: `${monacoRoot}$1` }];
