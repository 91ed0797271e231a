import type { Urgency } from './format'

type Tone = 'ok' | 'warn' | 'bad' | 'info' | 'muted'

export function domainTone(status: string): Tone {
  if (status === 'valid' || status === 'active') return 'ok'
  if (status === 'issuing') return 'info'
  if (status === 'error' || status === 'failed') return 'bad'
  return 'muted'
}

export function taskTone(status: string): Tone {
  if (status === 'success') return 'ok'
  if (status === 'running' || status === 'queued') return 'info'
  if (status === 'failed') return 'bad'
  return 'muted'
}

export function auditTone(status: string): Tone {
  if (status === 'success') return 'ok'
  if (status === 'cancelled') return 'muted'
  return 'bad'
}

export function urgencyTone(u: Urgency): Tone {
  if (u === 'expired' || u === 'urgent') return 'bad'
  if (u === 'soon') return 'warn'
  if (u === 'ok') return 'ok'
  return 'muted'
}
