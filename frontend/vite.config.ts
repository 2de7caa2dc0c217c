import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The host embeds dist/ as a fixed table: index.html, the main module, the
// style sheet and the lazily loaded webview module, all under /assets/ with
// eight-character content hashes.
export default defineConfig({
  base: "/",
  publicDir: false,
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
  server: { host: "127.0.0.1", port: 14231, strictPort: true },
  preview: { host: "127.0.0.1", port: 14231, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
    env: { TZ: "UTC" },
    testTimeout: 20000,
  },
});
