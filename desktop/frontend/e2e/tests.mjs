// Browser tests: headless Chromium drives the embedded interface of a real
// `kelpo serve` on loopback, each server on its own fresh base directory.
// Every test ends with a screenshot in the output directory.
import bcrypt from 'bcryptjs'
import { chromium } from 'playwright-core'
import { execFileSync, spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import tls from 'node:tls'
import { startACMEFront } from './acme_front.mjs'
import { CLOUDFLARE_TOKEN, startPeers } from './peers.mjs'

const [kelpo, outDir] = process.argv.slice(2)
if (!kelpo || !outDir) {
  console.error('usage: tests.mjs <kelpo> <output-dir>')
  process.exit(2)
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelpo-web-e2e-'))
const SMALL = { width: 1100, height: 720 }
const LARGE = { width: 1440, height: 900 }
const ADMIN = { username: 'admin', email: 'ops@example.com', password: 'Admin-pass1' }

// --- the server under test ---

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

class Serve {
  static async start(base, extraEnv = {}) {
    const s = new Serve()
    s.base = base
    s.port = await freePort()
    s.log = ''
    const env = { ...process.env, ...extraEnv, KELPO_DESKTOP_BASE_DIR: base }
    delete env.KELPO_CONFIG_PATH
    delete env.DISPLAY
    s.proc = spawn(kelpo, ['serve', '--listen', `127.0.0.1:${s.port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    s.proc.stdout.on('data', (d) => (s.log += d))
    s.proc.stderr.on('data', (d) => (s.log += d))
    s.exited = new Promise((r) => s.proc.once('exit', r))
    for (let i = 0; i < 100; i++) {
      try {
        if ((await fetch(s.url('/healthz'))).ok) return await s.startPreview()
      } catch {
        // not listening yet
      }
      if (s.proc.exitCode !== null) break
      await sleep(100)
    }
    await s.stop()
    throw new Error(`kelpo serve did not start: ${s.log}`)
  }
  // KELPO_E2E_PREVIEW=1 serves the interface from dist/ through `vite preview`,
  // which passes the core's paths on to this server: no program rebuild needed.
  async startPreview() {
    this.uiPort = this.port
    if (process.env.KELPO_E2E_PREVIEW !== '1') return this
    this.uiPort = await freePort()
    const env = { ...process.env, KELPO_DEV_BACKEND: `http://127.0.0.1:${this.port}` }
    this.preview = spawn('npx', ['vite', 'preview', '--host', '127.0.0.1', '--port', String(this.uiPort), '--strictPort'], { env, stdio: 'ignore', detached: true })
    for (let i = 0; i < 100; i++) {
      try {
        if ((await fetch(this.page('/'))).ok) return this
      } catch {
        // not listening yet
      }
      await sleep(100)
    }
    throw new Error('vite preview did not start')
  }
  /** Address of the core itself. */
  url(p) {
    return `http://127.0.0.1:${this.port}${p}`
  }
  /** Address the browser opens. */
  page(p) {
    return `http://127.0.0.1:${this.uiPort}${p}`
  }
  async stop() {
    if (this.preview) process.kill(-this.preview.pid, 'SIGTERM')
    if (this.proc.exitCode !== null) return
    this.proc.kill('SIGTERM')
    const done = await Promise.race([this.exited.then(() => true), sleep(8000).then(() => false)])
    if (!done) this.proc.kill('SIGKILL')
  }
  /** True while the route's collaborator is not wired in this build (501, or 503 "…尚未初始化"). */
  async lacks(method, route, cookie = '') {
    const res = await fetch(this.url(route), { method, headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: method === 'GET' ? undefined : '{}' })
    if (res.status === 501) return true
    const body = await res.json().catch(() => ({}))
    return res.status === 503 && String(body.error ?? '').endsWith('尚未初始化')
  }
}


/** A base directory whose configuration is already set up, with the super administrator ADMIN. */
function configuredBase(name) {
  const base = path.join(work, name)
  const root = path.join(base, 'Kelpo')
  const dirs = { install: root, certificate: path.join(root, 'ssl'), config: path.join(root, 'config'), data: path.join(root, 'data'), log: path.join(root, 'logs'), backup: path.join(root, 'backups') }
  fs.mkdirSync(dirs.config, { recursive: true, mode: 0o700 })
  const config = {
    version: 1,
    setup_ready: true,
    server: { host: '127.0.0.1', port: 8443, https_mode: 'direct', tls_cert: '', tls_key: '' },
    web: { enabled: true, hostname: 'kelpo.example.test', public_ip: '', init_ready: true },
    paths: dirs,
    database: { driver: 'sqlite', dsn: path.join(dirs.data, 'kelpo.db'), max_open_conns: 4, max_idle_conns: 2, conn_max_lifetime_mins: 30 },
    admin: { username: ADMIN.username, email: ADMIN.email, password_hash: bcrypt.hashSync(ADMIN.password, 10) },
    acme: { ca: 'letsencrypt', environment: 'staging', account_email: ADMIN.email, renewal_check_interval_days: 3, renewal_near_expiry_days: 10, renewal_threshold_days: 6, renewal_urgent_threshold_days: 3, renewal_max_retries: 3, renewal_retry_interval_mins: 30, propagation_timeout_secs: 60, propagation_polling_interval_secs: 1 },
    dns: { provider: 'cloudflare', credential_ref: '', verification_state: 'verified' },
  }
  fs.writeFileSync(path.join(dirs.config, 'kelpo.json'), JSON.stringify(config, null, 2), { mode: 0o600 })
  return base
}

// --- the browser ---

const peers = await startPeers(path.join(work, 'peers'), freePort)
// An unexpected failure still stops the peers and servers started here.
for (const event of ['uncaughtException', 'unhandledRejection']) {
  process.on(event, async (e) => {
    console.log(`FAIL: ${e?.stack ?? e}`)
    await peers.stop().catch(() => {})
    try {
      if (configured.serve) await configured.serve.stop()
    } catch {
      // not started yet
    }
    process.exit(1)
  })
}
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] })
const contexts = []
let lastPage = null

async function cookieOf(page) {
  return (await page.context().cookies()).map((c) => `${c.name}=${c.value}`).join('; ')
}

async function openPage(serve, viewport = LARGE) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' })
  contexts.push(context)
  const page = await context.newPage()
  page.setDefaultTimeout(15000)
  const consoleErrors = []
  page.on('pageerror', (e) => consoleErrors.push(String(e)))
  page.consoleErrors = consoleErrors
  lastPage = page
  return page
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: false })
}

/** Both window sizes, each saved. */
async function shots(page, name) {
  for (const [tag, size] of [['1100x720', SMALL], ['1440x900', LARGE]]) {
    await page.setViewportSize(size)
    await sleep(150)
    await shot(page, `${name}-${tag}`)
  }
}

function expect(cond, what) {
  if (!cond) throw new Error(`expected: ${what}`)
}

async function expectText(locator, text, opts = {}) {
  await locator.filter({ hasText: text }).first().waitFor({ state: 'visible', ...opts })
}

async function signIn(page, serve, password = ADMIN.password) {
  await page.goto(serve.page('/login'))
  await page.getByLabel('用户名或邮箱').fill(ADMIN.username)
  await page.getByLabel('密码', { exact: true }).fill(password)
  await page.getByLabel('密码', { exact: true }).press('Enter')
  await page.getByRole('heading', { name: '证书管理' }).waitFor()
}

/** The domain tab narrowed by its filter to `name`: the table reads pages, and the domain may lie beyond the first. */
async function domainRow(page, name) {
  await page.getByRole('tab', { name: /域名/ }).click()
  await page.getByTestId('domain-filter').fill(name)
  const row = page.getByTestId('domain-table').locator(`tr[data-domain="${name}"]`)
  await row.waitFor()
  return row
}

/** Waits until the domain table shows `n` rows (the filter answers from the server after a short pause). */
async function domainRowCount(page, n) {
  await page.waitForFunction((want) => document.querySelectorAll('[data-testid="domain-table"] tr[data-domain]').length === want, n)
}

async function dialog(page, title) {
  const d = page.getByRole('dialog', { name: title })
  await d.waitFor()
  return d
}

// --- tests ---

/** The domain's latest issue task on the overview failed; its detail shows the one failed attempt. */
async function checkFailedIssueTask(page, domain, takeShot) {
  const task = page.locator('section', { hasText: '最近任务' }).locator('tr', { hasText: domain }).first()
  await expectText(task, '失败')
  await task.getByRole('button', { name: '查看详情' }).click()
  const t = await dialog(page, '任务详情')
  await expectText(t.locator('.attempt'), '第1 次尝试 · 失败')
  await expectText(t, '证书申请或部署失败')
  // Beside the short message, the whole cause.
  const cause = (await t.getByTestId('task-detail').textContent()).trim()
  expect(cause.length > 0 && cause !== '证书申请或部署失败', `the task's cause: ${cause}`)
  await takeShot()
  await page.keyboard.press('Escape')
  await page.getByRole('dialog').waitFor({ state: 'detached' })
}


const tests = []
const test = (name, fn) => tests.push({ name, fn })

