import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The build output is compressed and embedded into the executable by CMake; the output
// folder is passed in by the build so that nothing is written into the source tree.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: process.env.QX_FRONTEND_OUT || 'dist-standard',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: true },
    sourcemap: false,
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
  },
});
