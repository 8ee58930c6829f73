import { fileURLToPath } from "node:url";
import { monacoDeepImportAlias } from "./vite.shared.ts";
import { defineConfig } from "vite";

// A small page, never shipped, that loads the code-editor widget with its
// YAML language service and the terminal widget, so the browser tests can
// prove both work under the page's content-security policy; beside it the
// terminal benchmark's reference page, so that the benchmark can run it in the
// app's own web view too.
export default defineConfig({
  root: "probe",
  base: "/probe/",
  define: { __QUELMAR_DEV_BUILD__: "false" },
  build: {
    outDir: "../dist-probe",
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 6000,
    rollupOptions: {
      input: {
        index: fileURLToPath(new URL("./probe/index.html", import.meta.url)),
        reference: fileURLToPath(new URL("./probe/terminal-reference.html", import.meta.url)),
      },
    },
  },
  resolve: { alias: monacoDeepImportAlias },
  worker: { format: "es" },
});
