import { defineConfig } from "vite";

// Bundles the fake host into one script that the browser tests inject.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: "../test-artifacts/fake-host",
    emptyOutDir: true,
    minify: false,
    lib: { entry: "e2e/fakeHost.ts", formats: ["iife"], name: "quenvaleFakeHost", fileName: () => "fake-host.js" },
  },
});
