-- The method catalogue learns the recovery capability and a scope mode; runs that span
-- repositories; audit rows linked to repositories.

ALTER TABLE corvaneld.rpc_methods
  DROP CONSTRAINT IF EXISTS rpc_methods_required_capability_check;
ALTER TABLE corvaneld.rpc_methods
  ADD CONSTRAINT rpc_methods_required_capability_check
  CHECK (required_capability IN ('read', 'write', 'review', 'claim', 'apply', 'admin', 'recovery'));

ALTER TABLE corvaneld.rpc_methods
  ADD COLUMN IF NOT EXISTS repository_scope_mode text NOT NULL DEFAULT 'daemon_global';
ALTER TABLE corvaneld.rpc_methods
  DROP CONSTRAINT IF EXISTS rpc_methods_repository_scope_mode_check;
ALTER TABLE corvaneld.rpc_methods
  ADD CONSTRAINT rpc_methods_repository_scope_mode_check
  CHECK (repository_scope_mode IN ('single_repo', 'cross_repo', 'daemon_global'));

-- Existing repository-scoped methods act on a single repository.
UPDATE corvaneld.rpc_methods
   SET repository_scope_mode = 'single_repo'
 WHERE repository_scope AND repository_scope_mode = 'daemon_global';

CREATE TABLE IF NOT EXISTS corvaneld.cross_repo_runs (
  cross_repo_run_id text PRIMARY KEY,
  workflow_id text NOT NULL,
  workflow_version text,
  workflow_snapshot_hash text NOT NULL,
  primary_repository_id text NOT NULL REFERENCES corvaneld.repositories (repository_id),
  state text NOT NULL CHECK (state IN ('preparing', 'prepared', 'running', 'blocked', 'canceling',
                                       'canceled', 'completed', 'failed', 'aborted')),
  created_at timestamptz NOT NULL,
  started_at timestamptz,
  completed_at timestamptz,
  canceled_at timestamptz,
  reconcile_after timestamptz,
  last_reconcile_error text
);

-- A repository takes part in a cross-repository run once, under one alias; its local run lives
-- in the repository's own tables and is not referenced.
CREATE TABLE IF NOT EXISTS corvaneld.cross_repo_run_repositories (
  cross_repo_run_id text NOT NULL REFERENCES corvaneld.cross_repo_runs (cross_repo_run_id),
  repository_alias text NOT NULL,
  repository_id text NOT NULL REFERENCES corvaneld.repositories (repository_id),
  local_run_id text,
  state text NOT NULL CHECK (state IN ('preparing', 'prepared', 'running', 'blocked', 'canceling',
                                       'canceled', 'completed', 'failed', 'aborted',
                                       'unavailable')),
  prepared_at timestamptz,
  last_observed_at timestamptz,
  PRIMARY KEY (cross_repo_run_id, repository_alias),
  UNIQUE (cross_repo_run_id, repository_id)
);

CREATE TABLE IF NOT EXISTS corvaneld.cross_repo_cycle_counters (
  cross_repo_run_id text NOT NULL REFERENCES corvaneld.cross_repo_runs (cross_repo_run_id),
  cycle_key text NOT NULL,
  iterations integer NOT NULL DEFAULT 0 CHECK (iterations >= 0),
  max_iterations integer NOT NULL CHECK (max_iterations >= 1),
  PRIMARY KEY (cross_repo_run_id, cycle_key)
);

CREATE TABLE IF NOT EXISTS corvaneld.audit_repositories (
  audit_id bigint NOT NULL REFERENCES corvaneld.audit_log (audit_id),
  repository_id text NOT NULL REFERENCES corvaneld.repositories (repository_id),
  PRIMARY KEY (audit_id, repository_id)
);
