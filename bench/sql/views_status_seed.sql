-- One repository (:'repo', rooted at :'root') with one running run of :jobs jobs in four phases
-- and :events events, for the status benchmark: 70% of the jobs completed, 10% running under
-- active leases, 10% queued with pending work messages, 5% blocked and 5% parked in stale_lease
-- with an expired lease and an expected artifact that is not on disk; twenty sessions, each
-- with an attached supervisor; verdicts on every fifth completed job; ten open blockers. Rows
-- written straight into the tables (the events carry no chain hashes).
\set run 'run_' :repo
INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, state_db_path,
  display_name, registered_at, last_schema_version, state)
VALUES (:'repo', 'identity:' || :'repo', :'root', '', :'repo', now(), 10, 'active');
INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, workflow_id,
  content_sha256, workflow_json, loaded_at)
SELECT :'repo', 'wfs_' || :'repo', 'wf-bench', '', jsonb_build_object(
  'schema_version', 'corvanel.workflow.v1.1', 'auto_finalize', true,
  'phases', (SELECT jsonb_agg(jsonb_build_object('id', 'p' || p, 'synthesis_job_id', 'j' || p))
             FROM generate_series(0, 3) p),
  'jobs', (SELECT jsonb_agg(jsonb_build_object('id', 'j' || i, 'phase_id', 'p' || (i % 4)))
           FROM generate_series(0, :jobs - 1) i)), now();
INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, state,
  branch_name, created_at, started_at)
VALUES (:'repo', :'run', 'wfs_' || :'repo', :'root', 'running', 'feat/bench', now(), now());
INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, slug,
  ordinal, state, registered_at, last_heartbeat_at)
SELECT :'repo', 's' || i, :'run', 'builder', 'main', 's' || i, i, 'active', now(), now()
FROM generate_series(1, 20) i;
INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, session_id,
  adapter, command_json, cwd, scratch_path, state, started_at, heartbeat_at)
SELECT :'repo', 'sup' || i, :'run', 's' || i, 'process', '[]', :'root', :'root', 'attached',
  now(), now()
FROM generate_series(1, 20) i;
INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, job_type,
  role_id, state, expected_artifacts_json, write_scope_json, idempotency_key, created_at)
SELECT :'repo', 'j' || i, :'run', 'j' || i, 'job ' || i, 'generic', 'builder',
  CASE WHEN i % 20 < 14 THEN 'completed' WHEN i % 20 < 16 THEN 'running'
       WHEN i % 20 < 18 THEN 'queued' WHEN i % 20 = 18 THEN 'blocked' ELSE 'stale_lease' END,
  jsonb_build_array(jsonb_build_object('logical_name', 'notes', 'kind', 'handoff',
                                       'path', 'out/j' || i || '.md')),
  '{"mode":"repo_write"}', 'j' || i, now()
FROM generate_series(0, :jobs - 1) i;
INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,
  owner_session_id, state, acquired_at, expires_at, released_at, release_reason)
SELECT :'repo', 'l' || i, :'run', 'job', 'j' || i, 's' || (i % 20 + 1),
  CASE WHEN i % 20 < 16 THEN 'active' ELSE 'expired' END, now(),
  CASE WHEN i % 20 < 16 THEN now() + interval '1 hour' ELSE now() - interval '1 minute' END,
  CASE WHEN i % 20 < 16 THEN NULL ELSE now() END,
  CASE WHEN i % 20 < 16 THEN NULL ELSE 'expired' END
FROM generate_series(0, :jobs - 1) i WHERE i % 20 IN (14, 15, 19);
INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, state,
  priority, target_role_id, target_lane_id, payload_json, created_at, updated_at)
SELECT :'repo', 'm' || i, :'run', 'j' || i, 'work',
  CASE WHEN i % 20 < 16 THEN 'acked' ELSE 'pending' END, 0, 'builder', 'main', '{}', now(), now()
FROM generate_series(0, :jobs - 1) i WHERE i % 20 IN (14, 15, 16, 17);
UPDATE corvaneld.jobs SET current_lease_id = 'l' || substr(job_id, 2),
  current_message_id = 'm' || substr(job_id, 2)
WHERE repository_id = :'repo' AND state = 'running';
UPDATE corvaneld.jobs SET current_message_id = 'm' || substr(job_id, 2)
WHERE repository_id = :'repo' AND state = 'queued';
INSERT INTO corvaneld.verdicts (repository_id, verdict_id, run_id, job_id, session_id, verdict,
  created_at, posture)
SELECT :'repo', 'v' || i, :'run', 'j' || i, 's' || (i % 20 + 1),
  CASE WHEN i % 3 = 0 THEN 'needs_revision' ELSE 'accept' END, now(),
  CASE WHEN i % 2 = 0 THEN 'neutral' ELSE 'security' END
FROM generate_series(0, :jobs - 1) i WHERE i % 20 < 14 AND i % 5 = 0;
INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, severity,
  blocker_kind, description, state, created_at)
SELECT :'repo', 'b' || i, :'run', 'j' || (i * 20 + 18),
  CASE WHEN i % 2 = 0 THEN 'human_checkpoint' ELSE 'blocked' END, 'question', 'why', 'open', now()
FROM generate_series(0, 9) i WHERE i * 20 + 18 < :jobs;
INSERT INTO corvaneld.events (repository_id, run_id, event_type, payload_json, created_at)
SELECT :'repo', :'run', 'job.heartbeat', jsonb_build_object('n', n), now()
FROM generate_series(1, :events) n;
ANALYZE;
