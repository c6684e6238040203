import { defineConfig } from "vitest/config";

// The build output is embedded into the desktop executable, so it must be
// self-contained: absolute paths from the root, no external hosts.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  server: { port: 8081, fs: { allow: [".."] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        // Start-up scripts: the module-loader runtime is the entry, then the
        // library chunk, then the application chunk.
        manualChunks(id) {
          if (id.includes("node_modules/react") || id.includes("node_modules/scheduler")) return "lib";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
