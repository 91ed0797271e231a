ALTER TABLE domain_renewal_states ADD COLUMN recheck TINYINT NOT NULL DEFAULT 0;
CREATE INDEX idx_renewal_states_recheck ON domain_renewal_states (recheck);
CREATE INDEX idx_renewal_states_renew_at ON domain_renewal_states (renew_at);
CREATE INDEX idx_renewal_states_next_poll_at ON domain_renewal_states (next_poll_at);
CREATE INDEX idx_renewal_states_retry_at ON domain_renewal_states (retry_at);
INSERT INTO domain_renewal_states (domain_id, recheck)
  SELECT d.id, 1 FROM domains d LEFT JOIN domain_renewal_states s ON s.domain_id = d.id
  WHERE s.domain_id IS NULL AND d.expires_at IS NOT NULL;
