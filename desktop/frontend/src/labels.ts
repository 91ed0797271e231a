// Code → label tables of the interface. An unknown code shows "未知", an
// empty one "—".

type Table = Readonly<Record<string, string>>

export const certificateTypes: Table = { single: '单域名', wildcard: '泛域名', san: 'SAN 多域名' }

export const taskStatuses: Table = {
  queued: '排队中',
  running: '执行中',
  success: '已完成',
  failed: '失败',
  cancelled: '已取消',
}

export const taskTypes: Table = {
  certificate_issue: '申请证书',
  certificate_import: '导入证书',
  certificate_deploy: '部署证书',
  certificate_validate: '校验证书',
  certificate_restore: '恢复证书版本',
  renewal_run: '自动续期',
  dns_test: 'DNS 在线测试',
}

// Sign-in, user management and password reset write their actions in Chinese
// already; those texts are their own labels, so they do not show as "未知".
export const auditActions: Table = {
  certificate_issue: taskTypes.certificate_issue,
  certificate_import: taskTypes.certificate_import,
  certificate_deploy: taskTypes.certificate_deploy,
  certificate_validate: taskTypes.certificate_validate,
  certificate_version_restore: '恢复证书版本',
  task_cancel: '取消任务',
  settings_update: '更新系统设置',
  domain_create: '创建域名',
  domain_update: '更新域名',
  domain_delete: '删除域名',
  server_create: '创建服务器',
  server_update: '更新服务器',
  server_delete: '删除服务器',
  ssh_key_create: '添加 SSH 私钥',
  ssh_key_delete: '删除 SSH 私钥',
  renewal_run: '执行自动续期',
  admin_password_reset: '超级管理员密码重置',
  登录成功: '登录成功',
  登录失败: '登录失败',
  修改密码: '修改密码',
  创建用户: '创建用户',
  更新用户: '更新用户',
  删除用户: '删除用户',
}

// Outcomes written by the audit writers.
export const auditStatuses: Table = {
  success: '成功',
  error: '错误',
  failed: '失败',
  cancelled: '已取消',
  blocked: '已拦截',
  rejected: '已拒绝',
}

export const taskStages: Table = {
  service_restart: '服务重启恢复',
  queued: '排队中',
  certificate_issue: '申请证书',
  certificate_validate: '校验证书',
  certificate_deploy: '部署证书',
  deployment: '远程部署',
  verification: '部署后校验',
  rollback: '回滚处理',
  completed: '已完成',
}

export const attemptStatuses: Table = { running: '执行中', success: '已完成', failed: '失败', cancelled: '已取消' }

// Domains are also "issuing", "valid" and "failed"; "active" stays for older records.
export const domainStatuses: Table = {
  pending: '等待申请',
  issuing: '申请中',
  valid: '正常',
  active: '正常',
  failed: '申请失败',
  error: '错误',
}

export const httpsModes: Table = { direct: '核心服务 HTTPS', proxy: '反向代理 HTTPS' }

export const acmeEnvironments: Table = { staging: '测试环境', production: '生产环境' }

// A domain's certificate key; the API stores the default as no choice.
export const DEFAULT_KEY_TYPE = 'rsa2048'
export const keyTypes: Table = {
  rsa2048: 'RSA 2048（默认）',
  rsa3072: 'RSA 3072',
  rsa4096: 'RSA 4096',
  ec256: 'ECDSA P-256',
  ec384: 'ECDSA P-384',
}

export const webServers: Table = { nginx: 'Nginx', caddy: 'Caddy', apache: 'Apache', custom: '自定义网站服务' }

export const dnsProviders: Table = {
  cloudflare: 'Cloudflare',
  aliyun: '阿里云 DNS',
  dnspod: 'DNSPod',
  cname: 'CNAME 委派',
  huaweicloud: '华为云',
  tencentcloud: '腾讯云',
  route53: 'AWS Route 53',
  googlecloud: 'Google Cloud DNS',
  other: '其他服务商',
}

export const roles: Table = { super_admin: '超级管理员', admin: '管理员', user: '普通用户' }

export const userStatuses: Table = { active: '启用', disabled: '停用' }

export const dnsVerificationStates: Table = { verified: '已验证', pending: '待验证' }

export function label(table: Table, code: string | null | undefined): string {
  if (code === undefined || code === null || code === '') return '—'
  return Object.prototype.hasOwnProperty.call(table, code) ? table[code] : '未知'
}

/** Table rows as select options, in the table's order. */
export function options(table: Table, codes?: string[]): { value: string; label: string }[] {
  return (codes ?? Object.keys(table)).map((value) => ({ value, label: label(table, value) }))
}

export const bulkActions: Table = {
  issue: '申请证书',
  deploy: '部署证书',
  link_servers: '关联服务器',
  unlink_servers: '取消关联服务器',
  auto_renew_on: '开启自动续期',
  auto_renew_off: '关闭自动续期',
  delete: '删除域名',
}

export const bulkResultStatuses: Table = { pending: '等待中', running: '执行中', succeeded: '成功', failed: '失败' }
