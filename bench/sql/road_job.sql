-- One job of the agents' road as the daemon runs it against the database: work.claim_next,
-- work.ack, work.heartbeat and work.complete, each an authorized, audited request, statement for
-- statement and round trip for round trip (run with pgbench -M prepared, since the daemon prepares
-- each statement once per pooled connection). Per request: the two authorizer reads in one
-- pipeline; for the claim, what it reads before the repository's lock on a pooled connection of
-- its own (the session's placement and the version of the run's workflow snapshot, whose
-- document the daemon has kept since the run's first claim) in one pipeline; the handler's
-- transaction: BEGIN with the repository's advisory lock and the handler's reads (for the claim,
-- the lane attestation, the pick and its job among them; for the claim, the ack and the
-- heartbeat also the chain head and the event id, for the complete the chain head, the event id,
-- the dependents' event ids with the fan-out's statistics check, the dependents and the run's
-- end reads) in one pipeline, then the
-- writes, the event row with the head's move and the COMMIT; then the one-trip audit append.
--
-- Each pgbench client is one agent: its repository, run, session and workflow snapshot come from
-- corvaneld_bench_agents (agent = pgbench's client_id), read once on its first job (start with
-- -D loaded=0); scripts/bench fills that table from the same setup the daemon's agents use. Set
-- with pgbench -D: token_id, dclient (the token's client id), now (the daemon's clock, RFC 3339),
-- ts (the rows' time stamp), lease_until and beat_until (the lease's expiry after a claim and
-- after a heartbeat), daemon_version, params_sha256.
--
-- What differs from the daemon, since pgbench can neither carry a value into a statement of the
-- same pipeline (nor use \gset in one) nor compute text: the pick also keeps the picked message
-- and job ids in two session settings (set_config) that the later statements read
-- (current_setting), new ids are made in SQL from random numbers, the event and audit appends
-- read the previous hash on the head row they already hold locked (and the audit check compares
-- the head with itself), the row hashes are random stand-ins, the packet is a stand-in text of the
-- same size, and the last completion of a run (which also completes the run and closes its
-- sessions) runs the same statements as every other. Rows written here do not verify: run it
-- against a copy of the daemon's tables, never the daemon's own (scripts/bench uses a database of
-- its own).
--
-- bench/road_lock_check.py compares the statements under each lock with the daemon's from a
-- server log: in shape (a difference fails scripts/bench and lists both sides), and in text with
-- the parameters aside (listed, not failed). The texts differ on purpose in the lock (its class a
-- constant), the pick, the work packet, every event append, the completion's release reason (a
-- constant) and the count's reset (a constant 0); any other statement whose text differs is one
-- the daemon changed, to be copied here with its parameters written as this script's.
\if :loaded = 0
SELECT repository_id, run_id, session_id, workflow_snapshot_id FROM corvaneld_bench_agents
  WHERE agent = :client_id \gset