test('boot shows the setup wizard on a fresh installation; first-step checks and the e-mail picker', async () => {
  const serve = await Serve.start(path.join(work, 'fresh'))
  try {
    const page = await openPage(serve, SMALL)
    await page.goto(serve.page('/'))
    await page.getByRole('heading', { name: '基础配置' }).waitFor()
    await expectText(page.locator('.blockers li'), '需要完成首次初始化')
    for (const step of ['基础配置', '服务访问配置', '服务与通知', 'DNS 验证', '证书目录与剩余设置']) {
      await page.locator('.stepper').getByText(step).waitFor()
    }
    // Focus starts in the first field, Enter submits the step.
    expect(await page.getByLabel('超级管理员用户名').evaluate((e) => e === document.activeElement), 'first field focused')
    await page.getByLabel('超级管理员用户名').press('Enter')
    await expectText(page.getByRole('alert'), '请输入超级管理员绑定邮箱')
    await page.getByLabel('绑定邮箱').fill('ops')
    await page.getByLabel('邮箱后缀').selectOption('163.com')
    await page.getByTestId('admin-email').filter({ hasText: 'ops@163.com' }).waitFor()
    await page.getByLabel('邮箱后缀').selectOption('自定义后缀')
    await page.getByLabel('自定义后缀', { exact: true }).fill('example.cn')
    await page.getByTestId('admin-email').filter({ hasText: 'ops@example.cn' }).waitFor()
    await page.getByLabel('管理员密码').fill('short1')
    await page.getByRole('button', { name: '下一步' }).click()
    await expectText(page.getByRole('alert'), '管理员密码长度必须为 8 至 12 个字符')
    await page.getByLabel('管理员密码').fill('Admin-pass1')
    await page.getByLabel('确认密码').fill('Admin-pass2')
    await page.getByLabel('确认密码').press('Enter')
    await expectText(page.getByRole('alert'), '两次输入的管理员密码不一致')
    await page.getByLabel('确认密码').fill('Admin-pass1')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: '服务访问配置' }).waitFor()
    expect((await page.getByLabel('主服务端口').inputValue()) === '8080', 'port default 8080')
    await page.getByLabel('管理域名').fill('kelpo.example.test')
    await page.getByText('https://kelpo.example.test/reset').waitFor()
    await page.getByLabel('管理域名').fill('')
    await page.getByLabel('公网 IP（可选）').fill('2001:db8::1')
    await page.getByText('https://[2001:db8::1]/reset').waitFor()
    await page.getByLabel('公网 IP（可选）').fill('')
    await page.getByRole('button', { name: '下一步' }).click()
    await expectText(page.getByRole('alert'), '管理页面必须配置域名或公网 IP')
    await page.getByLabel('管理域名').fill('kelpo.example.test')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: '服务与通知' }).waitFor()
    await page.getByLabel('SMTP 邮件通知').check()
    expect((await page.getByLabel('SMTP 端口').inputValue()) === '587', 'SMTP port default 587')
    await page.getByRole('button', { name: '下一步' }).click()
    await expectText(page.getByRole('alert'), '请输入 SMTP 主机')
    await page.getByLabel('SMTP 邮件通知').uncheck()
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: 'DNS 验证' }).waitFor()
    await page.getByRole('button', { name: '下一步' }).click()
    await expectText(page.getByRole('alert'), '请先完成 DNS API 在线测试')
    await shots(page, 'setup-wizard')
    expect(page.consoleErrors.length === 0, `no page errors: ${page.consoleErrors}`)
  } finally {
    await serve.stop()
  }
})

test('boot failure shows the reconnect screen', async () => {
  const serve = await Serve.start(path.join(work, 'offline'))
  try {
    const page = await openPage(serve, SMALL)
    await page.route('**/api/v1/setup/status', (route) => route.abort('connectionrefused'))
    await page.goto(serve.page('/'))
    await page.getByRole('heading', { name: '无法连接 Kelpo 核心服务' }).waitFor()
    await page.getByText('请检查核心服务是否已经启动。').waitFor()
    await expectText(page.getByTestId('boot-error'), '无法连接核心服务，请先启动 kelpo serve')
    await page.getByRole('button', { name: '重新连接' }).waitFor()
    await shot(page, 'boot-offline-1100x720')
  } finally {
    await serve.stop()
  }
})

/** On the wizard's DNS step: the Cloudflare-wire peer's credential, tested until verified. */
async function verifySetupDNS(page) {
  await page.getByLabel('DNS 服务商').selectOption('cloudflare')
  await page.getByLabel('测试域名').fill('example.com')
  await page.getByLabel('DNS API Token').fill(CLOUDFLARE_TOKEN)
  await page.getByLabel('DNS 传播超时（秒）').fill('60')
  await page.getByLabel('DNS 查询间隔（秒）').fill('1')
  await page.getByRole('button', { name: '在线测试 DNS API' }).click()
  await page.getByTestId('dns-verified').waitFor({ timeout: 90000 })
}

test('setup wizard to completion: DNS test against the Cloudflare-wire API, management certificate from Pebble, sign-in', async () => {
  const serve = await Serve.start(path.join(work, 'wizard'), peers.env)
  try {
    if (await serve.lacks('POST', '/api/v1/setup')) throw new CannotRun('setup apply not wired in this build')
    const page = await openPage(serve)
    await page.goto(serve.page('/'))
    await page.getByLabel('超级管理员用户名').fill('keeper')
    await page.getByLabel('绑定邮箱').fill('keeper@example.com')
    await page.getByLabel('管理员密码').fill('Keeper-pw1')
    await page.getByLabel('确认密码').fill('Keeper-pw1')
    await page.getByTestId('admin-email').filter({ hasText: 'keeper@example.com' }).waitFor()
    await page.getByLabel('确认密码').press('Enter')
    await page.getByLabel('管理域名').fill('kelpo.example.com')
    await page.getByLabel('管理域名').press('Enter')
    await page.getByRole('heading', { name: '服务与通知' }).waitFor()
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: 'DNS 验证' }).waitFor()
    await verifySetupDNS(page)
    await shot(page, 'setup-dns-verified-1440x900')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: '证书目录与剩余设置' }).waitFor()
    await page.getByRole('button', { name: '完成初始化' }).click()
    const outcome = await Promise.race([
      page.getByTestId('setup-done').waitFor({ timeout: 180000 }).then(() => ''),
      page.getByRole('alert').filter({ hasText: '尚未配置' }).waitFor({ timeout: 180000 }).then(() => 'missing'),
    ])
    if (outcome === 'missing') throw new CannotRun(`setup apply refused: ${await page.getByRole('alert').textContent()}`)
    // The outcome, with the firewall and reset-address notes, heads the login screen.
    await page.getByTestId('setup-done').filter({ hasText: '初始化配置已保存' }).waitFor({ timeout: 180000 })
    expect(new URL(page.url()).pathname === '/login', 'login screen after setup')
    await shots(page, 'setup-done')
    await page.getByLabel('用户名或邮箱').fill('keeper@example.com')
    await page.getByLabel('密码', { exact: true }).fill('Keeper-pw1')
    await page.getByLabel('密码', { exact: true }).press('Enter')
    await page.getByRole('heading', { name: '证书管理' }).waitFor()
  } finally {
    await serve.stop()
  }
})

const configured = { serve: null, base: '', password: ADMIN.password }

test('login: client checks, refused password, role greeting, dashboard', async () => {
  configured.base = configuredBase('configured')
  configured.serve = await Serve.start(configured.base, peers.env)
  const serve = configured.serve
  const page = await openPage(serve, SMALL)
  await page.goto(serve.page('/'))
  await page.waitForURL('**/login')
  expect((await page.title()) === 'Kelpo SSL 证书管理', 'page title')
  expect((await page.getAttribute('html', 'lang')) === 'zh-CN', 'document language')
  await page.getByLabel('用户名或邮箱').press('Enter')
  await expectText(page.getByRole('alert'), '请输入用户名或邮箱。')
  await page.getByLabel('用户名或邮箱').fill('  admin ')
  await page.getByLabel('用户名或邮箱').press('Enter')
  await expectText(page.getByRole('alert'), '请输入密码。')
  await page.getByLabel('密码', { exact: true }).fill('Wrong-pass9')
  await page.getByRole('button', { name: '登录' }).click()
  await expectText(page.getByRole('alert'), '账号或密码错误')
  await page.getByLabel('密码', { exact: true }).fill(ADMIN.password)
  await page.getByLabel('记住登录状态').check()
  await page.getByRole('button', { name: '登录' }).click()
  await expectText(page.getByTestId('login-done'), '超级管理员登录成功')
  await shot(page, 'login-success-1100x720')
  await page.waitForURL((u) => u.pathname === '/')
  await page.getByRole('heading', { name: '证书管理' }).waitFor()
  await expectText(page.getByTestId('current-user'), 'admin · 超级管理员')
  await page.getByText('核心服务 kelpo').waitFor()
  await page.locator('.card.stat').filter({ hasText: '服务版本' }).filter({ hasText: '0.1.0' }).waitFor()
  await shots(page, 'dashboard')
  expect(page.consoleErrors.length === 0, `no page errors: ${page.consoleErrors}`)
})

test('dashboard: add an SSH key and a server; Escape closes a dialog', async () => {
  const serve = configured.serve
  const page = await openPage(serve)
  await signIn(page, serve, configured.password)
  // Escape leaves a dialog without saving.
  await page.getByRole('button', { name: '添加服务器' }).click()
  await dialog(page, '添加服务器')
  await page.keyboard.press('Escape')
  await page.getByRole('dialog').waitFor({ state: 'detached' })

  const keyFile = path.join(work, 'deploy_ed25519')
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'kelpo-deploy', '-f', keyFile])
  await page.getByRole('button', { name: '添加 SSH 私钥' }).click()
  const k = await dialog(page, '添加 SSH 私钥')
  expect(await k.getByLabel('名称').evaluate((e) => e === document.activeElement), 'first field focused')
  await k.getByText('还没有部署密钥？按三步生成并安装').click()
  await expectText(k.locator('pre.code'), 'ssh-keygen -t ed25519 -C kelpo-deploy')
  await expectText(k.locator('pre.code'), 'ssh-copy-id -i /ssl/ssh/admin+kelpo-')
  await k.getByLabel('Windows PowerShell').check()
  await expectText(k.locator('pre.code'), '~/.ssh/authorized_keys')
  await k.getByRole('button', { name: '保存' }).click()
  await expectText(k.getByRole('alert'), '请输入私钥名称')
  await k.getByLabel('名称').fill('生产部署密钥')
  await k.getByLabel('私钥内容').fill(fs.readFileSync(keyFile, 'utf8'))
  await k.getByRole('button', { name: '保存' }).click()
  await expectText(page.getByTestId('banner'), '已添加 SSH 私钥 生产部署密钥')
  await page.getByRole('tab', { name: /SSH 私钥/ }).click()
  const row = page.locator('tr', { hasText: '生产部署密钥' })
  await expectText(row, 'ssh-ed25519')
  await expectText(row, 'SHA256:')

  await page.getByRole('button', { name: '添加服务器' }).click()
  const s = await dialog(page, '添加服务器')
  expect((await s.getByLabel('远程证书路径').inputValue()) === '/ssl/{域名}/{证书类型}/cert.pem', 'certificate path default')
  expect((await s.getByLabel('远程完整证书链路径').inputValue()) === '/ssl/{域名}/{证书类型}/fullchain.pem', 'chain path default')
  expect((await s.getByLabel('远程私钥路径').inputValue()) === '/ssl/{域名}/{证书类型}/key.pem', 'key path default')
  await s.getByLabel('名称').fill('web-01')
  await s.getByLabel('地址').fill('203.0.113.10')
  await s.getByLabel('SSH 私钥').selectOption({ label: '生产部署密钥（ssh-ed25519）' })
  await s.getByRole('button', { name: '保存' }).click()
  await expectText(s.getByRole('alert'), '请输入主机 SHA256 指纹')
  const fp = 'SHA256:' + crypto.randomBytes(32).toString('base64').replace(/=+$/, '')
  await s.getByLabel('主机 SHA256 指纹').fill(fp)
  await s.getByLabel('重载命令（可选）').fill('systemctl\nreload\nnginx')
  await s.getByLabel('主机 SHA256 指纹').press('Enter')
  await expectText(page.getByTestId('banner'), '已添加服务器 web-01')
  await page.getByRole('tab', { name: /服务器/ }).click()
  await expectText(page.locator('tr', { hasText: 'web-01' }), '203.0.113.10:22')
  await shots(page, 'servers')
})

