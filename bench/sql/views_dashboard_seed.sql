-- Repositories 'repo_dash_:from' to 'repo_dash_:repos', each with :runs runs of 20 jobs, for the dashboard.all
-- benchmark: the first three runs of each repository running (one of them paused), the rest
-- completed; in running runs a quarter of the jobs completed, a quarter running under active
-- leases, a quarter queued with pending messages and a quarter parked in stale_lease with an
-- expired lease; four sessions per repository. Rows written straight into the tables.
INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, state_db_path,
  display_name, registered_at, last_schema_version, state)
SELECT 'repo_dash_' || r, 'identity:dash:' || r, '/srv/dash/' || r, '', 'dash ' || r, now(), 10,
  'active'
FROM generate_series(:from, :repos) r;
INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, workflow_id,
  content_sha256, workflow_json, loaded_at)
SELECT 'repo_dash_' || r, 'wfs', 'wf-dash', '', jsonb_build_object(
  'schema_version', 'corvanel.workflow.v1.1',
  'phases', '[{"id":"p0"},{"id":"p1"}]'::jsonb,
  'jobs', (SELECT jsonb_agg(jsonb_build_object('id', 'j' || i, 'phase_id', 'p' || (i % 2)))
           FROM generate_series(0, 19) i)), now()
FROM generate_series(:from, :repos) r;
INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, state,
  created_at, paused_at)
SELECT 'repo_dash_' || r, 'run_' || k, 'wfs', '/srv/dash/' || r,
  CASE WHEN k <= 3 THEN 'running' ELSE 'completed' END, now() + k * interval '1 second',
  CASE WHEN k = 3 THEN now() END
FROM generate_series(:from, :repos) r, generate_series(1, :runs) k;
INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, slug,
  ordinal, state, registered_at)
SELECT 'repo_dash_' || r, 's' || s, 'run_1', 'builder', 'main', 's' || s, s, 'active', now()
FROM generate_series(:from, :repos) r, generate_series(1, 4) s;
INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, job_type,
  role_id, state, write_scope_json, idempotency_key, created_at)
SELECT 'repo_dash_' || r, 'j' || k || '_' || i, 'run_' || k, 'j' || i, 'job', 'generic',
  'builder',
  CASE WHEN k > 3 OR i % 4 = 0 THEN 'completed' WHEN i % 4 = 1 THEN 'running'
       WHEN i % 4 = 2 THEN 'queued' ELSE 'stale_lease' END,
  '{"mode":"repo_write"}', 'j' || i, now()
FROM generate_series(:from, :repos) r, generate_series(1, :runs) k, generate_series(0, 19) i;
INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,
  owner_session_id, state, acquired_at, expires_at)
SELECT 'repo_dash_' || r, 'l' || k || '_' || i, 'run_' || k, 'job', 'j' || k || '_' || i,
  's' || (i % 4 + 1), CASE WHEN i % 4 = 1 THEN 'active' ELSE 'expired' END, now(),
  CASE WHEN i % 4 = 1 THEN now() + interval '1 hour' ELSE now() - interval '1 minute' END
FROM generate_series(:from, :repos) r, generate_series(1, 3) k, generate_series(0, 19) i
WHERE i % 4 IN (1, 3);
INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, state,
  priority, target_role_id, target_lane_id, payload_json, created_at, updated_at)
SELECT 'repo_dash_' || r, 'm' || k || '_' || i, 'run_' || k, 'j' || k || '_' || i, 'work',
  CASE WHEN i % 4 = 1 THEN 'acked' ELSE 'pending' END, 0, 'builder', 'main', '{}', now(), now()
FROM generate_series(:from, :repos) r, generate_series(1, 3) k, generate_series(0, 19) i
WHERE i % 4 IN (1, 2);
UPDATE corvaneld.jobs SET current_lease_id = 'l' || substr(job_id, 2),
  current_message_id = 'm' || substr(job_id, 2)
WHERE repository_id LIKE 'repo\_dash\_%' AND state = 'running';
ANALYZE;