\set loaded 1
\endif
\set l random(1, 9223372036854775806)
\set p random(1, 9223372036854775806)
\set rid1 random(1, 9223372036854775806)
\set rid2 random(1, 9223372036854775806)
\set rid3 random(1, 9223372036854775806)
\set rid4 random(1, 9223372036854775806)
-- work.claim_next
\startpipeline
SELECT client_id, token_hash, token_salt, revoked_at IS NOT NULL AS revoked,
  (expires_at IS NOT NULL AND expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.clients WHERE token_id = :token_id::text;
SELECT g.capability_id, (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.client_capabilities g JOIN corvaneld.clients c ON c.client_id = g.client_id
  WHERE c.token_id = :token_id::text AND g.capability = 'claim'::text AND g.revoked_at IS NULL
  AND (g.repository_id IS NULL OR (:repository_id::text <> '' AND g.repository_id = :repository_id::text))
  ORDER BY (g.repository_id IS NULL),
  (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz), g.capability_id LIMIT 1;
\endpipeline
\startpipeline
SELECT run_id, role_id, lane_id FROM corvaneld.sessions WHERE repository_id = :repository_id::text AND
  session_id = :session_id::text;
SELECT w.workflow_snapshot_id, w.xmin::text AS row_version FROM corvaneld.runs r JOIN
  corvaneld.workflow_snapshots w ON w.repository_id = r.repository_id AND
  w.workflow_snapshot_id = r.workflow_snapshot_id WHERE r.repository_id = :repository_id::text AND
  r.run_id = (SELECT run_id FROM corvaneld.sessions WHERE repository_id = :repository_id::text AND
  session_id = :session_id::text);
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT pg_advisory_xact_lock(1668703606, hashtext(:repository_id::text));
SELECT * FROM corvaneld.sessions WHERE repository_id = :repository_id::text
  AND session_id = :session_id::text FOR UPDATE;
SELECT * FROM corvaneld.runs WHERE repository_id = :repository_id::text AND run_id = (SELECT run_id
  FROM corvaneld.sessions WHERE repository_id = :repository_id::text AND
  session_id = :session_id::text) FOR UPDATE;
SELECT lease_id, resource_id FROM corvaneld.leases WHERE repository_id = :repository_id::text AND
  run_id = (SELECT run_id FROM corvaneld.sessions WHERE repository_id = :repository_id::text AND
  session_id = :session_id::text) AND state = 'active' AND expires_at < :now::timestamptz
  ORDER BY lease_id COLLATE "C" FOR UPDATE;
SELECT supervisor_id, pid FROM corvaneld.process_supervisors WHERE
  repository_id = :repository_id::text AND session_id = :session_id::text AND state = 'attached'
  ORDER BY started_at DESC LIMIT 1;
WITH pick AS (SELECT m.repository_id, m.message_id, m.job_id FROM corvaneld.queue_messages m WHERE
  m.repository_id = :repository_id::text AND m.run_id = :run_id::text AND m.kind = 'work' AND
  m.state = 'pending' AND m.target_role_id = 'writer'::text AND (m.target_lane_id IS NULL OR
  m.target_lane_id = 'main'::text) AND EXISTS (SELECT 1 FROM corvaneld.runs r WHERE
  r.repository_id = :repository_id::text AND r.run_id = :run_id::text AND r.state = 'running' AND
  r.paused_at IS NULL) AND NOT EXISTS (SELECT 1 FROM corvaneld.leases o WHERE
  o.repository_id = :repository_id::text AND o.run_id = :run_id::text AND o.state = 'active' AND
  o.expires_at < :now::timestamptz) AND (SELECT j.state NOT IN ('completed', 'failed',
  'canceled', 'skipped') AND NOT EXISTS (SELECT 1 FROM corvaneld.leases l WHERE
  l.repository_id = m.repository_id AND l.resource_type = 'job' AND l.resource_id = j.job_id AND
  l.state = 'active') AND (NOT j.fresh_session_required OR NOT EXISTS (SELECT 1 FROM
  corvaneld.work_packets p WHERE p.repository_id = :repository_id::text AND p.run_id = :run_id::text AND
  p.session_id = :session_id::text)) FROM corvaneld.jobs j WHERE j.repository_id = m.repository_id AND
  j.job_id = m.job_id) ORDER BY m.priority DESC, m.created_at ASC, m.message_id ASC LIMIT 1
  FOR UPDATE OF m SKIP LOCKED)
SELECT pick.message_id AS picked_message_id, j.*,
  set_config('road.message_id', pick.message_id, false) AS road_message,
  set_config('road.job_id', j.job_id, false) AS road_job
  FROM pick JOIN corvaneld.jobs j ON
  j.repository_id = pick.repository_id AND j.job_id = pick.job_id FOR UPDATE OF j;
SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = :repository_id::text
  FOR UPDATE;
SELECT nextval(pg_get_serial_sequence('corvaneld.events', 'event_id'))::bigint AS event_id;
\endpipeline
\startpipeline
INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,
  owner_session_id, state, acquired_at, expires_at, last_heartbeat_at) VALUES (:repository_id::text,
  ('lease_replay_' || :l)::text, :run_id::text, 'job', current_setting('road.job_id')::text, :session_id::text, 'active',
  :ts::timestamptz, :lease_until::timestamptz, :ts::timestamptz);
UPDATE corvaneld.queue_messages SET state = 'claimed', claimed_at = :ts::timestamptz,
  updated_at = :ts::timestamptz, current_lease_id = ('lease_replay_' || :l)::text,
  claim_count = claim_count + 1 WHERE repository_id = :repository_id::text
  AND message_id = current_setting('road.message_id')::text;
UPDATE corvaneld.jobs SET state = 'claimed', current_lease_id = ('lease_replay_' || :l)::text,
  started_at = :ts::timestamptz WHERE repository_id = :repository_id::text AND job_id = current_setting('road.job_id')::text;
INSERT INTO corvaneld.work_packets (repository_id, packet_id, run_id, job_id, message_id,
  lease_id, session_id, packet_json, packet_sha256, created_at) VALUES (:repository_id::text,
  ('wp_replay_' || :p)::text, :run_id::text, current_setting('road.job_id')::text, current_setting('road.message_id')::text,
  ('lease_replay_' || :l)::text, :session_id::text,
  ('{"packet": "' || repeat('x', 1500) || '"}')::jsonb, md5(random()::text) || md5(random()::text),
  :ts::timestamptz);
WITH ev AS (INSERT INTO corvaneld.events (repository_id, event_id, run_id, event_type,
    actor_session_id, job_id, message_id, artifact_id, lease_id, payload_json, created_at,
    previous_hash, row_hash)
  VALUES (:repository_id::text, currval(pg_get_serial_sequence('corvaneld.events', 'event_id')),
    :run_id::text, 'queue.claimed'::text, :session_id::text, current_setting('road.job_id')::text, current_setting('road.message_id')::text, NULL::text,
    ('lease_replay_' || :l)::text, '{}'::jsonb, :ts::timestamptz,
    (SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = :repository_id::text),
    md5(random()::text) || md5(random()::text))
  RETURNING repository_id, event_id, row_hash)
INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, last_hash, updated_at)
  SELECT repository_id, event_id, row_hash, now() FROM ev
  ON CONFLICT (repository_id) DO UPDATE SET last_event_id = EXCLUDED.last_event_id,
  last_hash = EXCLUDED.last_hash, updated_at = now();
