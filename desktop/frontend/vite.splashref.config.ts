import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { preloadFirstScreenFonts } from "./vite.shared.ts";

// The launch benchmark's splash pages (probe/splash-static.html, probe/splash-react.html),
// never shipped. They are opened from file: URLs, so their paths are relative.
export default defineConfig({
  root: "probe",
  base: "./",
  // The benchmark keeps Vite's cache in its build folder, not in the checkout's node_modules.
  cacheDir: process.env.QUELMAR_BENCH_VITE_CACHE,
  plugins: [react(), preloadFirstScreenFonts("./")],
  define: { __QUELMAR_DEV_BUILD__: "false" },
  build: {
    outDir: "../dist-splashref",
    emptyOutDir: true,
    target: "es2022",
    rollupOptions: {
      input: [
        fileURLToPath(new URL("./probe/splash-static.html", import.meta.url)),
        fileURLToPath(new URL("./probe/splash-react.html", import.meta.url)),
      ],
    },
  },
});
