-- A run whose accepted evidence was later overturned is compromised; a verdict records the
-- decision that superseded it.

ALTER TABLE corvaneld.runs DROP CONSTRAINT IF EXISTS runs_state_check;
ALTER TABLE corvaneld.runs
  ADD CONSTRAINT runs_state_check
  CHECK (state IN ('needs_branch_confirmation', 'ready', 'running', 'blocked', 'completed',
                   'failed', 'canceled', 'compromised'));

-- superseded_by_decision_id names a decision record, which is not a table of its own.
ALTER TABLE corvaneld.verdicts ADD COLUMN IF NOT EXISTS superseded_by_decision_id text;
ALTER TABLE corvaneld.verdicts ADD COLUMN IF NOT EXISTS superseded_at timestamptz;
