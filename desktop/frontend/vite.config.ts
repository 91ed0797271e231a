import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Assets are referenced by absolute paths below /assets/, as the embedded
// file server and the backend's frontend directory both expect.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: { outDir: 'dist', assetsDir: 'assets', emptyOutDir: true },
})
