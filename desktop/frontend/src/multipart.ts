// A form with files as multipart/form-data bytes. The desktop window's engine
// cannot hand a form that holds files to the program (nor encode one itself),
// so inside the window the interface sends the encoded bytes instead.

const encoder = new TextEncoder()

/** Quotes a field or file name as browsers do in Content-Disposition. */
function quoted(name: string): string {
  return name.replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22')
}

export interface EncodedForm {
  body: ArrayBuffer
  contentType: string
}

export async function encodeMultipart(form: FormData): Promise<EncodedForm> {
  const random = new Uint8Array(12)
  crypto.getRandomValues(random)
  const boundary = '----KelpoFormBoundary' + Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('')
  const chunks: Uint8Array[] = []
  for (const [name, value] of form.entries()) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${quoted(name)}"`
    if (typeof value === 'string') {
      chunks.push(encoder.encode(`${head}\r\n\r\n`), encoder.encode(value), encoder.encode('\r\n'))
      continue
    }
    head += `; filename="${quoted(value.name)}"\r\nContent-Type: ${value.type || 'application/octet-stream'}\r\n\r\n`
    chunks.push(encoder.encode(head), new Uint8Array(await value.arrayBuffer()), encoder.encode('\r\n'))
  }
  chunks.push(encoder.encode(`--${boundary}--\r\n`))
  const body = new ArrayBuffer(chunks.reduce((n, c) => n + c.length, 0))
  const view = new Uint8Array(body)
  let at = 0
  for (const c of chunks) {
    view.set(c, at)
    at += c.length
  }
  return { body, contentType: `multipart/form-data; boundary=${boundary}` }
}
