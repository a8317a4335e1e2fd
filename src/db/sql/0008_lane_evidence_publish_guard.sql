-- Why an artifact was published although its author's lane attestation did not match.

ALTER TABLE corvaneld.artifacts ADD COLUMN IF NOT EXISTS attestation_override_rationale text;
