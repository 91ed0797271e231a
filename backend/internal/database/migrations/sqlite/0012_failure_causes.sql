ALTER TABLE tasks ADD COLUMN detail TEXT NOT NULL DEFAULT '';
ALTER TABLE domain_renewal_states ADD COLUMN last_attempt_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE domain_renewal_states ADD COLUMN last_error TEXT NOT NULL DEFAULT '';