COMMIT;
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton FOR UPDATE;
SELECT (CASE WHEN h.singleton AND h.last_hash IS NOT DISTINCT FROM
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton)
  AND (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
    ORDER BY segment_id DESC LIMIT 1) IS NOT DISTINCT FROM
    (SELECT max(segment_id) FROM corvaneld.audit_segments WHERE state = 'open')
  THEN '1' ELSE 'corvaneld audit chain head moved' END)::integer AS unchanged
  FROM (SELECT 1) AS one LEFT JOIN corvaneld.audit_chain_head h ON h.singleton;
WITH ins AS (
  INSERT INTO corvaneld.audit_log (ts, schema_version, hash_format_version, daemon_version,
    client_id, repository_id, method, decision, denial_reason, transport, request_id,
    exit_code, params_sha256, previous_hash, row_hash, segment_id)
  VALUES (:ts::timestamptz, 1, 2, :daemon_version::text, :dclient::text, :repository_id::text,
    'work.claim_next'::text, 'allowed'::text, NULL::text, 'rpc', ('replay-' || :rid1)::text,
    NULL::integer, :params_sha256::text,
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton),
    md5(random()::text) || md5(random()::text),
    (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
      ORDER BY segment_id DESC LIMIT 1))
  RETURNING audit_id, row_hash)
