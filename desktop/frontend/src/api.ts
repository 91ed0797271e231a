// Every call of the core service's JSON API, with its request and answer
// types. Authenticated calls go through `call`, which applies the 401 rule
// and turns failed answers into Chinese messages.

import type { DomainFacts } from './domain_facts'
import { encodeMultipart } from './multipart'

export type Role = 'super_admin' | 'admin' | 'user'

export interface ServiceStatus {
  service: string
  version: string
  config_version: number
  setup_ready: boolean
  https_mode?: string
  database_driver?: string
  reset_url?: string
}

export interface SetupStatus {
  initialized: boolean
  phase: string
  blockers: string[]
  web_enabled?: boolean
  server_port?: number
  reset_url?: string
  https_mode?: string
  web_hostname?: string
  web_public_ip?: string
  certificate_root?: string
  dns_provider?: string
  dns_verification_state?: string
  dns_test_available?: boolean
  propagation_timeout_secs?: number
  propagation_polling_interval_secs?: number
}

export interface SessionInfo {
  authenticated: boolean
  account?: string
  email?: string
  role?: string
  is_admin?: boolean
  next_step?: string
  required_steps?: string[]
  expires_at?: string
}

export interface Domain {
  id: string
  name: string
  certificate_type: string
  sans: string[]
  auto_renew: boolean
  acme_environment: string
  dns_provider?: string
  key_type?: string
  acme_profile?: string
  status: string
  expires_at?: string
  created_at: string
  updated_at: string
}

export interface DomainRequest {
  name: string
  certificate_type: string
  sans: string[]
  auto_renew: boolean
  acme_environment: string
  dns_provider: string
  key_type?: string
  acme_profile?: string
}

export interface Server {
  id: string
  name: string
  address: string
  port: number
  username: string
  private_key_ref: string
  host_key_fingerprint: string
  certificate_path: string
  private_key_path: string
  certificate_chain_path: string
  web_server: string
  validation_command?: string[]
  reload_command?: string[]
  created_at: string
  updated_at: string
}

export type ServerRequest = Omit<Server, 'id' | 'created_at' | 'updated_at'>

export interface SSHKey {
  id: string
  name: string
  reference: string
  algorithm: string
  fingerprint: string
  updated_at: string
}

export interface SSHKeyRequest {
  name: string
  private_key: string
  passphrase: string
}

export interface SavedResource {
  domain: string
  certificate_type?: string
  version?: string
  saved_at: string
  sans?: string[]
  serial_number?: string
  fingerprint_sha256?: string
  chain_length?: number
  directory: string
  certificate_path: string
  fullchain_path: string
  private_key_path: string
  not_before: string
  not_after: string
}

export interface IssueResult {
  domain_id: string
  domains: string[]
  saved: SavedResource
}

export interface CertificateItem {
  domain: Domain
  certificate: IssueResult | null
  certificate_error?: string
}

export interface DeploymentResult {
  server_id?: string
  server_name?: string
  status: string
  message: string
}

export interface DeploymentReport {
  total: number
  success: number
  failed: number
  status: string
  results?: DeploymentResult[]
}

export interface Task {
  id: string
  domain_id: string
  task_type: string
  status: string
  stage: string
  message: string
  /** The whole cause of a failure, when kept. */
  detail?: string
  operator_id?: string
  certificate_version_id?: string
  idempotency_key?: string
  started_at?: string
  finished_at?: string
  created_at: string
  updated_at: string
}

export interface TaskAttempt {
  id: string
  task_id: string
  attempt_number: number
  stage: string
  status: string
  message: string
  started_at?: string
  finished_at?: string
  created_at: string
}

export interface AuditLog {
  action: string
  resource_type: string
  resource_id: string
  status: string
  message: string
  created_at: string
}

export interface IssueAnswer {
  task?: Task
  certificate?: IssueResult
  deployment?: DeploymentReport
  task_status?: string
  finished_at?: string
  error?: string
}

export interface RenewalReport {
  checked?: number
  near_expiry?: number
  selected?: number
  urgent?: number
  succeeded?: number
  failed?: number
  errors?: string[]
}

export interface CredentialField {
  name: string
  label: string
  secret: boolean
  required: boolean
  placeholder?: string
}

export interface DNSProvider {
  id: string
  name: string
  available: boolean
  credential_fields: CredentialField[]
  description: string
}

export interface DNSTestRequest {
  provider: string
  test_domain: string
  credentials: Record<string, string>
}

export interface DNSStage {
  name: string
  status: string
  message: string
}

