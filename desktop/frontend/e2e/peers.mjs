// Real peers on loopback for the issue flows: Pebble (ACME) with
// pebble-challtestsrv as its DNS, and a Cloudflare-wire DNS API whose TXT
// records are mirrored into challtestsrv.
import { execFileSync, spawn } from 'node:child_process'
import crypto from 'node:crypto'
import dgram from 'node:dgram'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'

export const CLOUDFLARE_TOKEN = 'cf-e2e-token-0123456789'
export const ZONE = 'example.com'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function waitFor(check, what) {
  for (let i = 0; i < 150; i++) {
    try {
      if (await check()) return
    } catch {
      // not up yet
    }
    await sleep(100)
  }
  throw new Error(`${what} did not start`)
}

// Whether the DNS server on `port` answers over UDP (the root's A record)
// within half a second: challtestsrv only logs a UDP port it could not bind
// and serves on over TCP, where no resolver asks.
function answersUDPDNS(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4')
    let settled = false
    const settle = (answered) => {
      if (settled) return
      settled = true
      clearTimeout(timer)
      socket.close()
      resolve(answered)
    }
    const timer = setTimeout(() => settle(false), 500)
    socket.on('message', () => settle(true))
    socket.on('error', () => settle(false))
    socket.send(Buffer.from([0x6b, 0x70, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1]), port, '127.0.0.1')
  })
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))
}

/** A Cloudflare v4 API subset: zone lookup, TXT create, list and delete. */
function cloudflareAPI(mirror, gate) {
  const records = new Map()
  const reply = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(body))
  }
  const ok = (res, result) => reply(res, 200, { success: true, errors: [], messages: [], result })
  return http.createServer((req, res) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => handle(req, res, body).catch((e) => reply(res, 500, { success: false, errors: [{ code: 0, message: String(e) }], messages: [], result: null })))
  })

  async function handle(req, res, body) {
    if (req.headers.authorization !== `Bearer ${CLOUDFLARE_TOKEN}`) {
      return reply(res, 403, { success: false, errors: [{ code: 10000, message: 'Authentication error' }], messages: [], result: null })
    }
    const url = new URL(req.url, 'http://x')
    const parts = url.pathname.split('/').filter(Boolean)
    if (req.method === 'GET' && url.pathname === '/zones') {
      return ok(res, url.searchParams.get('name') === ZONE ? [{ id: 'zone0', name: ZONE, status: 'active' }] : [])
    }
    if (parts[0] !== 'zones' || parts[1] !== 'zone0' || parts[2] !== 'dns_records') return reply(res, 404, { success: false, errors: [], messages: [], result: null })
    if (req.method === 'POST') {
      await gate.wait()
      const r = JSON.parse(body || '{}')
      const id = crypto.randomUUID().replace(/-/g, '')
      records.set(id, { id, type: 'TXT', name: r.name, content: r.content })
      await mirror(r.name, [...records.values()].filter((x) => x.name === r.name).map((x) => x.content))
      return ok(res, { id, type: 'TXT', name: r.name, content: r.content })
    }
    if (req.method === 'GET') {
      const name = url.searchParams.get('name')
      return ok(res, [...records.values()].filter((x) => x.name === name).map((x) => ({ ...x, content: `"${x.content}"` })))
    }
    if (req.method === 'DELETE' && parts[3]) {
      const r = records.get(parts[3])
      if (!r) return reply(res, 404, { success: false, errors: [{ code: 81044, message: 'Record does not exist.' }], messages: [], result: null })
      records.delete(parts[3])
      await mirror(r.name, [...records.values()].filter((x) => x.name === r.name).map((x) => x.content))
      return ok(res, { id: parts[3] })
    }
    return reply(res, 405, { success: false, errors: [], messages: [], result: null })
  }
}

export async function startPeers(dir, freePort) {
  fs.mkdirSync(dir, { recursive: true })
  const cert = path.join(dir, 'cert.pem')
  const key = path.join(dir, 'key.pem')
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', key, '-out', cert, '-days', '30', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' })
  const [acme, mgmt, dns, dnsMgmt] = [await freePort(), await freePort(), await freePort(), await freePort()]
  fs.writeFileSync(path.join(dir, 'pebble.json'), JSON.stringify({ pebble: { listenAddress: `127.0.0.1:${acme}`, managementListenAddress: `127.0.0.1:${mgmt}`, certificate: cert, privateKey: key, httpPort: 5002, tlsPort: 5001, ocspResponderURL: '', externalAccountBindingRequired: false } }))
  const procs = []
  const challtestsrv = spawn('pebble-challtestsrv', ['-dns01', `127.0.0.1:${dns}`, '-http01', '', '-https01', '', '-tlsalpn01', '', '-management', `127.0.0.1:${dnsMgmt}`, '-defaultIPv4', '127.0.0.1', '-defaultIPv6', ''], { stdio: 'ignore' })
  procs.push(challtestsrv)
  const pebble = spawn('pebble', ['-config', path.join(dir, 'pebble.json'), '-dnsserver', `127.0.0.1:${dns}`], { env: { ...process.env, PEBBLE_VA_NOSLEEP: '1' }, stdio: 'ignore', cwd: dir })
  procs.push(pebble)
  const manage = (p, body) => fetch(`http://127.0.0.1:${dnsMgmt}${p}`, { method: 'POST', body: JSON.stringify(body) })
  // A write that did not reach challtestsrv fails the API call with the
  // reason, instead of showing later as a record never seen.
  // Writes go out one after another, so two changes to one name end with
  // the values of the later one.
  let lastWrite = Promise.resolve()
  const mirror = (name, values) => {
    const host = name.endsWith('.') ? name : `${name}.`
    const write = lastWrite.then(async () => {
      for (const [p, body] of [['/clear-txt', { host }], ...values.map((value) => ['/set-txt', { host, value }])]) {
        const r = await manage(p, body)
        if (!r.ok) throw new Error(`challtestsrv ${p}: HTTP ${r.status} ${await r.text()}`)
      }
    })
    lastWrite = write.catch(() => {})
    return write
  }
  // While held, record creation waits: an issue then stays in its running stage.
  const gate = {
    open: Promise.resolve(),
    release: () => {},
    wait() {
      return this.open
    },
  }
  const api = cloudflareAPI(mirror, gate)
  const apiPort = await listen(api)
  const stop = async () => {
    gate.release()
    api.closeAllConnections?.()
    api.close()
    for (const p of procs) if (p.exitCode === null) p.kill('SIGTERM')
  }
  try {
    await waitFor(async () => (await manage('/clear-txt', { host: 'probe.' })).ok && (await answersUDPDNS(dns)), 'pebble-challtestsrv')
    // Pebble's directory is served over TLS with the certificate made above.
    await waitFor(() => new Promise((resolve) => {
      const s = spawn('curl', ['-fsS', '--cacert', cert, `https://127.0.0.1:${acme}/dir`], { stdio: 'ignore' })
      s.on('exit', (code) => resolve(code === 0))
    }), 'pebble')
  } catch (e) {
    await stop()
    throw e
  }
  return {
    env: {
      KELPO_ACME_STAGING_DIRECTORY: `https://127.0.0.1:${acme}/dir`,
      SSL_CERT_FILE: cert,
      KELPO_DNS_RESOLVERS: `127.0.0.1:${dns}`,
      KELPO_DNS_API_BASE_CLOUDFLARE: `http://127.0.0.1:${apiPort}`,
    },
    stop,
    hold() {
      gate.open = new Promise((r) => (gate.release = r))
    },
    release() {
      gate.release()
      gate.open = Promise.resolve()
    },
  }
}