UPDATE corvaneld.audit_chain_head h SET last_audit_id = ins.audit_id,
  last_hash = ins.row_hash, updated_at = now() FROM ins WHERE h.singleton
  RETURNING ins.audit_id;
COMMIT;
\endpipeline
-- work.ack
\startpipeline
SELECT client_id, token_hash, token_salt, revoked_at IS NOT NULL AS revoked,
  (expires_at IS NOT NULL AND expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.clients WHERE token_id = :token_id::text;
SELECT g.capability_id, (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.client_capabilities g JOIN corvaneld.clients c ON c.client_id = g.client_id
  WHERE c.token_id = :token_id::text AND g.capability = 'claim'::text AND g.revoked_at IS NULL
  AND (g.repository_id IS NULL OR (:repository_id::text <> '' AND g.repository_id = :repository_id::text))
  ORDER BY (g.repository_id IS NULL),
  (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz), g.capability_id LIMIT 1;
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT pg_advisory_xact_lock(1668703606, hashtext(:repository_id::text));
SELECT * FROM corvaneld.queue_messages WHERE repository_id = :repository_id::text AND
  message_id = current_setting('road.message_id')::text FOR UPDATE;
SELECT * FROM corvaneld.jobs WHERE repository_id = :repository_id::text AND job_id = (SELECT job_id
  FROM corvaneld.queue_messages WHERE repository_id = :repository_id::text AND
  message_id = current_setting('road.message_id')::text) FOR UPDATE;
SELECT * FROM corvaneld.leases WHERE repository_id = :repository_id::text AND
  lease_id = ('lease_replay_' || :l)::text FOR UPDATE;
SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = :repository_id::text
  FOR UPDATE;
SELECT nextval(pg_get_serial_sequence('corvaneld.events', 'event_id'))::bigint AS event_id;
\endpipeline
\startpipeline
UPDATE corvaneld.queue_messages SET state = 'acked', acked_at = :ts::timestamptz,
  updated_at = :ts::timestamptz WHERE repository_id = :repository_id::text
  AND message_id = current_setting('road.message_id')::text;
UPDATE corvaneld.jobs SET state = 'running', started_at = :ts::timestamptz
  WHERE repository_id = :repository_id::text AND job_id = current_setting('road.job_id')::text;
WITH ev AS (INSERT INTO corvaneld.events (repository_id, event_id, run_id, event_type,
    actor_session_id, job_id, message_id, artifact_id, lease_id, payload_json, created_at,
    previous_hash, row_hash)
  VALUES (:repository_id::text, currval(pg_get_serial_sequence('corvaneld.events', 'event_id')),
    :run_id::text, 'queue.acked'::text, :session_id::text, current_setting('road.job_id')::text, current_setting('road.message_id')::text, NULL::text,
    ('lease_replay_' || :l)::text, '{}'::jsonb, :ts::timestamptz,
    (SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = :repository_id::text),
    md5(random()::text) || md5(random()::text))
  RETURNING repository_id, event_id, row_hash)
INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, last_hash, updated_at)
  SELECT repository_id, event_id, row_hash, now() FROM ev
  ON CONFLICT (repository_id) DO UPDATE SET last_event_id = EXCLUDED.last_event_id,
  last_hash = EXCLUDED.last_hash, updated_at = now();
COMMIT;
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton FOR UPDATE;
SELECT (CASE WHEN h.singleton AND h.last_hash IS NOT DISTINCT FROM
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton)
  AND (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
    ORDER BY segment_id DESC LIMIT 1) IS NOT DISTINCT FROM
    (SELECT max(segment_id) FROM corvaneld.audit_segments WHERE state = 'open')
  THEN '1' ELSE 'corvaneld audit chain head moved' END)::integer AS unchanged
  FROM (SELECT 1) AS one LEFT JOIN corvaneld.audit_chain_head h ON h.singleton;
