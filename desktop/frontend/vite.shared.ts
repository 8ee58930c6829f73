import { fileURLToPath } from "node:url";
import type { AliasOptions, Plugin } from "vite";

const monacoRoot = fileURLToPath(new URL("./node_modules/monaco-editor/esm/vs/", import.meta.url));

// monaco-yaml's worker helpers import the editor's files by their old deep
// path, which the editor's package exports no longer map; point them at the files.
export const monacoDeepImportAlias: AliasOptions = [{ find: /^monaco-editor\/esm\/vs\/(.*)$/, replacement: `${monacoRoot}$1` }];

// The splash screen's text is drawn in IBM Plex Sans at 400 and 600. Without a hint the page
// asks for those fonts only once the first screen is laid out, and the text waits for them;
// preloading them from the document lets them arrive while the entry script runs. `base` is
// what the page's own paths begin with.
const firstScreenFonts = [/ibm-plex-sans-latin-400-normal-[\w-]+\.woff2$/, /ibm-plex-sans-latin-600-normal-[\w-]+\.woff2$/];

export function preloadFirstScreenFonts(base = "/"): Plugin {
  return {
    name: "quelmar-preload-first-screen-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {});
        return firstScreenFonts.flatMap((pattern) => {
          const file = files.find((name) => pattern.test(name));
          if (!file) throw new Error(`no emitted font matches ${pattern}`);
          return [
            {
              tag: "link",
              attrs: { rel: "preload", href: `${base}${file}`, as: "font", type: "font/woff2", crossorigin: "" },
              injectTo: "head" as const,
            },
          ];
        });
      },
    },
  };
}