test('dashboard: add domains, SAN check, link a server, filter and sort, delete with confirmation', async () => {
  const serve = configured.serve
  const page = await openPage(serve)
  await signIn(page, serve, configured.password)
  await page.getByRole('button', { name: '添加域名' }).click()
  let d = await dialog(page, '添加域名')
  expect(await d.getByLabel('主域名').evaluate((e) => e === document.activeElement), 'first field focused')
  await d.getByLabel('主域名').press('Enter')
  await expectText(d.getByRole('alert'), '请输入主域名')
  await d.getByLabel('主域名').fill('shop.example.com')
  await d.getByLabel('证书类型').selectOption('san')
  await d.getByRole('button', { name: '保存' }).click()
  await expectText(d.getByRole('alert'), 'SAN 证书至少需要填写一个附加域名')
  await d.getByLabel('附加域名').fill('api.example.com, cdn.example.com')
  await d.getByLabel('DNS 服务商').selectOption('cloudflare')
  await d.getByText('web-01').click()
  await d.getByRole('button', { name: '保存' }).click()
  await expectText(page.getByTestId('banner'), '已添加域名 shop.example.com')
  // A few more through the API, to see the table's order and filter.
  const cookie = await cookieOf(page)
  for (const name of ['a.example.org', 'b.example.org', 'mail.example.net']) {
    const res = await fetch(serve.url('/api/v1/domains'), { method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: JSON.stringify({ name, certificate_type: 'single' }) })
    expect(res.status === 201, `create ${name}: ${res.status}`)
  }
  await page.getByRole('button', { name: '刷新' }).click()
  await page.getByRole('tab', { name: /域名/ }).click()
  const table = page.getByTestId('domain-table')
  const row = table.locator('tr[data-domain="shop.example.com"]')
  await expectText(row, 'SAN 多域名')
  await expectText(row, '等待申请')
  await expectText(row, '尚未签发')
  await expectText(row, '待申请')
  await expectText(row, 'web-01')
  await expectText(row, 'api.example.com，cdn.example.com')
  await page.getByTestId('domain-filter').fill('example.org')
  await domainRowCount(page, 2) // the filter keeps two rows
  await page.getByTestId('domain-filter').fill('')
  await domainRowCount(page, 4)
  // The server orders: the first row changes once its answer is in.
  const firstRow = (name) =>
    page.waitForFunction((want) => document.querySelector('[data-testid="domain-table"] tr[data-domain]')?.dataset.domain === want, name)
  await page.getByRole('button', { name: /^域名/ }).click()
  await firstRow('a.example.org') // by name
  expect((await page.locator('th[aria-sort="ascending"]').textContent()).startsWith('域名'), 'the name column says it sorts ascending')
  await page.getByRole('button', { name: /^域名/ }).click()
  await firstRow('shop.example.com') // by name, descending
  // Edit keeps the linked server checked.
  await row.getByRole('button', { name: '编辑' }).click()
  d = await dialog(page, '编辑域名')
  expect(await d.getByRole('checkbox', { name: /web-01/ }).isChecked(), 'linked server checked')
  await d.getByLabel('自动续期').uncheck()
  await d.getByRole('button', { name: '保存' }).click()
  await expectText(page.getByTestId('banner'), '已保存域名 shop.example.com')
  await page.getByRole('tab', { name: /域名/ }).click()
  await expectText(table.locator('tr[data-domain="shop.example.com"]'), '关闭')
  // Delete asks with the domain's name; cancelling keeps it.
  await table.locator('tr[data-domain="mail.example.net"]').getByRole('button', { name: '删除' }).click()
  const c = await dialog(page, '请确认')
  await c.getByText('确定删除域名“mail.example.net”吗？删除前请确认没有正在执行的任务。').waitFor()
  await c.getByRole('button', { name: '确定' }).click()
  await expectText(page.getByTestId('banner'), '已删除域名 mail.example.net')
  await page.getByRole('tab', { name: /域名/ }).click()
  await table.locator('tr[data-domain="mail.example.net"]').waitFor({ state: 'detached' })
  await shots(page, 'domains')
})

test('issue failure: the error banner carries the API text and the failed task has its attempt', async () => {
  const serve = configured.serve
  const page = await openPage(serve)
  await signIn(page, serve, configured.password)
  await page.getByRole('tab', { name: /域名/ }).click()
  const row = page.getByTestId('domain-table').locator('tr[data-domain="a.example.org"]')
  // No DNS credential is stored yet, so the issue fails at once.
  await row.getByRole('button', { name: '申请证书' }).click()
  await expectText(page.getByRole('alert'), '证书申请或部署失败')
  await page.getByRole('tab', { name: '概览' }).click()
  await checkFailedIssueTask(page, 'a.example.org', () => shot(page, 'issue-failed-task-1440x900'))
})

test('hundreds of domains: status labels, near-expiry highlighting, expiry order, filter', async () => {
  const serve = configured.serve
  const page = await openPage(serve, SMALL)
  await signIn(page, serve, configured.password)
  const cookie = await cookieOf(page)
  const ids = {}
  for (let i = 0; i < 300; i++) {
    const name = `host${String(i).padStart(3, '0')}.fleet.example.net`
    const res = await fetch(serve.url('/api/v1/domains'), { method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: JSON.stringify({ name, certificate_type: 'single' }) })
    expect(res.status === 201, `create ${name}: ${res.status}`)
    ids[name] = (await res.json()).id
  }
  // Certificate states as the certificate service and the workflow record them.
  const at = (days) => new Date(Date.now() + days * 86400000).toISOString().replace('T', ' ').slice(0, 19)
  const states = [
    ['host000.fleet.example.net', 'valid', at(80)],
    ['host001.fleet.example.net', 'valid', at(20)],
    ['host002.fleet.example.net', 'valid', at(5)],
    ['host003.fleet.example.net', 'error', at(-2)],
    ['host004.fleet.example.net', 'issuing', null],
    ['host005.fleet.example.net', 'failed', null],
  ]
  const sql = states.map(([n, st, exp]) => `UPDATE domains SET status='${st}', expires_at=${exp ? `'${exp}'` : 'NULL'} WHERE id='${ids[n]}';`).join('\n')
  execFileSync('sqlite3', [path.join(serve.base, 'Kelpo', 'data', 'kelpo.db'), sql])
  await page.getByRole('button', { name: '刷新' }).click()
  await page.getByRole('tab', { name: /域名/ }).click()
  const table = page.getByTestId('domain-table')
  const row = (n) => table.locator(`tr[data-domain="${n}"]`)
  await expectText(row('host000.fleet.example.net'), '正常')
  await expectText(row('host004.fleet.example.net'), '申请中')
  await expectText(row('host005.fleet.example.net'), '申请失败')
  await expectText(row('host003.fleet.example.net'), '错误')
  await expectText(row('host003.fleet.example.net'), '已过期 2 天')
  await expectText(row('host002.fleet.example.net'), '剩余 5 天')
  expect((await table.locator('td', { hasText: '未知' }).count()) === 0, 'no unknown status')
  expect(await row('host002.fleet.example.net').evaluate((e) => e.classList.contains('u-urgent')), 'five days left stands out')
  expect(await row('host001.fleet.example.net').evaluate((e) => e.classList.contains('u-soon')), 'twenty days left is marked')
  // Expiry order puts the expired and nearest first.
  const order = await table.locator('tr[data-domain]').evaluateAll((rows) => rows.slice(0, 4).map((r) => r.dataset.domain))
  expect(order.join() === ['host003', 'host002', 'host001', 'host000'].map((h) => `${h}.fleet.example.net`).join(), `expiry order: ${order}`)
  await expectText(page.locator('.card.stat'), '3 个证书已过期或 30 天内到期')
  await shots(page, 'domains-hundreds')
  await page.getByTestId('domain-filter').fill('host29')
  await row('host299.fleet.example.net').waitFor()
  expect((await table.locator('tr[data-domain]').count()) === 10, 'filter keeps ten rows')
  await expectText(page.locator('.table-foot'), '筛选出 10 个')
})

test('10,000 domains: a constant number of requests, the first rows within 1 s, a filter keystroke within 300 ms, a small heap', async () => {
  const base = configuredBase('scale')
  const serve = await Serve.start(base) // creates and migrates the database
  try {
    // Seeded straight into the database: 10,000 through the API would take minutes.
    const at = (days) => new Date(Date.now() + days * 86400000).toISOString().replace('T', ' ').slice(0, 19)
    const rows = []
    for (let i = 0; i < 10000; i++) {
      const name = `host${String(i).padStart(5, '0')}.scale.example.com`
      const expiry = i % 4 === 0 ? 'NULL' : `'${at((i % 120) - 10)}'`
      const status = i % 4 === 0 ? 'pending' : 'valid'
      rows.push(`('${crypto.randomUUID()}','${name}','single','[]',1,'production','cloudflare','${status}',${expiry},'${at(-30)}','${at(-30)}')`)
    }
    const sql = `BEGIN;\nINSERT INTO domains (id, name, certificate_type, sans_json, auto_renew, acme_environment, dns_provider, status, expires_at, created_at, updated_at) VALUES\n${rows.join(',\n')};\nCOMMIT;\n`
    execFileSync('sqlite3', [path.join(base, 'Kelpo', 'data', 'kelpo.db')], { input: sql })
    // Expired or within 30 days: i % 120 - 10 < 30 among the dated rows.
    let expiring = 0
    for (let i = 0; i < 10000; i++) if (i % 4 !== 0 && (i % 120) - 10 <= 30) expiring++

    const page = await openPage(serve)
    const api = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/')) api.push(r.url())
    })
    await signIn(page, serve)
    const signedInAt = api.findIndex((u) => u.endsWith('/api/v1/auth/login'))
    expect(signedInAt >= 0, 'the sign-in went through the API')
    await expectText(page.getByTestId('domain-count'), '10000', { timeout: 30000 })
    await page.waitForLoadState('networkidle')
    const dashboard = api.length - signedInAt - 1
    expect(dashboard <= 20, `the dashboard made ${dashboard} API requests after sign-in: ${api.slice(signedInAt + 1).join(' ')}`)
    await expectText(page.locator('.card.stat'), `${expiring} 个证书已过期或 30 天内到期`)

    const table = page.getByTestId('domain-table')
    let started = Date.now()
    await page.getByRole('tab', { name: /域名/ }).click()
    await table.locator('tr[data-domain]').first().waitFor()
    const firstRows = Date.now() - started
    expect(firstRows <= 1000, `first rows after ${firstRows} ms`)
    // Expiry order: the expired ones first, highlighted.
    const top = table.locator('tr[data-domain]').first()
    expect(await top.evaluate((e) => e.classList.contains('u-expired')), 'the first row is expired and marked')
    expect((await table.locator('tr[data-domain]').count()) <= 100, 'the table renders pages, not every domain')

    const filter = page.getByTestId('domain-filter')
    await filter.fill('host0123')
    await table.locator('tr[data-domain="host01239.scale.example.com"]').waitFor()
    started = Date.now()
    await filter.press('4') // host01234
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('[data-testid="domain-table"] tr[data-domain]')]
      return rows.length === 1 && rows[0].dataset.domain === 'host01234.scale.example.com'
    }, null, { timeout: 5000, polling: 'raf' })
    const keystroke = Date.now() - started
    expect(keystroke <= 300, `a filter keystroke updated the table after ${keystroke} ms`)
    await expectText(page.locator('.table-foot'), '筛选出 1 个')

    // Paging on: the next page is there by keyboard too.
    await filter.fill('')
    await table.locator('tr[data-domain]').nth(49).waitFor()
    await page.getByTestId('domain-more').focus()
    await page.keyboard.press('Enter')
    await table.locator('tr[data-domain]').nth(99).waitFor()

    const cdp = await page.context().newCDPSession(page)
    await cdp.send('HeapProfiler.collectGarbage')
    const { usedSize } = await cdp.send('Runtime.getHeapUsage')
    const heapMB = usedSize / (1024 * 1024)
    console.log(`  10,000 domains: ${dashboard} API requests after sign-in, first rows ${firstRows} ms, keystroke ${keystroke} ms, JS heap ${heapMB.toFixed(1)} MB`)
    expect(heapMB < 50, `JS heap ${heapMB.toFixed(1)} MB`)
    expect(page.consoleErrors.length === 0, `no page errors: ${page.consoleErrors.join('; ')}`)
    await shots(page, 'domains-10000')
  } finally {
    await serve.stop()
  }
})