WITH ins AS (
  INSERT INTO corvaneld.audit_log (ts, schema_version, hash_format_version, daemon_version,
    client_id, repository_id, method, decision, denial_reason, transport, request_id,
    exit_code, params_sha256, previous_hash, row_hash, segment_id)
  VALUES (:ts::timestamptz, 1, 2, :daemon_version::text, :dclient::text, :repository_id::text,
    'work.ack'::text, 'allowed'::text, NULL::text, 'rpc', ('replay-' || :rid2)::text,
    NULL::integer, :params_sha256::text,
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton),
    md5(random()::text) || md5(random()::text),
    (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
      ORDER BY segment_id DESC LIMIT 1))
  RETURNING audit_id, row_hash)
UPDATE corvaneld.audit_chain_head h SET last_audit_id = ins.audit_id,
  last_hash = ins.row_hash, updated_at = now() FROM ins WHERE h.singleton
  RETURNING ins.audit_id;
COMMIT;
\endpipeline
-- work.heartbeat
\startpipeline
SELECT client_id, token_hash, token_salt, revoked_at IS NOT NULL AS revoked,
  (expires_at IS NOT NULL AND expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.clients WHERE token_id = :token_id::text;
SELECT g.capability_id, (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.client_capabilities g JOIN corvaneld.clients c ON c.client_id = g.client_id
  WHERE c.token_id = :token_id::text AND g.capability = 'claim'::text AND g.revoked_at IS NULL
  AND (g.repository_id IS NULL OR (:repository_id::text <> '' AND g.repository_id = :repository_id::text))
  ORDER BY (g.repository_id IS NULL),
  (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz), g.capability_id LIMIT 1;
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT pg_advisory_xact_lock(1668703606, hashtext(:repository_id::text));
SELECT * FROM corvaneld.leases WHERE repository_id = :repository_id::text AND
  lease_id = ('lease_replay_' || :l)::text FOR UPDATE;
SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = :repository_id::text
  FOR UPDATE;
SELECT nextval(pg_get_serial_sequence('corvaneld.events', 'event_id'))::bigint AS event_id;
\endpipeline
\startpipeline
UPDATE corvaneld.sessions SET last_heartbeat_at = :ts::timestamptz
  WHERE repository_id = :repository_id::text AND session_id = :session_id::text;
UPDATE corvaneld.leases SET last_heartbeat_at = :ts::timestamptz,
  expires_at = :beat_until::timestamptz WHERE repository_id = :repository_id::text
  AND lease_id = ('lease_replay_' || :l)::text;
WITH ev AS (INSERT INTO corvaneld.events (repository_id, event_id, run_id, event_type,
    actor_session_id, job_id, message_id, artifact_id, lease_id, payload_json, created_at,
    previous_hash, row_hash)
  VALUES (:repository_id::text, currval(pg_get_serial_sequence('corvaneld.events', 'event_id')),
    :run_id::text, 'lease.heartbeat'::text, :session_id::text, current_setting('road.job_id')::text, NULL::text, NULL::text,
    ('lease_replay_' || :l)::text, ('{"expires_at": "' || :beat_until::text || '"}')::jsonb, :ts::timestamptz,
    (SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = :repository_id::text),
    md5(random()::text) || md5(random()::text))
  RETURNING repository_id, event_id, row_hash)
INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, last_hash, updated_at)
  SELECT repository_id, event_id, row_hash, now() FROM ev
  ON CONFLICT (repository_id) DO UPDATE SET last_event_id = EXCLUDED.last_event_id,
  last_hash = EXCLUDED.last_hash, updated_at = now();
COMMIT;
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton FOR UPDATE;
SELECT (CASE WHEN h.singleton AND h.last_hash IS NOT DISTINCT FROM
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton)
  AND (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
    ORDER BY segment_id DESC LIMIT 1) IS NOT DISTINCT FROM
    (SELECT max(segment_id) FROM corvaneld.audit_segments WHERE state = 'open')
  THEN '1' ELSE 'corvaneld audit chain head moved' END)::integer AS unchanged
  FROM (SELECT 1) AS one LEFT JOIN corvaneld.audit_chain_head h ON h.singleton;
