import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The terminal benchmark's reference page (probe/terminal-reference.html), never shipped. It is
// opened from a file: URL, so its paths are relative.
export default defineConfig({
  root: "probe",
  base: "./",
  // The benchmark keeps Vite's cache in its build folder, not in the checkout's node_modules.
  cacheDir: process.env.QUELMAR_BENCH_VITE_CACHE,
  define: { __QUELMAR_DEV_BUILD__: "false" },
  build: {
    outDir: "../dist-termref",
    emptyOutDir: true,
    target: "es2022",
    rollupOptions: { input: fileURLToPath(new URL("./probe/terminal-reference.html", import.meta.url)) },
  },
});