test('settings: DNS API test, untested change refused, save; restart for the new credential', async () => {
  const serve = configured.serve
  const page = await openPage(serve)
  await signIn(page, serve, configured.password)
  await page.getByRole('button', { name: '系统设置' }).click()
  const s = await dialog(page, '系统设置')
  await shots(page, 'settings')
  await s.getByLabel('DNS 服务商').selectOption('aliyun')
  await s.getByRole('button', { name: '保存设置' }).click()
  await expectText(s.getByRole('alert'), 'DNS 服务商配置尚未通过在线测试，请先完成测试')
  await s.getByLabel('DNS 服务商').selectOption('cloudflare')
  if (await serve.lacks('POST', '/api/v1/dns/test', await cookieOf(page))) {
    await s.getByLabel('重试次数', { exact: true }).fill('4')
    await s.getByRole('button', { name: '保存设置' }).click()
    await expectText(s.getByRole('alert'), '重试次数必须与重试间隔的个数一致')
    await s.getByLabel('重试间隔（秒，逗号分隔）').fill('30,120,600,900')
    await s.getByRole('button', { name: '保存设置' }).click()
    await expectText(page.getByTestId('banner'), '设置已保存')
    throw new CannotRun('saved without a DNS API test: the verification service is not wired in this build')
  }
  await s.getByLabel('测试域名').fill('example.com')
  await s.getByLabel('DNS API Token').fill('wrong-token')
  await s.getByRole('button', { name: '在线测试 DNS API' }).click()
  await expectText(s.getByRole('alert'), 'DNS API 在线验证失败，请检查凭据、测试域名和 DNS 权限')
  await s.getByLabel('DNS API Token').fill(CLOUDFLARE_TOKEN)
  await s.getByRole('button', { name: '在线测试 DNS API' }).click()
  await s.getByTestId('dns-verified').filter({ hasText: 'DNS API 在线验证通过，凭据已加密保存。' }).waitFor({ timeout: 90000 })
  await shot(page, 'settings-dns-verified-1440x900')
  await s.getByLabel('重试次数', { exact: true }).fill('4')
  await s.getByLabel('重试间隔（秒，逗号分隔）').fill('30,120,600,900')
  await s.getByRole('button', { name: '保存设置' }).click()
  await expectText(page.getByTestId('banner'), '设置已保存')
  // The new DNS credential reaches the running certificate service: no
  // restart, and the issue tests below run on this very process.
  const saved = await page.getByTestId('banner').first().innerText()
  if (saved.includes('重启')) throw new Error(`a DNS change asks for a restart: ${saved}`)
  configured.dnsVerified = true
})

/** A signed-in page on the configured server after adding a single-name domain through its dialog. */
async function signedInWithDomain(name) {
  if (!configured.dnsVerified) throw new CannotRun('needs the DNS credential saved by the settings test')
  const page = await openPage(configured.serve)
  await signIn(page, configured.serve, configured.password)
  await page.getByRole('button', { name: '添加域名' }).click()
  const d = await dialog(page, '添加域名')
  await d.getByLabel('主域名').fill(name)
  await d.getByLabel('DNS 服务商').selectOption('cloudflare')
  await d.getByLabel('主域名').press('Enter')
  await expectText(page.getByTestId('banner'), `已添加域名 ${name}`)
  return page
}

test('issue: the task is watched with its stage; the certificate and its expiry are shown', async () => {
  const page = await signedInWithDomain('www.example.com')
  const row = await domainRow(page, 'www.example.com')
  await row.getByRole('button', { name: '申请证书' }).click()
  await expectText(page.getByTestId('issue-progress'), 'www.example.com')
  await expectText(row, '申请中')
  await shot(page, 'issue-running-1440x900')
  // The certificate is issued and saved; nothing serves the public name, so
  // the HTTPS check after it fails and the domain is marked as an error.
  await expectText(page.getByRole('alert'), '证书申请或部署失败', { timeout: 120000 })
  await page.getByTestId('issue-progress').waitFor({ state: 'detached' })
  await expectText(row, '错误')
  await row.filter({ hasText: /剩余 \d+ 天/ }).waitFor()
  await page.getByRole('tab', { name: '概览' }).click()
  const cert = page.locator('section', { hasText: '证书到期' }).locator('tr', { hasText: 'www.example.com' })
  await cert.filter({ hasText: /剩余 \d+ 天/ }).waitFor()
  await checkFailedIssueTask(page, 'www.example.com', () => shots(page, 'issue-done'))
})

test('issue: a running task is cancelled from its progress line', async () => {
  const page = await signedInWithDomain('slow.example.com')
  // The browser's clock runs an hour ahead of the server's: the page must
  // still recognise the task it started.
  await page.clock.install({ time: Date.now() + 3600 * 1000 })
  const row = await domainRow(page, 'slow.example.com')
  peers.hold()
  try {
    await row.getByRole('button', { name: '申请证书' }).click()
    const progress = page.getByTestId('issue-progress')
    await expectText(progress, '正在申请证书并部署')
    await progress.getByRole('button', { name: '取消任务' }).click()
    const c = await dialog(page, '请确认')
    await c.getByText('确定取消这项正在执行的证书任务吗？').waitFor()
    await shot(page, 'issue-cancel-confirm-1440x900')
    await c.getByRole('button', { name: '确定' }).click()
    await expectText(page.getByTestId('banner'), '证书任务已取消')
  } finally {
    peers.release()
  }
  await page.getByTestId('issue-progress').waitFor({ state: 'detached' })
  await page.getByRole('tab', { name: '概览' }).click()
  await expectText(page.locator('section', { hasText: '最近任务' }).locator('tr', { hasText: 'slow.example.com' }).first(), '已取消')
})

test('import: certificate, key and chain files uploaded for a domain', async () => {
  if (!configured.dnsVerified) throw new CannotRun('needs the certificate issued by the issue test')
  const serve = configured.serve
  const page = await openPage(serve)
  await signIn(page, serve, configured.password)
  if (await serve.lacks('POST', '/api/v1/domains/none/certificate/import', await cookieOf(page))) throw new CannotRun('certificate import not wired in this build')
  // The files of the certificate issued for www.example.com, as an operator would have them.
  const found = execFileSync('find', [path.join(configured.base, 'Kelpo', 'ssl'), '-name', 'cert.pem', '-path', '*www.example.com*']).toString().trim().split('\n')[0]
  expect(found, 'issued certificate on disk')
  const dir = path.dirname(found)
  const row = await domainRow(page, 'www.example.com')
  await row.getByRole('button', { name: '导入' }).click()
  const d = await dialog(page, '导入证书 · www.example.com')
  await d.getByRole('button', { name: '导入' }).click()
  await expectText(d.getByRole('alert'), '请选择证书文件和私钥文件')
  await d.getByLabel('证书文件（PEM）').setInputFiles(path.join(dir, 'cert.pem'))
  await d.getByLabel('私钥文件（PEM）').setInputFiles(path.join(dir, 'key.pem'))
  await d.getByLabel('证书链文件（可选）').setInputFiles(path.join(dir, 'fullchain.pem'))
  await d.getByRole('button', { name: '导入' }).click()
  // The import saves the certificate; the HTTPS check of the public name that
  // follows fails here (nothing serves it), which the API reports as its error.
  await expectText(d.getByRole('alert'), '证书导入失败', { timeout: 60000 })
  await shot(page, 'import-1440x900')
  await page.keyboard.press('Escape')
  await page.getByRole('dialog').waitFor({ state: 'detached' })
  await page.getByRole('button', { name: '刷新' }).click()
  await page.getByRole('tab', { name: /域名/ }).click()
  await row.filter({ hasText: /剩余 \d+ 天/ }).waitFor()
})

test('users: add, disable and delete a user', async () => {
  const serve = configured.serve
  const page = await openPage(serve)
  await signIn(page, serve, configured.password)
  await page.getByRole('tab', { name: '用户' }).click()
  await expectText(page.getByTestId('user-table').locator('tr[data-user="admin"]'), '超级管理员')
  await page.getByRole('button', { name: '添加用户' }).click()
  const u = await dialog(page, '添加用户')
  await u.getByLabel('用户名').fill('op')
  await u.getByRole('button', { name: '保存' }).click()
  await expectText(u.getByRole('alert'), '用户名长度必须为 3 至 64 个字符。')
  await u.getByLabel('用户名').fill('operator')
  await u.getByLabel('密码').fill('Operat0r-1')
  await u.getByLabel('角色').selectOption('admin')
  await u.getByLabel('密码').press('Enter')
  await expectText(page.getByTestId('banner').first(), '已添加用户 operator')
  const row = page.getByTestId('user-table').locator('tr[data-user="operator"]')
  await expectText(row, '管理员')
  await expectText(row, '未绑定')
  await expectText(row, '启用')
  await row.getByRole('button', { name: '停用' }).click()
  await expectText(row, '停用')
  await shots(page, 'users')
  await row.getByRole('button', { name: '删除' }).click()
  const c = await dialog(page, '请确认')
  await c.getByRole('button', { name: '确定' }).click()
  await row.waitFor({ state: 'detached' })
  // The audit log names what sign-in and user management wrote.
  await page.getByRole('tab', { name: '概览' }).click()
  await page.getByRole('button', { name: '刷新' }).click()
  const audit = page.locator('section', { hasText: '审计日志' })
  await expectText(audit.locator('td'), '登录成功')
  await expectText(audit.locator('td'), '创建用户')
  expect((await audit.locator('td', { hasText: '未知' }).count()) === 0, 'no unknown audit action')
})

