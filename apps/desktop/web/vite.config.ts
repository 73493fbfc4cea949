import { defineConfig } from 'vite';
import { assetManifest } from './build/asset-manifest';
import { bootOrder } from './build/boot-order';

// A small entry script, each window's app and their shared code as chunks of their own (see
// src/main.tsx), one style sheet: the native asset table serves exactly what lands in dist/.
// Flag images under 4 KiB are inlined into the scripts; larger ones stay separate assets.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  plugins: [bootOrder(), assetManifest()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    assetsInlineLimit: 4096,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        // The one style sheet carries the entry's name, like the script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
});
