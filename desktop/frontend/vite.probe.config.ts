import { monacoDeepImportAlias } from "./vite.shared.ts";
import { defineConfig } from "vite";

// A small page, never shipped, that loads the code-editor widget with its
// YAML language service and the terminal widget, so the browser tests can
// prove both work under the page's content-security policy.
export default defineConfig({
  root: "probe",
  base: "/probe/",
  define: { __QUELMAR_DEV_BUILD__: "false" },
  build: {
    outDir: "../dist-probe",
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 6000,
  },
  resolve: { alias: monacoDeepImportAlias },
  worker: { format: "es" },
});