/** Creates an ordinary user through the API (as the signed-in `admin` page) and signs it in on a new page as `identifier`. */
async function ordinaryUserPage(serve, admin, user, identifier) {
  const res = await fetch(serve.url('/api/v1/users'), { method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: await cookieOf(admin) }, body: JSON.stringify({ ...user, role: 'user' }) })
  expect(res.status === 201, `create ${user.username}: ${res.status}`)
  const page = await openPage(serve, SMALL)
  await page.goto(serve.page('/login'))
  await page.getByLabel('用户名或邮箱').fill(identifier)
  await page.getByLabel('密码', { exact: true }).fill(user.password)
  await page.getByLabel('密码', { exact: true }).press('Enter')
  return page
}

test('an ordinary user signs in to the access screen and can sign out', async () => {
  const serve = configured.serve
  const admin = await openPage(serve)
  await signIn(admin, serve, configured.password)
  const page = await ordinaryUserPage(serve, admin, { username: 'viewer', email: 'viewer@example.com', password: 'Viewer-pw1' }, 'viewer@example.com')
  await expectText(page.getByTestId('login-done'), '普通用户登录成功')
  await page.getByRole('heading', { name: '当前账号没有管理权限' }).waitFor()
  await expectText(page.getByTestId('access-notice'), '只能使用普通用户功能')
  await page.getByRole('button', { name: '修改密码' }).waitFor()
  await shot(page, 'access-screen-1100x720')
  await page.getByRole('button', { name: '退出并切换账号' }).click()
  await page.waitForURL('**/login')
})

test('password change ends the session; sign-in with the new password; logout', async () => {
  const serve = configured.serve
  const page = await openPage(serve, SMALL)
  await signIn(page, serve, configured.password)
  await page.getByRole('button', { name: '修改密码' }).click()
  const p = await dialog(page, '修改密码')
  await p.getByLabel('当前密码').fill(configured.password)
  await p.getByLabel(/^新密码/).fill('abcdefghij')
  await p.getByLabel('确认新密码').fill('abcdefghij')
  await p.getByRole('button', { name: '修改密码' }).click()
  await expectText(p.getByRole('alert'), '新密码必须同时包含字母和数字。')
  await p.getByLabel(/^新密码/).fill('Changed-pw2')
  await p.getByLabel('确认新密码').fill('Changed-pw2')
  await p.getByLabel('确认新密码').press('Enter')
  await expectText(p, '密码修改成功，请重新登录。')
  await shot(page, 'password-changed-1100x720')
  await page.waitForURL('**/login')
  configured.password = 'Changed-pw2'
  await signIn(page, serve, configured.password)
  await page.getByTestId('logout').click()
  await page.waitForURL('**/login')
  await page.goto(serve.page('/'))
  await page.waitForURL('**/login')
  await shot(page, 'logged-out-1100x720')
})

test('password-reset lookup and the reset screen against an open window', async () => {
  const serve = configured.serve
  const page = await openPage(serve, SMALL)
  await page.goto(serve.page('/login'))
  await page.getByRole('link', { name: '忘记密码' }).click()
  await page.waitForURL('**/password-reset')
  if (await serve.lacks('POST', '/api/v1/password-reset/resolve')) throw new CannotRun('password-reset routes not wired in this build')
  await page.getByLabel('用户名或绑定邮箱').fill(ADMIN.email)
  await page.getByLabel('用户名或绑定邮箱').press('Enter')
  await expectText(page.getByTestId('reset-resolution'), '超级管理员密码重置')
  await page.getByRole('button', { name: '前往超级管理员重置入口' }).click()
  await page.waitForURL('**/reset')
  await expectText(page.getByRole('alert'), '当前重置入口未开启，请先启动 Kelpo-admin。')
  // Open a window as the administration tool would.
  const code = 'K7Q2-M9X4'
  const data = path.join(serve.base, 'Kelpo', 'data')
  fs.writeFileSync(path.join(data, 'kelpo-admin-reset-code'), code + '\n', { mode: 0o600 })
  fs.writeFileSync(path.join(data, 'kelpo-admin-reset.json'), JSON.stringify({ active: true, reset_url: serve.url('/reset'), code_hash: crypto.createHash('sha256').update(code.toUpperCase()).digest('hex'), process_id: process.pid, started_at: new Date().toISOString(), expires_at: new Date(Date.now() + 600000).toISOString() }), { mode: 0o600 })
  if ((await fetch(serve.url('/reset'), { headers: { Accept: 'application/x-kelpo-reset-bootstrap' } })).status === 404) {
    throw new CannotRun('an open reset window is not read by this build (reset state path not wired)')
  }
  await page.goto(serve.page('/password-reset'))
  await page.getByLabel('用户名或绑定邮箱').fill(ADMIN.username)
  await page.getByLabel('用户名或绑定邮箱').press('Enter')
  await page.getByRole('button', { name: '前往超级管理员重置入口' }).click()
  await page.getByLabel('一次性校验码').waitFor()
  await page.getByLabel('一次性校验码').press('Enter')
  await expectText(page.getByRole('alert'), '请输入一次性校验码。')
  await page.getByLabel('一次性校验码').fill(code.toLowerCase())
  await page.getByLabel(/^新密码/).fill('Reset-pw3')
  await page.getByLabel('确认新密码').fill('Reset-pw4')
  await page.getByRole('button', { name: '重置密码' }).click()
  await expectText(page.getByRole('alert'), '两次输入的新密码不一致。')
  await page.getByLabel('确认新密码').fill('Reset-pw3')
  await page.getByRole('button', { name: '重置密码' }).click()
  await expectText(page.getByTestId('reset-done'), '本次重置授权已销毁。')
  await shot(page, 'reset-done-1100x720')
  await page.waitForURL('**/login', { timeout: 6000 })
  configured.password = 'Reset-pw3'
  await signIn(page, serve, configured.password)
})

// --- key types, ACME profiles, renewal windows and the renewal settings ---
// Each flow runs its own server, so none depends on the flows above.

const PROFILES = {
  classic: 'The same profile you are accustomed to',
  shortlived: 'Short-lived certificates, about 6 days',
  tlsserver: 'Web PKI TLS server certificates, 45 days',
}

async function apiGet(serve, page, route) {
  const res = await fetch(serve.url(route), { headers: { Cookie: await cookieOf(page) } })
  expect(res.status === 200, `GET ${route}: ${res.status}`)
  return res.json()
}

async function storedDomain(serve, page, name) {
  const found = (await apiGet(serve, page, '/api/v1/domains')).items.find((x) => x.name === name)
  expect(found, `domain ${name} stored`)
  return found
}

async function editDomain(page, name) {
  await page.getByRole('tab', { name: /域名/ }).click()
  await page.getByTestId('domain-table').locator(`tr[data-domain="${name}"]`).getByRole('button', { name: '编辑' }).click()
  return dialog(page, '编辑域名')
}

async function closeDialog(page) {
  await page.keyboard.press('Escape')
  await page.getByRole('dialog').waitFor({ state: 'detached' })
}

