CREATE INDEX IF NOT EXISTS idx_tasks_domain_created ON tasks (domain_id, created_at, id, task_type);
