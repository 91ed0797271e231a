// Fails the build when the JavaScript a page loads at start (the entry
// chunk of dist/index.html and every chunk it preloads) passes 150 KB gzip.
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'

const LIMIT = 150 * 1024
const dist = path.join(path.dirname(new URL(import.meta.url).pathname), 'dist')
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8')
const scripts = [...html.matchAll(/<(?:script[^>]*\bsrc|link[^>]*rel="modulepreload"[^>]*\bhref)="([^"]+\.js)"/g)].map((m) => m[1])
if (!scripts.length) {
  console.error('initial JavaScript: no entry chunk found in dist/index.html')
  process.exit(1)
}
let total = 0
for (const s of new Set(scripts)) {
  const bytes = zlib.gzipSync(fs.readFileSync(path.join(dist, s.replace(/^\//, '')))).length
  total += bytes
  console.log(`initial JavaScript: ${s} ${(bytes / 1024).toFixed(1)} KB gzip`)
}
console.log(`initial JavaScript: ${(total / 1024).toFixed(1)} KB gzip in all (limit ${LIMIT / 1024} KB)`)
if (total > LIMIT) {
  console.error(`initial JavaScript is ${(total / 1024).toFixed(1)} KB gzip, over the ${LIMIT / 1024} KB limit`)
  process.exit(1)
}