test('domain dialog: ECDSA P-384 and a profile the CA offers, an unreachable CA shown inline, both kept on edit; the renewal window', async () => {
  const front = await startACMEFront(peers.env, PROFILES)
  const base = configuredBase('renewal-ui')
  const serve = await Serve.start(base, { ...peers.env, ...front.env })
  try {
    const page = await openPage(serve)
    await signIn(page, serve)
    if (await serve.lacks('GET', '/api/v1/acme/profiles', await cookieOf(page))) throw new CannotRun('the profile list is not wired in this build')
    await page.getByRole('button', { name: '添加域名' }).click()
    const d = await dialog(page, '添加域名')
    const profile = d.getByLabel('ACME 证书配置')
    const profileTexts = () => profile.locator('option').allTextContents()
    // The CA's default first, then each profile of the directory with its description.
    await profile.locator('option[value="tlsserver"]').waitFor({ state: 'attached' })
    const offered = ['CA 默认', ...Object.entries(PROFILES).map(([n, text]) => `${n} · ${text}`)]
    expect(JSON.stringify(await profileTexts()) === JSON.stringify(offered), `offered profiles: ${await profileTexts()}`)
    expect(front.asked.includes('/dir'), 'the staging directory was read')
    // The production CA cannot be reached: only the default is left, the field stays usable.
    await d.getByLabel('ACME 环境').selectOption('production')
    await expectText(d.locator('.field-error'), '读取 ACME 证书配置失败')
    await profile.locator('option[value="tlsserver"]').waitFor({ state: 'detached' })
    expect(JSON.stringify(await profileTexts()) === JSON.stringify(['CA 默认']), `profiles after a failure: ${await profileTexts()}`)
    expect(await profile.isEnabled(), 'profile field usable after a failure')
    await shot(page, 'domain-profiles-unreachable-1440x900')
    await d.getByLabel('ACME 环境').selectOption('staging')
    await profile.locator('option[value="shortlived"]').waitFor({ state: 'attached' })
    expect((await d.locator('.field-error').count()) === 0, 'the failure clears with a readable list')
    const keyType = d.getByLabel('证书密钥类型')
    expect((await keyType.inputValue()) === 'rsa2048', 'RSA 2048 by default')
    const keyLabels = await keyType.locator('option').allTextContents()
    expect(keyLabels.join() === 'RSA 2048（默认）,RSA 3072,RSA 4096,ECDSA P-256,ECDSA P-384', `key types: ${keyLabels}`)
    await d.getByLabel('主域名').fill('p384.example.com')
    await keyType.selectOption({ label: 'ECDSA P-384' })
    await profile.selectOption('shortlived')
    await shot(page, 'domain-key-profile-1440x900')
    await d.getByRole('button', { name: '保存' }).click()
    await expectText(page.getByTestId('banner'), '已添加域名 p384.example.com')
    let stored = await storedDomain(serve, page, 'p384.example.com')
    expect(stored.key_type === 'ec384' && stored.acme_profile === 'shortlived', `stored choices: ${JSON.stringify(stored)}`)
    // The defaults are stored as no choice.
    await page.getByRole('button', { name: '添加域名' }).click()
    const plain = await dialog(page, '添加域名')
    await plain.getByLabel('主域名').fill('plain.example.com')
    await plain.getByLabel('主域名').press('Enter')
    await expectText(page.getByTestId('banner'), '已添加域名 plain.example.com')
    const defaults = await storedDomain(serve, page, 'plain.example.com')
    expect(!('key_type' in defaults) && !('acme_profile' in defaults), `defaults stored as none: ${JSON.stringify(defaults)}`)

    // Editing shows and keeps the domain's choices; nothing is known of its renewal yet.
    let e = await editDomain(page, 'p384.example.com')
    expect((await e.getByLabel('证书密钥类型').inputValue()) === 'ec384', 'key type kept in the edit dialog')
    await e.getByLabel('ACME 证书配置').locator('option', { hasText: `shortlived · ${PROFILES.shortlived}` }).waitFor({ state: 'attached' })
    expect((await e.getByLabel('ACME 证书配置').inputValue()) === 'shortlived', 'profile kept in the edit dialog')
    let facts = e.getByTestId('renewal-facts')
    await expectText(facts, 'CA 未提供续期窗口')
    await expectText(facts.locator('dd'), '无')
    await e.getByRole('button', { name: '保存' }).click()
    await expectText(page.getByTestId('banner'), '已保存域名 p384.example.com')
    stored = await storedDomain(serve, page, 'p384.example.com')
    expect(stored.key_type === 'ec384' && stored.acme_profile === 'shortlived', `choices kept by an edit: ${JSON.stringify(stored)}`)

    // What the scheduler records after polling the CA and two failed attempts.
    const ms = (iso) => Date.parse(iso)
    const db = path.join(base, 'Kelpo', 'data', 'kelpo.db')
    const record = (url) =>
      execFileSync('sqlite3', [db, `INSERT OR REPLACE INTO domain_renewal_states (domain_id, window_start, window_end, renew_at, explanation_url, next_poll_at, failures, retry_at) VALUES ('${stored.id}', ${ms('2027-02-01T00:00:00Z')}, ${ms('2027-02-03T00:00:00Z')}, ${ms('2027-02-02T06:30:00Z')}, '${url}', ${ms('2027-01-05T12:00:00Z')}, 2, ${ms('2027-01-05T01:00:00Z')});`])
    // A CA's explanation that is no web address is shown, never made a link.
    record('javascript:alert(document.cookie)')
    await closeDialog(page)
    e = await editDomain(page, 'p384.example.com')
    facts = e.getByTestId('renewal-facts')
    await expectText(facts, '2027年2月1日 08:00:00 至 2027年2月3日 08:00:00')
    await expectText(facts, 'javascript:alert(document.cookie)')
    expect((await facts.locator('a').count()) === 0, 'no link for a script address')
    await closeDialog(page)

    const why = 'https://acme.example.test/renewal/why'
    record(why)
    e = await editDomain(page, 'p384.example.com')
    facts = e.getByTestId('renewal-facts')
    await expectText(facts, '2027年2月1日 08:00:00 至 2027年2月3日 08:00:00')
    await expectText(facts.locator('dd'), '2027年2月2日 14:30:00')
    await expectText(facts.locator('dd'), '2027年1月5日 20:00:00')
    await expectText(facts.locator('dd'), '2 次 · 下次重试 2027年1月5日 09:00:00')
    const link = facts.getByTestId('renewal-explanation')
    expect((await link.getAttribute('href')) === why, 'explanation link address')
    expect((await link.getAttribute('target')) === '_blank' && (await link.getAttribute('rel')).includes('noopener'), 'opened outside, without the opener')
    await shots(page, 'domain-renewal-facts')
    const [outside] = await Promise.all([page.waitForEvent('popup'), link.click()])
    await outside.close()
    expect(new URL(page.url()).pathname === '/', 'the interface stays where it was')
    await e.getByRole('button', { name: '取消' }).click()
    expect(page.consoleErrors.length === 0, `no page errors: ${page.consoleErrors}`)
  } finally {
    await serve.stop()
    front.stop()
  }
})

test('settings: the ARI switch, renewal parallelism and the metrics token are saved; the token is kept secret, works and is removed', async () => {
  const base = configuredBase('renewal-settings')
  const serve = await Serve.start(base)
  try {
    const page = await openPage(serve)
    await signIn(page, serve)
    await page.getByRole('button', { name: '系统设置' }).click()
    let s = await dialog(page, '系统设置')
    const metricsLegend = () => s.locator('legend', { hasText: '指标接口' })
    expect(await s.getByLabel('启用 ACME 续期信息（ARI）').isChecked(), 'ARI on by default')
    expect((await s.getByLabel('并行续期数').inputValue()) === '4', 'four renewals at once by default')
    await expectText(metricsLegend(), '未配置')
    await s.getByLabel('启用 ACME 续期信息（ARI）').uncheck()
    const refusals = [
      ['并行续期数', '33', '并行续期数必须为 1 至 32'],
      ['并行续期数', '0', '并行续期数必须为 1 至 32'],
      ['指标访问令牌', 'too-short-token', '指标访问令牌须为 16 至 256 个字符且不含空白'],
      ['指标访问令牌', 'a token with blanks in it', '指标访问令牌须为 16 至 256 个字符且不含空白'],
    ]
    for (const [field, value, message] of refusals) {
      await s.getByLabel(field).fill(value)
      await s.getByRole('button', { name: '保存设置' }).click()
      await expectText(s.getByRole('alert'), message)
      await s.getByLabel(field).fill(field === '并行续期数' ? '8' : '')
    }
    const token = `scrape-${crypto.randomBytes(16).toString('hex')}`
    expect((await s.getByLabel('指标访问令牌').getAttribute('type')) === 'password', 'token typed hidden')
    await s.getByLabel('指标访问令牌').fill(token)
    await shot(page, 'settings-renewal-metrics-1440x900')
    await s.getByRole('button', { name: '保存设置' }).click()
    await expectText(page.getByTestId('banner'), '设置已保存')
    let view = await apiGet(serve, page, '/api/v1/settings')
    expect(view.acme.ari_enabled === false && view.acme.renewal_parallelism === 8, `renewal settings saved: ${JSON.stringify(view.acme)}`)
    expect(view.metrics.token_configured === true, 'token configured')
    expect(!fs.readFileSync(path.join(base, 'Kelpo', 'config', 'kelpo.json'), 'utf8').includes(token), 'token not in the configuration file')
    // A scraper elsewhere (as a proxy on this machine forwards it) gets in with the token only.
    const scrape = async (bearer) =>
      (await fetch(serve.url('/metrics'), { headers: { 'X-Forwarded-For': '203.0.113.9', ...(bearer ? { Authorization: `Bearer ${bearer}` } : {}) } })).status
    expect((await scrape(token)) === 200, 'scrape with the token')
    expect((await scrape('')) === 401, 'scrape without the token')

    // Reopened, the dialog shows what was saved; the token itself is never shown.
    await page.getByRole('button', { name: '系统设置' }).click()
    s = await dialog(page, '系统设置')
    expect(!(await s.getByLabel('启用 ACME 续期信息（ARI）').isChecked()), 'ARI switch kept off')
    expect((await s.getByLabel('并行续期数').inputValue()) === '8', 'parallelism kept')
    expect((await s.getByLabel('指标访问令牌').inputValue()) === '', 'token field empty')
    await expectText(metricsLegend(), '已配置')
    await s.getByLabel('移除已配置的令牌').check()
    await s.getByRole('button', { name: '保存设置' }).click()
    await expectText(page.getByTestId('banner'), '设置已保存')
    view = await apiGet(serve, page, '/api/v1/settings')
    expect(view.metrics.token_configured === false && view.acme.renewal_parallelism === 8, `token removed, the rest kept: ${JSON.stringify(view)}`)
    expect((await scrape(token)) === 401, 'the removed token no longer lets a scraper in')
    expect(page.consoleErrors.length === 0, `no page errors: ${page.consoleErrors}`)
  } finally {
    await serve.stop()
  }
})

// --- reasons, renewal plans and the expiry timeline ---

test('domain rows: the failed issue\'s reason and the next renewal date; a timeline bar filters the list to its week', async () => {
  // www.example.com was issued by Pebble and then failed its HTTPS check (the issue flow above).
  if (!configured.dnsVerified) throw new CannotRun('needs the certificate issued by the issue test')
  const serve = configured.serve
  const page = await openPage(serve)
  await signIn(page, serve, configured.password)
  const cookie = await cookieOf(page)
  const row = await domainRow(page, 'www.example.com')
  await expectText(row, '错误')
  // The row names the cause (the HTTPS check after the deployment), not only the task's short message.
  const reason = row.getByTestId('domain-reason')
  await expectText(reason, '部署后 HTTPS 校验失败')
  const listed = await (await fetch(serve.url('/api/v1/domains?limit=5&q=www.example.com'), { headers: { Cookie: cookie } })).json()
  const www = listed.items.find((d) => d.name === 'www.example.com')
  expect(www && www.last_task?.message === '证书申请或部署失败' && www.last_task?.detail?.startsWith('部署后 HTTPS 校验失败：'),
    `paged row facts: ${JSON.stringify(www)}`)
  expect((await reason.locator('[title]').first().getAttribute('title')) === www.last_task.detail, 'the whole cause on hover')
  // Auto-renewing and issued: the planned renewal is shown, as the API plans it.
  expect(www.next_renewal_at, 'a planned renewal')
  const day = new Intl.DateTimeFormat('zh-CN', { dateStyle: 'medium', timeZone: 'Asia/Shanghai' }).format(new Date(www.next_renewal_at))
  await expectText(row.getByTestId('next-renewal'), `下次续期 ${day}`)
  await expectText(row.getByTestId('domain-renewal'), '上次失败')
  await shot(page, 'domain-reason-1440x900')

  // Two domains expiring in different weeks; the bar of the first week lists just its own.
  const ids = {}
  for (const name of ['week-a.timeline.example.net', 'week-b.timeline.example.net']) {
    const res = await fetch(serve.url('/api/v1/domains'), { method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: JSON.stringify({ name, certificate_type: 'single' }) })
    expect(res.status === 201, `create ${name}: ${res.status}`)
    ids[name] = (await res.json()).id
  }
  const startOfDay = Math.floor(Date.now() / 86400000) * 86400000
  const inWeek = (w) => new Date(startOfDay + (w - 1) * 7 * 86400000 + 3 * 86400000)
  const sqlTime = (d) => d.toISOString().replace('T', ' ').slice(0, 19)
  execFileSync('sqlite3', [path.join(serve.base, 'Kelpo', 'data', 'kelpo.db'),
    `UPDATE domains SET status='valid', expires_at='${sqlTime(inWeek(4))}' WHERE id='${ids['week-a.timeline.example.net']}';
     UPDATE domains SET status='valid', expires_at='${sqlTime(inWeek(9))}' WHERE id='${ids['week-b.timeline.example.net']}';`])
  await page.getByRole('button', { name: '刷新' }).click()
  await page.getByRole('tab', { name: '概览' }).click()
  const bar = page.getByTestId('expiry-timeline').getByRole('button', { name: /^第 4 周：有效 \d+，即将过期 \d+，已过期 \d+，失败 \d+$/ })
  await bar.waitFor()
  await shot(page, 'expiry-timeline-1440x900')
  expect(/有效 [1-9]/.test(await bar.getAttribute('aria-label')), 'week 4 counts the valid domain')
  // By keyboard: the bar is a button in the tab order.
  await bar.focus()
  await page.keyboard.press('Enter')
  const table = page.getByTestId('domain-table')
  await expectText(page.getByTestId('expiry-range'), '第 4 周')
  await table.locator('tr[data-domain="week-a.timeline.example.net"]').waitFor()
  await page.getByTestId('domain-filter').fill('timeline.example.net')
  await domainRowCount(page, 1)
  expect(await table.locator('tr[data-domain="week-b.timeline.example.net"]').count() === 0, 'week 9 is filtered out')
  await shot(page, 'timeline-filtered-1440x900')
  // Clearing the range shows both again.
  await page.getByTestId('expiry-range').click()
  await domainRowCount(page, 2)
})

