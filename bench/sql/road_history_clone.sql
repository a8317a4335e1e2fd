-- A repository's past made quickly: :copies more runs like run :'run' of repository :'repo', which
-- the daemon prepared (or worked to its end), each with every row that run holds (the run, its
-- sessions, jobs, dependency rows, messages, leases, work packets and events) under new ids: each id the run's
-- rows hold gets the suffix _h1 .. _h<copies>, the events new event ids after every present one
-- (in the run's order, copy after copy). The copies' events carry the run's hashes, so a
-- repository's chain no longer verifies: for a database of the bench's own. The repository's
-- chain head is left as it is, so the daemon's next event follows the run's last one.
\set ON_ERROR_STOP 1
BEGIN;
CREATE TEMP TABLE copies AS SELECT g, '_h' || g AS s FROM generate_series(1, :copies) g;

INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, state,
  branch_name, branch_base, branch_confirmed_at, branch_confirmed_by, created_at, started_at,
  completed_at, stop_reason, paused_at, paused_reason, cross_repo_run_id)
SELECT repository_id, run_id || s, workflow_snapshot_id, repo_root, state, branch_name,
  branch_base, branch_confirmed_at, branch_confirmed_by, created_at, started_at, completed_at,
  stop_reason, paused_at, paused_reason, cross_repo_run_id
FROM corvaneld.runs, copies WHERE repository_id = :'repo' AND run_id = :'run' ORDER BY g;

INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, slug,
  ordinal, capabilities_json, parent_session_id, first_class, fresh_context, state,
  registered_at, last_heartbeat_at, expires_at, non_fresh_reason, closed_at, close_reason,
  operator_label)
SELECT repository_id, session_id || s, run_id || s, role_id, lane_id, slug, ordinal,
  capabilities_json, parent_session_id || s, first_class, fresh_context, state, registered_at,
  last_heartbeat_at, expires_at, non_fresh_reason, closed_at, close_reason, operator_label
FROM corvaneld.sessions, copies WHERE repository_id = :'repo' AND run_id = :'run'
ORDER BY g, session_id;

INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, job_type,
  role_id, lane_selector_json, capability_requirements_json, state, attempt, max_attempts,
  fresh_session_required, write_scope_json, expected_artifacts_json, idempotency_key,
  created_at, ready_at, started_at, completed_at, current_message_id, current_lease_id)
SELECT repository_id, job_id || s, run_id || s, workflow_job_id, title, job_type, role_id,
  lane_selector_json, capability_requirements_json, state, attempt, max_attempts,
  fresh_session_required, write_scope_json, expected_artifacts_json, idempotency_key,
  created_at, ready_at, started_at, completed_at, current_message_id || s, current_lease_id || s
FROM corvaneld.jobs, copies WHERE repository_id = :'repo' AND run_id = :'run'
ORDER BY g, job_id;

INSERT INTO corvaneld.job_dependencies (repository_id, job_id, depends_on_job_id, gate_json)
SELECT d.repository_id, d.job_id || s, d.depends_on_job_id || s, d.gate_json
FROM corvaneld.job_dependencies d JOIN corvaneld.jobs j ON j.repository_id = d.repository_id
  AND j.job_id = d.job_id, copies
WHERE d.repository_id = :'repo' AND j.run_id = :'run' ORDER BY g, d.job_id;

INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, state,
  priority, target_session_id, target_role_id, target_lane_id, dedupe_key, payload_json,
  visible_after, claim_count, max_claims, created_at, updated_at, claimed_at, acked_at,
  completed_at, current_lease_id)
SELECT repository_id, message_id || s, run_id || s, job_id || s, kind, state, priority,
  target_session_id || s, target_role_id, target_lane_id, dedupe_key, payload_json,
  visible_after, claim_count, max_claims, created_at, updated_at, claimed_at, acked_at,
  completed_at, current_lease_id || s
FROM corvaneld.queue_messages, copies WHERE repository_id = :'repo' AND run_id = :'run'
ORDER BY g, message_id;

INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,
  owner_session_id, state, acquired_at, expires_at, last_heartbeat_at, released_at,
  release_reason)
SELECT repository_id, lease_id || s, run_id || s, resource_type, resource_id || s,
  owner_session_id || s, state, acquired_at, expires_at, last_heartbeat_at, released_at,
  release_reason
FROM corvaneld.leases, copies WHERE repository_id = :'repo' AND run_id = :'run'
ORDER BY g, lease_id;

INSERT INTO corvaneld.work_packets (repository_id, packet_id, run_id, job_id, message_id,
  lease_id, session_id, packet_json, packet_sha256, created_at)
SELECT repository_id, packet_id || s, run_id || s, job_id || s, message_id || s, lease_id || s,
  session_id || s, packet_json, packet_sha256, created_at
FROM corvaneld.work_packets, copies WHERE repository_id = :'repo' AND run_id = :'run'
ORDER BY g, packet_id;

INSERT INTO corvaneld.events (repository_id, run_id, event_type, actor_session_id, job_id,
  message_id, artifact_id, lease_id, payload_json, created_at, previous_hash, row_hash)
SELECT repository_id, run_id || s, event_type, actor_session_id || s, job_id || s,
  message_id || s, artifact_id, lease_id || s, payload_json, created_at, previous_hash, row_hash
FROM corvaneld.events, copies WHERE repository_id = :'repo' AND run_id = :'run'
ORDER BY g, event_id;
COMMIT;
