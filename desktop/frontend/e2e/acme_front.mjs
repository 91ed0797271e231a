// An ACME directory front for the interface tests: Pebble's own directory
// with `meta.profiles` added (Debian's Pebble offers none), served over TLS
// with Pebble's certificate so the core trusts it as it trusts Pebble. The
// directory's other addresses stay Pebble's, so orders still go to the real
// CA. `/down/dir` answers as an unreachable CA does.
import fs from 'node:fs'
import https from 'node:https'
import path from 'node:path'

function fetchJSON(url, ca) {
  return new Promise((resolve, reject) => {
    https
      .get(url, { ca }, (res) => {
        let body = ''
        res.on('data', (c) => (body += c))
        res.on('end', () => {
          if (res.statusCode !== 200) return reject(new Error(`${url}: HTTP ${res.statusCode}`))
          try {
            resolve(JSON.parse(body))
          } catch (e) {
            reject(e)
          }
        })
      })
      .on('error', reject)
  })
}

/** `peerEnv`: the env of startPeers (Pebble's directory and its certificate, whose key lies beside it). */
export async function startACMEFront(peerEnv, profiles) {
  const certFile = peerEnv.SSL_CERT_FILE
  const cert = fs.readFileSync(certFile)
  const key = fs.readFileSync(path.join(path.dirname(certFile), 'key.pem'))
  const upstream = peerEnv.KELPO_ACME_STAGING_DIRECTORY
  const asked = []
  const server = https.createServer({ cert, key }, async (req, res) => {
    asked.push(req.url)
    const reply = (status, body) => {
      res.writeHead(status, { 'Content-Type': status === 200 ? 'application/json' : 'application/problem+json' })
      res.end(JSON.stringify(body))
    }
    if (req.method !== 'GET' || req.url === '/down/dir') {
      return reply(503, { type: 'urn:ietf:params:acme:error:serverInternal', detail: 'service unavailable' })
    }
    if (req.url !== '/dir') return reply(404, { type: 'urn:ietf:params:acme:error:malformed', detail: 'not found' })
    try {
      const dir = await fetchJSON(upstream, cert)
      reply(200, { ...dir, meta: { ...(dir.meta ?? {}), profiles } })
    } catch (e) {
      reply(502, { type: 'urn:ietf:params:acme:error:serverInternal', detail: String(e) })
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const base = `https://127.0.0.1:${server.address().port}`
  return {
    env: { KELPO_ACME_STAGING_DIRECTORY: `${base}/dir`, KELPO_ACME_PRODUCTION_DIRECTORY: `${base}/down/dir` },
    /** The paths asked so far, oldest first. */
    asked,
    stop() {
      server.closeAllConnections?.()
      server.close()
    },
  }
}