export interface DNSTestReport {
  record_name?: string
  stages?: DNSStage[] | null
}

export interface DNSTestAnswer {
  verified: boolean
  credential_ref: string
  verification_token: string
  expires_at: string
  test_report?: DNSTestReport
  message: string
}

export interface SettingsView {
  server: { host: string; port: number; https_mode: string }
  web: { enabled: boolean; hostname: string; public_ip: string }
  paths: { certificate: string }
  acme: {
    ca: string
    environment: string
    account_email: string
    renewal_check_interval_days: number
    renewal_near_expiry_days: number
    renewal_threshold_days: number
    renewal_urgent_threshold_days: number
    renewal_max_retries: number
    renewal_retry_interval_mins: number
    propagation_timeout_secs: number
    propagation_polling_interval_secs: number
    ari_enabled: boolean
    renewal_parallelism: number
  }
  dns: { provider: string; verification_state: string; credential_configured: boolean }
  notification: {
    http_enabled: boolean
    smtp_enabled: boolean
    smtp_host: string
    smtp_port: number
    smtp_username: string
    smtp_mode: string
    smtp_allow_plaintext_auth: boolean
    smtp_credential_configured: boolean
    provider: string
    endpoint: string
    http_path: string
    http_login_path: string
    http_auth_mode: string
    http_credential_configured: boolean
    event_mode: string
    include_deployment_details: boolean
    include_certificate_serial: boolean
    include_management_url: boolean
    sender_name: string
    sender_email: string
    recipients: string[]
    timeout_secs: number
    retry_count: number
    retry_intervals_secs: number[]
  }
  metrics: { token_configured: boolean }
}

// A partial patch: absent sections and keys stay as they are.
export interface SettingsRequest {
  server?: Partial<SettingsView['server']>
  web?: Partial<SettingsView['web']>
  paths?: Partial<SettingsView['paths']>
  acme?: Partial<SettingsView['acme']>
  dns?: { provider?: string; credential_ref?: string; verification_token?: string; test_domain?: string }
  notification?: Partial<Omit<SettingsView['notification'], 'smtp_credential_configured' | 'http_credential_configured'>> & {
    smtp_password?: string
    http_credentials?: Record<string, string>
  }
  /** `token` "" removes the /metrics token. */
  metrics?: { token?: string }
}

export interface SettingsAnswer {
  settings: SettingsView
  restart_required: boolean
  message: string
}

export interface User {
  id: string
  username: string
  email: string
  role: string
  status: string
  created_at: string
  updated_at: string
}

export interface UserRequest {
  username: string
  email: string
  password: string
  role: string
  status: string
}

export interface PasswordChangeRequest {
  current_password: string
  new_password: string
  confirm_password: string
}

export interface PasswordResetResolution {
  account_type: string
  account_label: string
  title: string
  description: string
  action: string
  reset_path?: string
}

export interface SetupRequest {
  admin_username: string
  admin_email: string
  admin_password: string
  server_port: number
  email_http_enabled: boolean
  email_smtp_enabled: boolean
  email_smtp_host: string
  email_smtp_port: number
  email_smtp_username: string
  email_smtp_password: string
  email_smtp_mode: string
  email_smtp_allow_plaintext_auth: boolean
  email_provider: string
  email_endpoint: string
  email_http_path: string
  email_http_login_path: string
  email_http_auth_mode: string
  email_http_credentials?: Record<string, string>
  email_http_headers?: Record<string, string>
  email_event_mode: string
  email_include_deployment_details: boolean
  email_include_certificate_serial: boolean
  email_include_management_url: boolean
  email_sender_name: string
  email_sender_email: string
  recipients: string[]
  email_timeout_secs: number
  email_retry_count: number
  email_retry_intervals_secs: number[]
  dns_provider: string
  dns_credential_ref: string
  dns_verification_token: string
  dns_test_domain: string
  propagation_timeout_secs: number
  propagation_polling_interval_secs: number
  certificate_root: string
  web_hostname: string
  web_public_ip: string
  web_enabled: boolean
  https_mode: string
}

export interface SetupAnswer {
  initialized: boolean
  message: string
}

interface Items<T> {
  items: T[] | null
}

/** A domain of the list, with the names of its linked servers when asked for. */
export interface DomainRow extends Domain, DomainFacts {
  servers?: string[]
}

export type DomainSort = 'name' | 'expires_at'