// --- axe-core on every screen ---

const AXE_SOURCE = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8')

/** Runs axe-core on the page as it is now; any serious or critical violation fails the flow. */
async function axeClean(page, screen) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE)
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] })
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}) at ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`)
  })
  expect(found.length === 0, `axe-core on ${screen}: ${found.join('; ')}`)
  axeScreens.push(screen)
}
const axeScreens = []

/** Opens a dialog with `button`, checks it, and closes it with Escape. */
async function axeDialog(page, button, title, within = page) {
  await within.getByRole('button', { name: button, exact: true }).first().click()
  await dialog(page, title)
  await axeClean(page, `dialog ${title}`)
  await page.keyboard.press('Escape')
  await page.getByRole('dialog', { name: title }).waitFor({ state: 'detached' })
}

test('axe-core: the setup wizard steps, sign-in, reset screens, every dashboard tab and dialog, the access screen', async () => {
  const fresh = await Serve.start(path.join(work, 'axe-fresh'), peers.env)
  try {
    const page = await openPage(fresh)
    await page.goto(fresh.page('/'))
    await page.getByRole('heading', { name: '基础配置' }).waitFor()
    await axeClean(page, 'setup: 基础配置')
    await page.getByLabel('超级管理员用户名').fill('keeper')
    await page.getByLabel('绑定邮箱').fill('keeper@example.com')
    await page.getByLabel('管理员密码').fill('Keeper-pw1')
    await page.getByLabel('确认密码').fill('Keeper-pw1')
    await page.getByTestId('admin-email').filter({ hasText: 'keeper@example.com' }).waitFor()
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: '服务访问配置' }).waitFor()
    await axeClean(page, 'setup: 服务访问配置')
    await page.getByLabel('管理域名').fill('kelpo.example.com')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: '服务与通知' }).waitFor()
    await page.getByLabel('SMTP 邮件通知').check()
    await axeClean(page, 'setup: 服务与通知 (SMTP on)')
    await page.getByLabel('SMTP 邮件通知').uncheck()
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: 'DNS 验证' }).waitFor()
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('alert').waitFor()
    await axeClean(page, 'setup: DNS 验证 (with its error)')
    await verifySetupDNS(page)
    await axeClean(page, 'setup: DNS 验证 (verified)')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('heading', { name: '证书目录与剩余设置' }).waitFor()
    await axeClean(page, 'setup: 证书目录与剩余设置')
  } finally {
    await fresh.stop()
  }

  const serve = configured.serve
  const page = await openPage(serve)
  await page.goto(serve.page('/login'))
  await page.getByRole('button', { name: '登录' }).click()
  await page.getByRole('alert').waitFor()
  await axeClean(page, 'login (with its error)')
  await page.goto(serve.page('/password-reset'))
  await page.getByLabel('用户名或绑定邮箱').fill(ADMIN.email)
  await page.getByLabel('用户名或绑定邮箱').press('Enter')
  await expectText(page.getByTestId('reset-resolution'), '超级管理员密码重置')
  await axeClean(page, 'password-reset lookup with its answer')
  await page.getByRole('button', { name: '前往超级管理员重置入口' }).click()
  await page.waitForURL('**/reset')
  await page.getByRole('alert').or(page.getByLabel('一次性校验码')).first().waitFor()
  await axeClean(page, 'super-administrator reset')

  await signIn(page, serve, configured.password)
  await axeClean(page, 'dashboard: 概览 with the expiry timeline')
  for (const tab of [/域名/, /服务器/, /SSH 私钥/, '用户']) {
    await page.getByRole('tab', { name: tab }).click()
    await page.waitForLoadState('networkidle')
    await axeClean(page, `dashboard tab ${tab}`)
  }
  await axeDialog(page, '添加用户', '添加用户')
  await axeDialog(page, '添加域名', '添加域名')
  await axeDialog(page, '添加服务器', '添加服务器')
  await axeDialog(page, '添加 SSH 私钥', '添加 SSH 私钥')
  await axeDialog(page, '系统设置', '系统设置')
  await axeDialog(page, '修改密码', '修改密码')
  const row = await domainRow(page, 'www.example.com')
  await axeClean(page, 'domain tab, filtered, with a failed row')
  await row.getByRole('button', { name: '导入' }).click()
  const imp = page.getByRole('dialog').first()
  await imp.waitFor()
  await axeClean(page, 'dialog import')
  await page.keyboard.press('Escape')
  await imp.waitFor({ state: 'detached' })
  await row.getByRole('button', { name: '编辑' }).click()
  await page.getByRole('dialog').first().waitFor()
  await axeClean(page, 'dialog edit domain')
  await page.keyboard.press('Escape')
  await row.getByRole('button', { name: '删除' }).click()
  await dialog(page, '请确认')
  await axeClean(page, 'dialog confirm')
  await page.keyboard.press('Escape')
  await page.getByRole('tab', { name: '概览' }).click()
  await page.getByRole('button', { name: '查看详情' }).first().click()
  await page.getByRole('dialog').first().waitFor()
  await page.getByText(/第\s*1 次尝试/).first().waitFor()
  await axeClean(page, 'dialog task detail')
  await page.keyboard.press('Escape')

  // The access screen of an ordinary user.
  const user = await ordinaryUserPage(serve, page, { username: 'reader', email: 'reader@example.com', password: 'Reader-pw1' }, 'reader')
  await user.getByRole('heading', { name: '当前账号没有管理权限' }).waitFor()
  await axeClean(user, 'access screen')
  console.log(`axe-core clean on ${axeScreens.length} screens: ${axeScreens.join(', ')}`)
})

// --- bulk actions and CSV import of domains ---

/** Calls the API as the page's signed-in user. */
async function apiCall(serve, page, method, route, body) {
  const res = await fetch(serve.url(route), {
    method,
    headers: { 'Content-Type': 'application/json', Cookie: await cookieOf(page) },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return { status: res.status, body: await res.json().catch(() => null) }
}

/** Every domain by name, through the whole (unpaged) list. */
async function domainsByName(serve, page) {
  const { status, body } = await apiCall(serve, page, 'GET', '/api/v1/domains')
  expect(status === 200, `domain list: ${status}`)
  return Object.fromEntries(body.items.map((d) => [d.name, d]))
}

/** A fresh configured server, signed in; stopped by the caller. */
async function bulkServer(name) {
  const serve = await Serve.start(configuredBase(name))
  const page = await openPage(serve)
  await signIn(page, serve)
  return { serve, page }
}

/** The bulk results dialog once its job has finished; `summary` is its progress line. */
async function finishedBulk(page, title, summary, timeout = 30000) {
  const r = await dialog(page, title)
  await expectText(r.getByTestId('bulk-progress'), summary, { timeout })
  return r
}

test('bulk: 40 domains chosen by keyboard and by Shift-click get auto-renew turned off in one job', async () => {
  const { serve, page } = await bulkServer('bulk-renew')
  try {
    const names = Array.from({ length: 45 }, (_, i) => `b${String(i).padStart(2, '0')}.bulk.example.net`)
    for (const name of names) {
      const { status } = await apiCall(serve, page, 'POST', '/api/v1/domains', { name, certificate_type: 'single' })
      expect(status === 201, `create ${name}: ${status}`)
    }
    await page.getByRole('button', { name: '刷新' }).click()
    await page.getByRole('tab', { name: /域名/ }).click()
    await page.getByTestId('domain-filter').fill('bulk.example.net')
    await domainRowCount(page, 45)
    const box = (i) => page.getByRole('checkbox', { name: `选择 ${names[i]}`, exact: true })
    const bar = page.getByTestId('bulk-bar')

    // Keyboard alone: Space on one row, Shift+Space on another selects the range.
    await box(0).focus()
    await page.keyboard.press('Space')
    expect(await box(0).isChecked(), 'Space selects the row')
    expect(await box(0).evaluate((e) => e.matches(':focus-visible') && getComputedStyle(e).outlineStyle !== 'none'), 'the focused box shows its focus')
    await box(39).focus()
    await page.keyboard.press('Shift+Space')
    await expectText(bar, '已选择 40 个域名')
    expect(await box(39).isChecked() && !(await box(40).isChecked()), 'the range ends at the row pressed')
    await shots(page, 'bulk-selected')
    await axeClean(page, 'domain list with its bulk action bar')

    // Every filtered row, then back to none.
    await bar.getByTestId('bulk-select-all').click()
    await expectText(bar, '已选择 45 个域名（全部筛选结果）')
    await bar.getByRole('button', { name: '清除选择' }).click()
    await bar.waitFor({ state: 'detached' })

    // Mouse: a click, then Shift-click.
    await box(0).click()
    await box(39).click({ modifiers: ['Shift'] })
    await expectText(bar, '已选择 40 个域名')
    await bar.getByRole('button', { name: '关闭自动续期' }).click()
    const c = await dialog(page, '请确认')
    await c.getByText('确定对 40 个域名执行“关闭自动续期”吗？').waitFor()
    await c.getByRole('button', { name: '确定' }).click()
    const r = await finishedBulk(page, '批量操作 · 关闭自动续期', '共 40 个域名：成功 40 个，失败 0 个，已全部完成。')
    expect((await r.getByTestId('bulk-failures').count()) === 0, 'no failures listed')
    await shots(page, 'bulk-auto-renew-done')
    await axeClean(page, 'dialog 批量操作 with its results')
    await r.locator('.modal-foot').getByRole('button', { name: '关闭' }).click()

    const stored = await domainsByName(serve, page)
    names.forEach((n, i) => expect(stored[n].auto_renew === i >= 40, `${n} auto-renew ${stored[n].auto_renew}`))
    await expectText(page.getByTestId('domain-table').locator(`tr[data-domain="${names[0]}"]`), '关闭')
    await expectText(page.getByTestId('domain-table').locator(`tr[data-domain="${names[44]}"]`), '开启')
    expect(page.consoleErrors.length === 0, `no page errors: ${page.consoleErrors}`)
  } finally {
    await serve.stop()
  }
})

/**
 * A TLS endpoint standing in for the public names of `names`: it presents the
 * certificate the server under test keeps for a name (its newest saved
 * version), so the HTTPS check after an issue sees the new certificate.
 * Other names get no certificate and fail as an unreachable site does.
 */
async function startPublicSites(certRoot, names) {
  const newest = (name) => {
    let best = null
    const walk = (dir) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name)
        if (e.isDirectory()) walk(p)
        else if (e.name === 'fullchain.pem' && p.includes(`${path.sep}${name}${path.sep}`)) {
          const mtime = fs.statSync(p).mtimeMs
          if (!best || mtime > best.mtime) best = { dir: path.dirname(p), mtime }
        }
      }
    }
    if (fs.existsSync(certRoot)) walk(certRoot)
    return best?.dir
  }
  const server = tls.createServer({
    SNICallback: (servername, cb) => {
      const dir = names.has(servername) ? newest(servername) : null
      if (!dir) return cb(new Error(`no site for ${servername}`))
      cb(null, tls.createSecureContext({ cert: fs.readFileSync(path.join(dir, 'fullchain.pem')), key: fs.readFileSync(path.join(dir, 'key.pem')) }))
    },
  }, (socket) => socket.end())
  server.on('tlsClientError', () => {})
  const port = await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))
  return { address: `127.0.0.1:${port}`, stop: () => new Promise((r) => server.close(r)) }
}

test('bulk: issue three domains, one refused for its DNS provider is reported, fixed and retried', async () => {
  if (!configured.dnsVerified) throw new CannotRun('needs the DNS credential saved by the settings test')
  const names = ['bulk-a.example.com', 'bulk-b.example.com', 'bulk-refused.example.com']
  const sites = await startPublicSites(path.join(configured.base, 'Kelpo', 'ssl'), new Set(names))
  // The running server restarts with its HTTPS checks sent to the sites above.
  await configured.serve.stop()
  configured.serve = await Serve.start(configured.base, { ...peers.env, KELPO_HTTPS_CHECK_ADDRESS: sites.address })
  const serve = configured.serve
  try {
    const page = await openPage(serve)
    await signIn(page, serve, configured.password)
    for (const name of names) {
      // Not the installation's verified provider: the certificate service refuses it.
      const dns_provider = name.startsWith('bulk-refused') ? 'aliyun' : 'cloudflare'
      const { status } = await apiCall(serve, page, 'POST', '/api/v1/domains', { name, certificate_type: 'single', dns_provider })
      expect(status === 201, `create ${name}: ${status}`)
    }
    await page.getByRole('button', { name: '刷新' }).click()
    await page.getByRole('tab', { name: /域名/ }).click()
    await page.getByTestId('domain-filter').fill('bulk-')
    await domainRowCount(page, 3)
    await page.getByRole('checkbox', { name: '选择本页已显示的域名' }).check()
    const bar = page.getByTestId('bulk-bar')
    await expectText(bar, '已选择 3 个域名')
    await bar.getByRole('button', { name: '申请证书' }).click()
    const c = await dialog(page, '请确认')
    await c.getByText('确定对 3 个域名执行“申请证书”吗？').waitFor()
    await c.getByRole('button', { name: '确定' }).click()
    const r = await finishedBulk(page, '批量操作 · 申请证书', '共 3 个域名：成功 2 个，失败 1 个，已全部完成。', 180000)
    const failures = r.getByTestId('bulk-failures')
    await expectText(failures.locator('li[data-domain="bulk-refused.example.com"]'), '证书申请或部署失败')
    expect((await failures.locator('li').count()) === 1, 'one failure listed')
    await shots(page, 'bulk-issue-one-failed')
    await axeClean(page, 'dialog 批量操作 with a failure and its retry')
    let stored = await domainsByName(serve, page)
    expect(stored['bulk-a.example.com'].status === 'valid' && stored['bulk-b.example.com'].status === 'valid', `issued: ${stored['bulk-a.example.com'].status} ${stored['bulk-b.example.com'].status}`)
    expect(stored['bulk-refused.example.com'].status !== 'valid', 'the refused domain has no certificate')

    // The cause is fixed; the retry runs the failed domain only.
    const refused = stored['bulk-refused.example.com']
    const fixed = await apiCall(serve, page, 'PUT', `/api/v1/domains/${refused.id}`, { name: refused.name, certificate_type: 'single', dns_provider: 'cloudflare' })
    expect(fixed.status === 200, `fix the provider: ${fixed.status}`)
    await r.getByRole('button', { name: '重试失败的 1 个域名' }).click()
    await finishedBulk(page, '批量操作 · 申请证书', '共 1 个域名：成功 1 个，失败 0 个，已全部完成。', 180000)
    stored = await domainsByName(serve, page)
    expect(stored['bulk-refused.example.com'].status === 'valid', `retried: ${stored['bulk-refused.example.com'].status}`)
    // One issue task per domain and run, as the single action records them.
    const tasks = await apiCall(serve, page, 'GET', `/api/v1/tasks?limit=200&domain_id=${refused.id}`)
    expect(tasks.body.items.filter((t) => t.task_type === 'certificate_issue').map((t) => t.status).sort().join() === 'failed,success', `tasks: ${JSON.stringify(tasks.body.items.map((t) => t.status))}`)
    expect(page.consoleErrors.length === 0, `no page errors: ${page.consoleErrors}`)
  } finally {
    await configured.serve.stop()
    configured.serve = await Serve.start(configured.base, peers.env)
    await sites.stop()
  }
})

test('CSV import: the template downloads, a file with two bad rows is previewed with their errors, the rest is saved', async () => {
  const { serve, page } = await bulkServer('csv-import')
  try {
    // A deployment server to link, stored directly as the repository keeps it.
    const now = new Date().toISOString().replace('T', ' ').slice(0, 19)
    execFileSync('sqlite3', [path.join(serve.base, 'Kelpo', 'data', 'kelpo.db'),
      `INSERT INTO servers (id, name, address, port, username, private_key_ref, host_key_fingerprint, certificate_path, private_key_path, certificate_chain_path, web_server, validation_command_json, reload_command_json, created_at, updated_at) VALUES ('${crypto.randomUUID()}', 'web-csv', '192.0.2.10', 22, 'deploy', 'secret://ssh/web-csv', 'SHA256:x', '/etc/ssl/{domain}.crt', '/etc/ssl/{domain}.key', '', 'nginx', '["nginx","-t"]', '["nginx","-s","reload"]', '${now}', '${now}');`])
    expect((await apiCall(serve, page, 'POST', '/api/v1/domains', { name: 'taken.csv.example.net', certificate_type: 'single' })).status === 201, 'existing domain')
    await page.getByRole('button', { name: '刷新' }).click()
    await page.getByRole('tab', { name: /域名/ }).click()
    await page.getByTestId('import-csv').click()
    const d = await dialog(page, '从 CSV 导入域名')

    const [download] = await Promise.all([page.waitForEvent('download'), d.getByTestId('import-template').click()])
    const template = fs.readFileSync(await download.path(), 'utf8')
    expect(template.startsWith('\uFEFFname,certificate_type,sans,acme_environment,dns_provider,servers\r\n'), `template: ${JSON.stringify(template)}`)

    const csv = [
      'name,certificate_type,sans,acme_environment,dns_provider,servers',
      'one.csv.example.net,single,,staging,cloudflare,web-csv',
      '"shop.csv.example.net",san,"www.shop.csv.example.net;api.shop.csv.example.net",production,cloudflare,',
      'lost.csv.example.net,single,,,,web-missing',
      'taken.csv.example.net,single,,,,',
      'three.csv.example.net,single,,,,',
    ].join('\r\n') + '\r\n'
    await d.getByTestId('import-file').setInputFiles({ name: 'domains.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) })
    const preview = d.getByTestId('import-preview')
    await expectText(d.getByTestId('import-summary'), '共 5 行：有效 3 行，错误 2 行。导入时只保存有效行')
    await expectText(preview.locator('tr[data-line="4"]'), '服务器不存在：web-missing')
    await expectText(preview.locator('tr[data-line="5"]'), '域名已经存在')
    await expectText(preview.locator('tr[data-line="2"]'), '可以导入')
    await shots(page, 'csv-import-preview')
    await axeClean(page, 'dialog CSV import with its preview')
    expect(Object.keys(await domainsByName(serve, page)).length === 1, 'the preview saved nothing')

    await d.getByRole('button', { name: '导入 3 个有效行' }).click()
    await expectText(page.getByTestId('banner'), '已导入 3 个域名，跳过 2 个有错误的行')
    const stored = await domainsByName(serve, page)
    expect(Object.keys(stored).sort().join() === ['one', 'shop', 'taken', 'three'].map((n) => `${n}.csv.example.net`).join(), `stored: ${Object.keys(stored)}`)
    expect(stored['shop.csv.example.net'].acme_environment === 'production' && stored['shop.csv.example.net'].sans.length >= 2, `SAN row: ${JSON.stringify(stored['shop.csv.example.net'])}`)
    const linked = await apiCall(serve, page, 'GET', `/api/v1/domains/${stored['one.csv.example.net'].id}/servers`)
    expect(linked.body.items.map((s) => s.name).join() === 'web-csv', `linked: ${JSON.stringify(linked.body)}`)
    await page.getByTestId('domain-table').locator('tr[data-domain="three.csv.example.net"]').waitFor()
    expect(page.consoleErrors.length === 0, `no page errors: ${page.consoleErrors}`)
  } finally {
    await serve.stop()
  }
})

/** A flow that could not run (a route not wired, an earlier flow's result missing): it fails the run. */
class CannotRun extends Error {}

// --- run ---

let failed = 0
for (const t of tests) {
  const started = Date.now()
  lastPage = null
  try {
    await t.fn()
    console.log(`ok: ${t.name} (${Date.now() - started} ms)`)
  } catch (e) {
    failed++
    if (e instanceof CannotRun) {
      console.log(`FAIL: ${t.name}: could not run: ${e.message}`)
      continue
    }
    console.log(`FAIL: ${t.name}: ${e.stack ?? e}`)
    if (lastPage) await lastPage.screenshot({ path: path.join(outDir, `failed-${tests.indexOf(t) + 1}.png`) }).catch(() => {})
  } finally {
    for (const c of contexts.splice(0)) await c.close().catch(() => {})
  }
}
if (configured.serve) await configured.serve.stop()
await browser.close()
await peers.stop()
fs.rmSync(work, { recursive: true, force: true })
console.log(`${tests.length - failed} passed, ${failed} failed; screenshots in ${outDir}`)
process.exit(failed ? 1 : 0)
