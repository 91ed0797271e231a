// The calls behind a domain's certificate choices and its renewal facts: the
// profiles a CA offers, and what the scheduler knows of the next renewal.

import { send } from './api'

export interface ACMEProfile {
  name: string
  description: string
}

interface ProfileList {
  environment: string
  items: ACMEProfile[] | null
}

/** A domain's renewal as the scheduler sees it; absent times are not known. */
export interface RenewalFacts {
  domain_id: string
  failures: number
  window_start?: string
  window_end?: string
  renew_at?: string
  next_poll_at?: string
  retry_at?: string
  explanation_url?: string
}

export const PROFILES_FAILED = '读取 ACME 证书配置失败'

export async function acmeProfiles(environment: string): Promise<ACMEProfile[]> {
  const answer = await send<ProfileList>(`/api/v1/acme/profiles?environment=${encodeURIComponent(environment)}`, {
    fallback: PROFILES_FAILED,
  })
  return answer?.items ?? []
}

export function renewalFacts(domainID: string): Promise<RenewalFacts> {
  return send<RenewalFacts>(`/api/v1/domains/${encodeURIComponent(domainID)}/renewal`, { fallback: '读取续期状态失败' })
}

/**
 * The CA's explanation address when it is a web address; anything else (a
 * script or data URL from a hostile CA) is not made a link.
 */
export function outsideLink(url: string | undefined): string {
  if (!url) return ''
  try {
    const parsed = new URL(url)
    return parsed.protocol === 'https:' || parsed.protocol === 'http:' ? parsed.href : ''
  } catch {
    return ''
  }
}
