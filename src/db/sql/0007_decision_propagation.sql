-- The run state compromised, and the columns that record which decision superseded a verdict.

ALTER TABLE corvaneld.runs DROP CONSTRAINT IF EXISTS runs_state_check;
ALTER TABLE corvaneld.runs
  ADD CONSTRAINT runs_state_check
  CHECK (state IN ('needs_branch_confirmation', 'ready', 'running', 'blocked', 'completed',
                   'failed', 'canceled', 'compromised'));

-- No foreign key: the superseding decision is not a row of this schema.
ALTER TABLE corvaneld.verdicts ADD COLUMN IF NOT EXISTS superseded_by_decision_id text;
ALTER TABLE corvaneld.verdicts ADD COLUMN IF NOT EXISTS superseded_at timestamptz;
