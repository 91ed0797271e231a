// Put in front of every step the window tests run inside the page: finds
// elements the way a user names them (labels, button texts, dialog titles)
// and acts as the user would, firing the events the interface listens to.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const textOf = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : '')
const visible = (e) => !!e && e.getClientRects().length > 0

async function until(probe, what, ms = 20000) {
  const end = Date.now() + ms
  for (;;) {
    const value = probe()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} on ${location.pathname}: ${textOf(document.body).slice(0, 400)}`)
    await sleep(50)
  }
}

function dialog(title) {
  return [...document.querySelectorAll('[role=dialog]')].find((d) => d.getAttribute('aria-label') === title && visible(d))
}

// The control of the field whose label text starts with `label`.
function field(label, root = document) {
  for (const l of root.querySelectorAll('label')) {
    const name = textOf(l.querySelector('.field-label') ?? l)
    if (name === label || name.startsWith(label)) {
      const control = l.control ?? l.querySelector('input, select, textarea')
      if (visible(control)) return control
    }
  }
  return null
}

// A button or link by its text; a tab also by its label without the count it shows.
function button(name, root = document) {
  const named = (b) => textOf(b) === name || (b.getAttribute('role') === 'tab' && textOf(b).replace(/ \d+$/, '') === name)
  return [...root.querySelectorAll('button, [role=tab], a[href]')].find((b) => named(b) && visible(b) && !b.disabled)
}

function heading(name) {
  return [...document.querySelectorAll('h1, h2, h3')].find((h) => textOf(h) === name && visible(h))
}

async function fill(label, value, root = document) {
  const e = await until(() => field(label, root), `field ${label}`)
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e), 'value').set
  setter.call(e, value)
  e.dispatchEvent(new Event('input', { bubbles: true }))
  e.dispatchEvent(new Event('change', { bubbles: true }))
}

async function check(label, on = true, root = document) {
  const e = await until(() => field(label, root), `checkbox ${label}`)
  if (e.checked !== on) e.click()
}

async function click(name, root = document) {
  const b = await until(() => button(name, root), `button ${name}`)
  b.click()
}

// Enter in a field: the form's own submission, as the browser does it.
async function submitFrom(label, root = document) {
  const e = await until(() => field(label, root), `field ${label}`)
  e.form.requestSubmit()
}

async function attach(label, name, content, root = document) {
  const e = await until(() => field(label, root), `file field ${label}`)
  const files = new DataTransfer()
  files.items.add(new File([content], name, { type: 'application/x-pem-file' }))
  e.files = files.files
  e.dispatchEvent(new Event('change', { bubbles: true }))
}

const bannerSays = (text) =>
  [...document.querySelectorAll('[data-testid=banner], [role=alert]')].some((b) => textOf(b).includes(text))