WITH ins AS (
  INSERT INTO corvaneld.audit_log (ts, schema_version, hash_format_version, daemon_version,
    client_id, repository_id, method, decision, denial_reason, transport, request_id,
    exit_code, params_sha256, previous_hash, row_hash, segment_id)
  VALUES (:ts::timestamptz, 1, 2, :daemon_version::text, :dclient::text, :repository_id::text,
    'work.heartbeat'::text, 'allowed'::text, NULL::text, 'rpc', ('replay-' || :rid3)::text,
    NULL::integer, :params_sha256::text,
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton),
    md5(random()::text) || md5(random()::text),
    (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
      ORDER BY segment_id DESC LIMIT 1))
  RETURNING audit_id, row_hash)
UPDATE corvaneld.audit_chain_head h SET last_audit_id = ins.audit_id,
  last_hash = ins.row_hash, updated_at = now() FROM ins WHERE h.singleton
  RETURNING ins.audit_id;
COMMIT;
\endpipeline
-- work.complete
\startpipeline
SELECT client_id, token_hash, token_salt, revoked_at IS NOT NULL AS revoked,
  (expires_at IS NOT NULL AND expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.clients WHERE token_id = :token_id::text;
SELECT g.capability_id, (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.client_capabilities g JOIN corvaneld.clients c ON c.client_id = g.client_id
  WHERE c.token_id = :token_id::text AND g.capability = 'write'::text AND g.revoked_at IS NULL
  AND (g.repository_id IS NULL OR (:repository_id::text <> '' AND g.repository_id = :repository_id::text))
  ORDER BY (g.repository_id IS NULL),
  (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz), g.capability_id LIMIT 1;
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT pg_advisory_xact_lock(1668703606, hashtext(:repository_id::text));
SELECT * FROM corvaneld.jobs WHERE repository_id = :repository_id::text AND job_id = current_setting('road.job_id')::text
  FOR UPDATE;
SELECT * FROM corvaneld.leases WHERE repository_id = :repository_id::text AND
  lease_id = ('lease_replay_' || :l)::text FOR UPDATE;
SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = :repository_id::text
  FOR UPDATE;
SELECT nextval(pg_get_serial_sequence('corvaneld.events', 'event_id'))::bigint AS event_id;
-- The fan-out's statistics check (toolkit::bulkWriteBeginsCounted): the count's setting reset,
-- the dependents' event ids drawn with their count, and the block, which returns at once under
-- 256 dependents (here there are none). Its text is the daemon's, cut into lines outside its
-- quoted strings.
SELECT set_config('corvaneld.bulk_rows', (0::bigint)::text, true);
SELECT nextval(pg_get_serial_sequence('corvaneld.events', 'event_id'))::bigint AS event_id,
  set_config('corvaneld.bulk_rows', (count(*) OVER ())::text, true) AS counted
  FROM corvaneld.job_dependencies WHERE repository_id = :repository_id::text AND
  depends_on_job_id = current_setting('road.job_id')::text;
DO $bulk$ DECLARE named float8 := coalesce(nullif(current_setting('corvaneld.bulk_rows', true),
  ''), '0')::float8; previous text := current_setting('lock_timeout'); waited text := CASE WHEN
  current_setting('statement_timeout')::interval > interval '0' THEN greatest(1, (extract(epoch
  FROM least(interval '2s', current_setting('statement_timeout')::interval / 4)) *
  1000)::bigint)::text ELSE '2000' END; counted float8; BEGIN IF named < 256 THEN RETURN; END IF;
  EXECUTE 'DISCARD PLANS'; SELECT c.reltuples INTO counted FROM pg_class c WHERE c.oid =
  'corvaneld.jobs'::regclass; IF counted < named THEN BEGIN PERFORM set_config('lock_timeout',
  waited, true); ANALYZE corvaneld.jobs (repository_id, job_id, run_id); PERFORM
  set_config('lock_timeout', previous, true); EXCEPTION WHEN lock_not_available OR
  deadlock_detected THEN RAISE NOTICE
  'corvaneld: large write went on without analysing corvaneld.jobs: its statistics count % rows, the write names %; another session held the table (waited % ms)',
  counted::bigint, named::bigint, waited; END; END IF; SELECT c.reltuples INTO counted FROM
  pg_class c WHERE c.oid = 'corvaneld.job_dependencies'::regclass; IF counted < named THEN BEGIN
  PERFORM set_config('lock_timeout', waited, true); ANALYZE corvaneld.job_dependencies
  (repository_id, job_id, depends_on_job_id); PERFORM set_config('lock_timeout', previous, true);
  EXCEPTION WHEN lock_not_available OR deadlock_detected THEN RAISE NOTICE
  'corvaneld: large write went on without analysing corvaneld.job_dependencies: its statistics count % rows, the write names %; another session held the table (waited % ms)',
  counted::bigint, named::bigint, waited; END; END IF; END $bulk$;
SELECT j.job_id, j.run_id, j.workflow_job_id, j.role_id, j.state, j.max_attempts,
  j.lane_selector_json, (j.state = 'blocked' AND NOT EXISTS (SELECT 1 FROM corvaneld.job_dependencies g JOIN corvaneld.jobs u ON
  u.repository_id = g.repository_id AND u.job_id = g.depends_on_job_id WHERE
  g.repository_id = j.repository_id AND g.job_id = j.job_id AND ((u.state <> 'completed' AND
  u.job_id IS DISTINCT FROM current_setting('road.job_id')::text) OR
  (jsonb_typeof(g.gate_json -> 'requires_verdict') = 'array' AND
  jsonb_array_length(g.gate_json -> 'requires_verdict') > 0 AND NOT EXISTS (SELECT 1 FROM
  jsonb_array_elements(g.gate_json -> 'requires_verdict') AS r(name) WHERE r.name #>> '{}' =
  coalesce((SELECT v.verdict FROM corvaneld.verdicts v WHERE v.repository_id = g.repository_id
  AND v.job_id = g.depends_on_job_id ORDER BY v.created_at DESC, v.verdict_id COLLATE "C"
  DESC LIMIT 1), '')))))) AS enqueue_now FROM
  corvaneld.job_dependencies d JOIN corvaneld.jobs j ON j.repository_id = d.repository_id AND
  j.job_id = d.job_id WHERE d.repository_id = :repository_id::text AND d.depends_on_job_id = current_setting('road.job_id')::text
  ORDER BY d.job_id COLLATE "C" FOR UPDATE OF j;
SELECT * FROM corvaneld.runs WHERE repository_id = :repository_id::text AND run_id = (SELECT run_id
  FROM corvaneld.jobs WHERE repository_id = :repository_id::text AND job_id = current_setting('road.job_id')::text)
  FOR UPDATE;
SELECT 1 FROM unnest(ARRAY['failed']::text[]) AS s(state) CROSS JOIN LATERAL (SELECT 1 FROM
  corvaneld.jobs o WHERE o.repository_id = :repository_id::text AND o.run_id = (SELECT run_id
  FROM corvaneld.jobs WHERE repository_id = :repository_id::text AND job_id = current_setting('road.job_id')::text)
  AND o.state = s.state ORDER BY o.run_id, o.state, o.role_id LIMIT 1) AS found LIMIT 1;
SELECT 1 FROM unnest(ARRAY['blocked', 'queued', 'claimed', 'running', 'stale_lease', 'waiting_human',
  'failed']::text[]) AS s(state) CROSS JOIN LATERAL (SELECT 1 FROM corvaneld.jobs o WHERE
  o.repository_id = :repository_id::text AND o.run_id = (SELECT run_id
  FROM corvaneld.jobs WHERE repository_id = :repository_id::text AND job_id = current_setting('road.job_id')::text)
  AND o.state = s.state AND o.job_id <> current_setting('road.job_id')::text
  ORDER BY o.run_id, o.state, o.role_id LIMIT 1) AS found LIMIT 1;
\endpipeline
\startpipeline
UPDATE corvaneld.jobs SET state = 'completed', completed_at = :ts::timestamptz,
  current_lease_id = NULL WHERE repository_id = :repository_id::text AND job_id = current_setting('road.job_id')::text;
UPDATE corvaneld.queue_messages SET state = 'completed', completed_at = :ts::timestamptz,
  updated_at = :ts::timestamptz, current_lease_id = NULL
  WHERE repository_id = :repository_id::text AND message_id = current_setting('road.message_id')::text;
UPDATE corvaneld.leases SET state = 'released', released_at = :ts::timestamptz,
  release_reason = 'completed'::text WHERE repository_id = :repository_id::text
  AND lease_id = ('lease_replay_' || :l)::text;
WITH ev AS (INSERT INTO corvaneld.events (repository_id, event_id, run_id, event_type,
    actor_session_id, job_id, message_id, artifact_id, lease_id, payload_json, created_at,
    previous_hash, row_hash)
  VALUES (:repository_id::text, currval(pg_get_serial_sequence('corvaneld.events', 'event_id')),
    :run_id::text, 'job.completed'::text, :session_id::text, current_setting('road.job_id')::text, current_setting('road.message_id')::text, NULL::text,
    ('lease_replay_' || :l)::text, '{"summary": "done"}'::jsonb, :ts::timestamptz,
    (SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = :repository_id::text),
    md5(random()::text) || md5(random()::text))
  RETURNING repository_id, event_id, row_hash)
INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, last_hash, updated_at)
  SELECT repository_id, event_id, row_hash, now() FROM ev
  ON CONFLICT (repository_id) DO UPDATE SET last_event_id = EXCLUDED.last_event_id,
  last_hash = EXCLUDED.last_hash, updated_at = now();
COMMIT;
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton FOR UPDATE;
SELECT (CASE WHEN h.singleton AND h.last_hash IS NOT DISTINCT FROM
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton)
  AND (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
    ORDER BY segment_id DESC LIMIT 1) IS NOT DISTINCT FROM
    (SELECT max(segment_id) FROM corvaneld.audit_segments WHERE state = 'open')
  THEN '1' ELSE 'corvaneld audit chain head moved' END)::integer AS unchanged
  FROM (SELECT 1) AS one LEFT JOIN corvaneld.audit_chain_head h ON h.singleton;
WITH ins AS (
  INSERT INTO corvaneld.audit_log (ts, schema_version, hash_format_version, daemon_version,
    client_id, repository_id, method, decision, denial_reason, transport, request_id,
    exit_code, params_sha256, previous_hash, row_hash, segment_id)
  VALUES (:ts::timestamptz, 1, 2, :daemon_version::text, :dclient::text, :repository_id::text,
    'work.complete'::text, 'allowed'::text, NULL::text, 'rpc', ('replay-' || :rid4)::text,
    NULL::integer, :params_sha256::text,
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton),
    md5(random()::text) || md5(random()::text),
    (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
      ORDER BY segment_id DESC LIMIT 1))
  RETURNING audit_id, row_hash)
UPDATE corvaneld.audit_chain_head h SET last_audit_id = ins.audit_id,
  last_hash = ins.row_hash, updated_at = now() FROM ins WHERE h.singleton
  RETURNING ins.audit_id;
COMMIT;
\endpipeline
