-- The rationale recorded when an artifact's lane attestation was overridden at publish time.

ALTER TABLE corvaneld.artifacts ADD COLUMN IF NOT EXISTS attestation_override_rationale text;
