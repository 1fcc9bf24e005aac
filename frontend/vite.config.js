import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const require = createRequire(import.meta.url);

// The font's licence travels with the font: served at a fixed path beside the bundle.
function font_licence() {
  return {
    name: 'qx-font-licence',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'licenses/dmsans-OFL.txt',
        source: readFileSync(require.resolve('@fontsource/dm-sans/LICENSE'), 'utf8'),
      });
    },
  };
}

function asset_name({ names }) {
  const name = names?.[0] ?? '';
  return name.endsWith('.woff2') ? 'assets/dm-sans-[hash][extname]' : 'assets/[name]-[hash][extname]';
}

// The build output is compressed and embedded into the executable by CMake; the output
// folder is passed in by the build so that nothing is written into the source tree.
export default defineConfig({
  plugins: [react(), font_licence()],
  base: '/',
  build: {
    outDir: process.env.QX_FRONTEND_OUT || 'dist-standard',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: true },
    sourcemap: false,
    rollupOptions: { output: { assetFileNames: asset_name } },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
  },
});