export interface DomainPageQuery {
  limit: number
  cursor?: string
  q?: string
  status?: string
  sort: DomainSort
  order: 'asc' | 'desc'
  /** An expiry range, from inclusive to exclusive (RFC 3339). */
  expires_from?: string
  expires_to?: string
}

/** One page of the domain list, filtered and ordered by the server. */
export interface DomainPage {
  items: DomainRow[]
  total: number
  next_cursor: string | null
}

function pageQuery(q: DomainPageQuery): string {
  const p = new URLSearchParams({ limit: String(q.limit), sort: q.sort, order: q.order, include: 'servers' })
  if (q.cursor) p.set('cursor', q.cursor)
  if (q.q) p.set('q', q.q)
  if (q.status) p.set('status', q.status)
  if (q.expires_from) p.set('expires_from', q.expires_from)
  if (q.expires_to) p.set('expires_to', q.expires_to)
  return p.toString()
}

/** A failed call: `message` is what the operator sees; `body` the answer's JSON, if any. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly body: Record<string, unknown> | null,
  ) {
    super(message)
  }
}

export const SESSION_EXPIRED = '登录会话已过期，请重新登录'

/** The message of a failed answer: the API's own text first, then the status rule, then the action's fallback. */
export function failureMessage(status: number, body: Record<string, unknown> | null, fallback: string): string {
  const text = body && typeof body.error === 'string' ? body.error.trim() : ''
  if (text) return text
  if (status === 403) return '当前账号没有管理权限'
  if (status === 409) return '当前服务状态不允许执行此操作'
  if (status >= 500) return '核心服务暂时不可用，请稍后重试'
  return fallback
}

/** Where a 401 sends the browser; replaced by the screens' router at start. */
let onUnauthorized: () => void = () => window.location.assign('/login')
export function setUnauthorizedHandler(fn: () => void): void {
  onUnauthorized = fn
}

async function readJSON(res: Response): Promise<Record<string, unknown> | null> {
  const text = await res.text()
  if (!text) return null
  try {
    const value: unknown = JSON.parse(text)
    return value && typeof value === 'object' ? (value as Record<string, unknown>) : null
  } catch {
    return null
  }
}

interface CallOptions {
  method?: string
  body?: unknown
  headers?: Record<string, string>
  fallback?: string
  /** Keep the 401 answer for the caller instead of leaving the page (sign-in, session query). */
  allow401?: boolean
}

/** True inside the desktop window, whose pages come from its own scheme. */
const IN_WINDOW = window.location.protocol === 'kelpo:'

export async function send<T>(path: string, opts: CallOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json', ...(opts.headers ?? {}) }
  let body: BodyInit | undefined
  if (opts.body instanceof FormData && IN_WINDOW) {
    const encoded = await encodeMultipart(opts.body)
    body = encoded.body
    headers['Content-Type'] = encoded.contentType
  } else if (opts.body instanceof FormData) {
    body = opts.body
  } else if (opts.body instanceof Blob) {
    // Text uploads (CSV) go as they are, with their own type.
    body = opts.body
    headers['Content-Type'] = opts.body.type
  } else if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(opts.body)
  }
  let res: Response
  try {
    res = await fetch(path, { method: opts.method ?? 'GET', headers, body, credentials: 'same-origin', cache: 'no-store' })
  } catch {
    throw new ApiError('无法连接核心服务，请稍后重试', 0, null)
  }
  const json = await readJSON(res)
  if (res.status === 401 && !opts.allow401) {
    onUnauthorized()
    throw new ApiError(SESSION_EXPIRED, 401, json)
  }
  if (!res.ok) throw new ApiError(failureMessage(res.status, json, opts.fallback ?? '操作失败，请稍后重试'), res.status, json)
  return json as T
}

async function list<T>(path: string, fallback: string): Promise<T[]> {
  const answer = await send<Items<T>>(path, { fallback })
  return answer?.items ?? []
}

// The idempotency key of one issue request. The task records it, so the page
// finds its own task without comparing its clock with the server's.
export function issueKey(domainID: string): string {
  return `issue-${domainID}-${newUUID()}`
}

function newUUID(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  return randomHex(12)
}

export function randomHex(digits: number): string {
  const bytes = new Uint8Array(Math.ceil(digits / 2))
  crypto.getRandomValues(bytes)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, digits)
}

const enc = encodeURIComponent

