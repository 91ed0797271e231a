CREATE TABLE IF NOT EXISTS domain_operation_leases (
  domain_id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  generation INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  task_id TEXT NOT NULL DEFAULT ''
);
