// What the paged domain list tells beside each row (why it failed, when it
// renews next), and the weekly expiry counts of the overview's timeline.

import { send } from './api'

/** The newest task of a domain in "failed" or "error". */
export interface LastTask {
  type: string
  status: string
  message: string
  /** The whole cause of a failure (a failed HTTPS check, a refused DNS change), when kept. */
  detail?: string
  at: string
}

/** The newest issue or renewal of an auto-renewing domain. */
export interface LastRenewal {
  status: string
  at: string
  message: string
}

export interface DomainFacts {
  last_task?: LastTask
  next_renewal_at?: string
  last_renewal?: LastRenewal
}

export interface ExpiryCounts {
  valid: number
  near_expiry: number
  expired: number
  failed: number
}

export interface TimelineWeek extends ExpiryCounts {
  week: number
  start: string
  end: string
}

/** Certificates expiring in each of the next 13 weeks, and those already past (`overdue`, before `end`). */
export interface ExpiryTimeline {
  now: string
  weeks: TimelineWeek[]
  overdue: ExpiryCounts & { end: string }
}

/** A range of the domain list chosen on the timeline. */
export interface ExpiryRange {
  from?: string
  to: string
  /** How the list names the range, e.g. "第 3 周". */
  label: string
}

export const fetchTimeline = () => send<ExpiryTimeline>('/api/v1/domains/timeline', { fallback: '读取证书到期统计失败' })
