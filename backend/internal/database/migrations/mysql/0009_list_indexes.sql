CREATE INDEX idx_domains_status_name ON domains (status, name);
CREATE INDEX idx_domains_expires_at ON domains (expires_at, name);
CREATE INDEX idx_tasks_created_at ON tasks (created_at);
