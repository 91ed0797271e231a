import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Assets are referenced by absolute paths below /assets/, as the embedded
// file server and the backend's frontend directory both expect.
// KELPO_DEV_BACKEND=http://127.0.0.1:<port> lets `vite`/`vite preview` pass
// the core's paths to a running `kelpo serve` while working on the interface.
const backend = process.env.KELPO_DEV_BACKEND
const proxy = backend
  ? Object.fromEntries(['/api', '/healthz', '/readyz', '/reset'].map((p) => [p, { target: backend, changeOrigin: false }]))
  : undefined

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: { outDir: 'dist', assetsDir: 'assets', emptyOutDir: true },
  server: { proxy },
  preview: { proxy },
})
