import { monacoDeepImportAlias, preloadFirstScreenFonts } from "./vite.shared.ts";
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
          '<script type="module" src="/src/boot.ts"></script>',
          '<script type="module" src="/src/testing/browserEntry.ts"></script>\n    <script type="module" src="/src/boot.ts"></script>',
        );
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
