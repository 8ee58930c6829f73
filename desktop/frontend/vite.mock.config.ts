import { defineConfig } from "vite";

// Builds the mock bridge as one classic script that the browser-test server
// serves from the page's own origin, ahead of the application's entry.
export default defineConfig({
  define: { __QUELMAR_DEV_BUILD__: "false" },
  build: {
    outDir: "dist-mock",
    emptyOutDir: true,
    target: "es2022",
    lib: {
      entry: "src/testing/browserEntry.ts",
      formats: ["iife"],
      name: "QuelmarMockBridge",
      fileName: () => "mock-bridge.js",
    },
  },
});
