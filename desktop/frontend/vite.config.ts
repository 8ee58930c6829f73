import { monacoDeepImportAlias } from "./vite.shared.ts";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// `vite --mode mock` serves the page with the scripted mock bridge installed
// before the application's entry, so it runs in a plain browser.
function mockBridgeInDev(): Plugin {
  return {
    name: "quelmar-mock-bridge-dev",
    apply: "serve",
    transformIndexHtml: {
      order: "pre",
      handler(html, ctx) {
        if (ctx.server?.config.mode !== "mock") return html;
        return html.replace(
          '<script type="module" src="/src/main.tsx"></script>',
          '<script type="module" src="/src/testing/browserEntry.ts"></script>\n    <script type="module" src="/src/main.tsx"></script>',
        );
      },
    },
  };
}

// The splash screen's text is drawn in IBM Plex Sans at 400 and 600. Without a hint the page
// asks for those fonts only once the first screen is laid out, and the text waits for them;
// preloading them from the document lets them arrive while the entry script runs.
const firstScreenFonts = [/ibm-plex-sans-latin-400-normal-[\w-]+\.woff2$/, /ibm-plex-sans-latin-600-normal-[\w-]+\.woff2$/];

function preloadFirstScreenFonts(): Plugin {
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
              attrs: { rel: "preload", href: `/${file}`, as: "font", type: "font/woff2", crossorigin: "" },
              injectTo: "head" as const,
            },
          ];
        });
      },
    },
  };
}

export default defineConfig(({ command }) => ({
  plugins: [react(), mockBridgeInDev(), preloadFirstScreenFonts()],
  define: {
    __QUELMAR_DEV_BUILD__: JSON.stringify(command === "serve"),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 6000,
  },
  resolve: { alias: monacoDeepImportAlias },
  worker: { format: "es" },
}));
