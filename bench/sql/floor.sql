-- The least database work one authorized, audited request can need, as a yardstick for the daemon
-- (run with pgbench -M prepared): the token's client row and grant read in one pipelined round
-- trip, then one durable commit of an audit row under the chain head's lock in another (BEGIN,
-- lock, insert, head update and COMMIT in one pipeline). Every statement is prepared once per
-- connection; nothing is computed between the round trips.
-- Set with pgbench -D: token_id, capability (read), now (the daemon's clock, RFC 3339), ts (the
-- row's time stamp), daemon_version, params_sha256 (the hash of the params {}).
--
-- The row hash is a random, unique stand-in: rows written here do not verify, so run it against a
-- copy of the daemon's tables, never the daemon's own (scripts/bench uses a database of its own).
\set rid random(1, 9223372036854775806)
\set h1 random(0, 9223372036854775806)
\set h2 random(0, 9223372036854775806)
\set h3 random(0, 9223372036854775806)
\set h4 random(0, 9223372036854775806)
\startpipeline
SELECT client_id, token_hash, token_salt, revoked_at IS NOT NULL AS revoked,
  (expires_at IS NOT NULL AND expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.clients WHERE token_id = :token_id::text;
SELECT g.capability_id, (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz) AS expired
  FROM corvaneld.client_capabilities g JOIN corvaneld.clients c ON c.client_id = g.client_id
  WHERE c.token_id = :token_id::text AND g.capability = :capability::text
  AND g.revoked_at IS NULL AND g.repository_id IS NULL
  ORDER BY g.capability_id LIMIT 1;
\endpipeline
\startpipeline
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton FOR UPDATE;
INSERT INTO corvaneld.audit_log (ts, schema_version, hash_format_version, daemon_version,
  client_id, repository_id, method, decision, denial_reason, transport, request_id, exit_code,
  params_sha256, previous_hash, row_hash, segment_id)
  SELECT :ts::timestamptz, 1, 2, :daemon_version::text, c.client_id, NULL::text,
    'daemon.describe'::text, 'allowed'::text, NULL::text, 'rpc', 'floor-' || :rid::text,
    NULL::integer, :params_sha256::text, h.last_hash,
    lpad(to_hex(:h1::bigint), 16, '0') || lpad(to_hex(:h2::bigint), 16, '0') ||
      lpad(to_hex(:h3::bigint), 16, '0') || lpad(to_hex(:h4::bigint), 16, '0'),
    (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
      ORDER BY segment_id DESC LIMIT 1)
  FROM corvaneld.audit_chain_head h, corvaneld.clients c
  WHERE h.singleton AND c.token_id = :token_id::text;
UPDATE corvaneld.audit_chain_head
  SET last_audit_id = currval(pg_get_serial_sequence('corvaneld.audit_log', 'audit_id')),
  last_hash = lpad(to_hex(:h1::bigint), 16, '0') || lpad(to_hex(:h2::bigint), 16, '0') ||
    lpad(to_hex(:h3::bigint), 16, '0') || lpad(to_hex(:h4::bigint), 16, '0'),
  updated_at = now() WHERE singleton;
COMMIT;
\endpipeline