export const api = {
  // Service and setup
  status: () => send<ServiceStatus>('/api/v1/status', { fallback: '读取服务状态失败' }),
  setupStatus: () => send<SetupStatus>('/api/v1/setup/status', { fallback: '无法连接核心服务，请先启动 kelpo serve', allow401: true }),
  setupDNSProviders: () => list<DNSProvider>('/api/v1/setup/dns/providers', '读取 DNS 服务商失败'),
  setupDNSTest: (req: DNSTestRequest) =>
    send<DNSTestAnswer>('/api/v1/setup/dns/test', { method: 'POST', body: req, fallback: 'DNS API 在线测试失败' }),
  applySetup: (req: SetupRequest) =>
    send<SetupAnswer>('/api/v1/setup', { method: 'POST', body: req, fallback: '初始化配置保存失败' }),

  // Sign-in
  session: () => send<SessionInfo>('/api/v1/auth/session', { allow401: true, fallback: '读取登录状态失败' }),
  login: (identifier: string, password: string, remember: boolean) =>
    send<SessionInfo>('/api/v1/auth/login', {
      method: 'POST',
      body: { identifier, password, remember },
      allow401: true,
      fallback: '登录失败，请稍后重试',
    }),
  logout: () => send<{ message: string }>('/api/v1/auth/logout', { method: 'POST', allow401: true, fallback: '退出登录失败' }),
  changePassword: (req: PasswordChangeRequest) =>
    send<{ message: string }>('/api/v1/auth/password', { method: 'POST', body: req, fallback: '修改密码失败' }),
  resolveReset: (identifier: string) =>
    send<PasswordResetResolution>('/api/v1/password-reset/resolve', {
      method: 'POST',
      body: { identifier },
      allow401: true,
      fallback: '无法识别账户，请稍后重试',
    }),

  // Domains and tasks
  domains: () => list<Domain>('/api/v1/domains', '读取域名列表失败'),
  /** Every domain with its servers' names, in one request however many there are. */
  domainsWithServers: () => list<DomainRow>('/api/v1/domains?include=servers', '读取域名列表失败'),
  domainPage: (q: DomainPageQuery) => send<DomainPage>(`/api/v1/domains?${pageQuery(q)}`, { fallback: '读取域名列表失败' }),
  createDomain: (req: DomainRequest) => send<Domain>('/api/v1/domains', { method: 'POST', body: req, fallback: '保存域名失败' }),
  updateDomain: (id: string, req: DomainRequest) =>
    send<Domain>(`/api/v1/domains/${enc(id)}`, { method: 'PUT', body: req, fallback: '保存域名失败' }),
  deleteDomain: (id: string) => send<void>(`/api/v1/domains/${enc(id)}`, { method: 'DELETE', fallback: '删除域名失败' }),
  issueDomain: (id: string, key = issueKey(id)) =>
    send<IssueAnswer>(`/api/v1/domains/${enc(id)}/issue`, {
      method: 'POST',
      headers: { 'Idempotency-Key': key },
      fallback: '域名操作失败',
    }),
  validateDomain: (id: string) =>
    send<unknown>(`/api/v1/domains/${enc(id)}/certificate/validate`, { method: 'POST', fallback: '域名操作失败' }),
  deployDomain: (id: string) => send<unknown>(`/api/v1/domains/${enc(id)}/deploy`, { method: 'POST', fallback: '域名操作失败' }),
  importCertificate: (id: string, form: FormData) =>
    send<unknown>(`/api/v1/domains/${enc(id)}/certificate/import`, { method: 'POST', body: form, fallback: '证书导入失败' }),
  domainServers: (id: string) => list<Server>(`/api/v1/domains/${enc(id)}/servers`, '读取域名部署服务器失败'),
  replaceDomainServers: (id: string, serverIDs: string[]) =>
    send<Items<Server>>(`/api/v1/domains/${enc(id)}/servers`, {
      method: 'PUT',
      body: { server_ids: serverIDs },
      fallback: '保存域名部署服务器失败',
    }),
  tasks: (limit: number, domainID = '') =>
    list<Task>(`/api/v1/tasks?limit=${limit}${domainID ? `&domain_id=${enc(domainID)}` : ''}`, '读取任务失败'),
  task: (id: string) => send<Task>(`/api/v1/tasks/${enc(id)}`, { fallback: '读取任务失败' }),
  taskAttempts: (id: string) => list<TaskAttempt>(`/api/v1/tasks/${enc(id)}/attempts`, '读取任务尝试失败'),
  cancelTask: (id: string) => send<{ task: Task }>(`/api/v1/tasks/${enc(id)}`, { method: 'DELETE', fallback: '取消任务失败' }),

  // Certificates and renewal
  certificates: () => list<CertificateItem>('/api/v1/certificates', '读取证书列表失败'),
  runRenewal: () => send<{ report: RenewalReport }>('/api/v1/renewal/run', { method: 'POST', fallback: '执行证书续期失败' }),

  // Servers and SSH keys
  servers: () => list<Server>('/api/v1/servers', '读取服务器列表失败'),
  createServer: (req: ServerRequest) => send<Server>('/api/v1/servers', { method: 'POST', body: req, fallback: '保存服务器失败' }),
  updateServer: (id: string, req: ServerRequest) =>
    send<Server>(`/api/v1/servers/${enc(id)}`, { method: 'PUT', body: req, fallback: '保存服务器失败' }),
  deleteServer: (id: string) => send<void>(`/api/v1/servers/${enc(id)}`, { method: 'DELETE', fallback: '删除服务器失败' }),
  sshKeys: () => list<SSHKey>('/api/v1/ssh-keys', '读取 SSH 私钥失败'),
  createSSHKey: (req: SSHKeyRequest) => send<SSHKey>('/api/v1/ssh-keys', { method: 'POST', body: req, fallback: '保存 SSH 私钥失败' }),
  deleteSSHKey: (id: string) => send<void>(`/api/v1/ssh-keys/${enc(id)}`, { method: 'DELETE', fallback: '删除 SSH 私钥失败' }),

  // DNS and settings
  dnsProviders: () => list<DNSProvider>('/api/v1/dns/providers', '读取 DNS 服务商失败'),
  dnsTest: (req: DNSTestRequest) => send<DNSTestAnswer>('/api/v1/dns/test', { method: 'POST', body: req, fallback: 'DNS API 在线测试失败' }),
  settings: () => send<SettingsView>('/api/v1/settings', { fallback: '读取系统设置失败' }),
  updateSettings: (req: SettingsRequest) =>
    send<SettingsAnswer>('/api/v1/settings', { method: 'PUT', body: req, fallback: '保存系统设置失败' }),

  // Users and audit
  users: () => list<User>('/api/v1/users', '读取用户列表失败'),
  createUser: (req: UserRequest) => send<User>('/api/v1/users', { method: 'POST', body: req, fallback: '保存用户失败' }),
  updateUser: (id: string, req: Partial<UserRequest>) =>
    send<User>(`/api/v1/users/${enc(id)}`, { method: 'PUT', body: req, fallback: '保存用户失败' }),
  deleteUser: (id: string) => send<void>(`/api/v1/users/${enc(id)}`, { method: 'DELETE', fallback: '删除用户失败' }),
  auditLogs: (limit: number) => list<AuditLog>(`/api/v1/audit-logs?limit=${limit}`, '读取审计日志失败'),
}

