import { defineConfig } from "vite";

// Plain esbuild JSX into Preact: no framework plug-in, so the install stays small.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "build",
    emptyOutDir: true,
    target: "es2020",
    // One small bundle: the gateway embeds every file, and a source map would double what it carries.
    sourcemap: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // Mermaid's chunks pass Vite's 500 kB warning, but they load only for an entity with a diagram;
    // what a first visit loads has its own budget, checked by the browser tests.
    chunkSizeWarningLimit: 800,
  },
});
