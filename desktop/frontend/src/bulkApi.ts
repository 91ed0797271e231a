// The bulk-action and CSV-import calls of the domain list, with their
// request and answer types.

import { send } from './api'

export type BulkAction =
  | 'issue'
  | 'deploy'
  | 'link_servers'
  | 'unlink_servers'
  | 'auto_renew_on'
  | 'auto_renew_off'
  | 'delete'

/** The domains a bulk action runs over: chosen IDs, or everything the list filter matches. */
/** The list filter as the paged list takes it (the timeline's week included). */
export interface BulkFilter {
  q: string
  status: string
  expires_from?: string
  expires_to?: string
}
export type BulkSelection = { ids: string[] } | { filter: BulkFilter }

export interface BulkStarted {
  id: string
  action: BulkAction
  total: number
}

export interface BulkResult {
  domain_id: string
  name: string
  status: 'pending' | 'running' | 'succeeded' | 'failed'
  message: string
}

export interface BulkJob {
  id: string
  action: BulkAction
  total: number
  done: number
  failed: number
  finished: boolean
  results: BulkResult[]
}

export interface ImportRow {
  line: number
  name: string
  certificate_type: string
  sans: string[]
  acme_environment: string
  dns_provider: string
  servers: string[]
  errors: string[]
}

export interface ImportPreview {
  total: number
  valid: number
  invalid: number
  rows: ImportRow[]
}

export interface ImportSaved extends ImportPreview {
  created: number
  skipped: number
}

export const IMPORT_TEMPLATE_URL = '/api/v1/domains/import/template'

const csv = (text: string) => new Blob([text], { type: 'text/csv; charset=utf-8' })

export const bulkApi = {
  start: (action: BulkAction, selection: BulkSelection, serverIDs: string[] = []) =>
    send<BulkStarted>('/api/v1/domains/bulk', {
      method: 'POST',
      body: { action, ...selection, ...(serverIDs.length ? { server_ids: serverIDs } : {}) },
      fallback: '批量操作启动失败',
    }),
  job: (id: string) => send<BulkJob>(`/api/v1/domains/bulk/${encodeURIComponent(id)}`, { fallback: '读取批量任务失败' }),
  previewImport: (text: string) =>
    send<ImportPreview>('/api/v1/domains/import/preview', { method: 'POST', body: csv(text), fallback: 'CSV 预览失败' }),
  importDomains: (text: string) =>
    send<ImportSaved>('/api/v1/domains/import', { method: 'POST', body: csv(text), fallback: '导入域名失败' }),
}
