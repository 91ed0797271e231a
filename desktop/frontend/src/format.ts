// Dates and remaining validity as the operator reads them.

const dateFormat = new Intl.DateTimeFormat('zh-CN', { dateStyle: 'medium', timeZone: 'Asia/Shanghai' })
const dateTimeFormat = new Intl.DateTimeFormat('zh-CN', {
  dateStyle: 'medium',
  timeStyle: 'medium',
  timeZone: 'Asia/Shanghai',
})

function parse(value: string | null | undefined): Date | null {
  if (!value) return null
  const d = new Date(value)
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() <= 1 ? null : d
}

export function formatDate(value: string | null | undefined): string {
  const d = parse(value)
  return d ? dateFormat.format(d) : '—'
}

export function formatDateTime(value: string | null | undefined): string {
  const d = parse(value)
  return d ? dateTimeFormat.format(d) : '—'
}

export function formatExpiry(value: string | null | undefined): string {
  const d = parse(value)
  return d ? dateFormat.format(d) : '尚未签发'
}

const DAY_MS = 24 * 60 * 60 * 1000

/** Whole days left, rounded up; null without an expiry. */
export function daysLeft(value: string | null | undefined, now: number = Date.now()): number | null {
  const d = parse(value)
  return d ? Math.ceil((d.getTime() - now) / DAY_MS) : null
}

export function formatRemaining(value: string | null | undefined, now: number = Date.now()): string {
  const days = daysLeft(value, now)
  if (days === null) return '待申请'
  return days >= 0 ? `剩余 ${days} 天` : `已过期 ${Math.abs(days)} 天`
}

export type Urgency = 'none' | 'ok' | 'soon' | 'urgent' | 'expired'

/** How strongly an expiry should stand out: expired, within 7 days, within 30 days. */
export function urgency(value: string | null | undefined, now: number = Date.now()): Urgency {
  const days = daysLeft(value, now)
  if (days === null) return 'none'
  if (days < 0) return 'expired'
  if (days <= 7) return 'urgent'
  if (days <= 30) return 'soon'
  return 'ok'
}

/** Names typed one per line or separated by commas. */
export function splitList(text: string): string[] {
  return text
    .split(/[\n,，]/)
    .map((s) => s.trim())
    .filter((s) => s !== '')
}