const RESET_CLOSED = '当前重置入口未开启，请先启动 Kelpo-admin。'

/** The reset window's one-time form token, from the JSON form of the core's /reset lookup (its cookie comes along). */
export async function fetchResetToken(): Promise<string> {
  let res: Response
  try {
    res = await fetch('/reset', { headers: { Accept: 'application/json' }, credentials: 'same-origin', cache: 'no-store' })
  } catch {
    throw new ApiError(RESET_CLOSED, 0, null)
  }
  const json = await readJSON(res)
  if (res.status === 404) throw new ApiError(RESET_CLOSED, 404, json)
  if (!res.ok) throw new ApiError(failureMessage(res.status, json, RESET_CLOSED), res.status, json)
  const token = json && typeof json.csrf_token === 'string' ? json.csrf_token : ''
  if (!token) throw new ApiError('未能获取本次重置授权，请重新打开页面。', res.status, json)
  return token
}

export interface ResetSubmit {
  csrf_token: string
  reset_code: string
  new_password: string
  confirm_password: string
}

/** Submits the reset form; a refusal carries the core's own message. */
export async function submitReset(form: ResetSubmit): Promise<void> {
  let res: Response
  try {
    res = await fetch('/reset', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
      body: new URLSearchParams({ ...form }).toString(),
      credentials: 'same-origin',
      cache: 'no-store',
    })
  } catch {
    throw new ApiError('无法连接核心服务，请稍后重试', 0, null)
  }
  if (res.ok) return
  const json = await readJSON(res)
  if (res.status === 404) throw new ApiError(RESET_CLOSED, 404, json)
  if (res.status === 429) throw new ApiError('重置失败次数过多，请稍后再试。', 429, json)
  throw new ApiError(failureMessage(res.status, json, '密码重置失败，请稍后重试'), res.status, json)
}
