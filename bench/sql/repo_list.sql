-- One authorized, audited "repo.list" request as the daemon runs it against the database,
-- statement for statement and round trip for round trip (run with pgbench -M prepared, since the
-- daemon prepares each statement once per pooled connection): the two authorizer reads in one
-- pipeline, the handler's query of the registrations, then the one-trip audit append (BEGIN, the chain head's lock, the check that
-- the head is still the one last committed, the row with the head update, COMMIT).
-- Set with pgbench -D: token_id, dclient (the token's client id), capability (read), now (the
-- daemon's clock, RFC 3339), ts (the row's time stamp), daemon_version, params_sha256 (the hash
-- of the params {}). The daemon-wide method's empty repository id is written in place, since
-- pgbench holds no empty variable.
--
-- pgbench cannot carry a result into a later statement, nor remember one between transactions,
-- so the append reads the previous hash and the open segment itself, on the head row this
-- transaction already holds locked, and the check compares the head with itself; the daemon sends
-- the values it remembers. The row hash is a random, unique stand-in for the daemon's canonical
-- hash: rows written here do not verify, so run it against a copy of the daemon's tables, never
-- the daemon's own (scripts/bench uses a database of its own).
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
  AND g.revoked_at IS NULL AND (g.repository_id IS NULL OR (''::text <> '' AND g.repository_id = ''::text))
  ORDER BY (g.repository_id IS NULL),
  (g.expires_at IS NOT NULL AND g.expires_at <= :now::timestamptz), g.capability_id LIMIT 1;
\endpipeline
SELECT repository_id, repo_identity, repo_root, display_name, registered_at, removed_at,
  last_seen_at, last_schema_version, state, state_db_path FROM corvaneld.repositories
  ORDER BY registered_at, repository_id;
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
  VALUES (:ts::timestamptz, 1, 2, :daemon_version::text, :dclient::text, NULL::text,
    'repo.list'::text, 'allowed'::text, NULL::text, 'rpc', :rid::text, NULL::integer,
    :params_sha256::text,
    (SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton),
    lpad(to_hex(:h1::bigint), 16, '0') || lpad(to_hex(:h2::bigint), 16, '0') ||
      lpad(to_hex(:h3::bigint), 16, '0') || lpad(to_hex(:h4::bigint), 16, '0'),
    (SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'
      ORDER BY segment_id DESC LIMIT 1))
  RETURNING audit_id, row_hash)
UPDATE corvaneld.audit_chain_head h SET last_audit_id = ins.audit_id,
  last_hash = ins.row_hash, updated_at = now() FROM ins WHERE h.singleton
  RETURNING ins.audit_id;
COMMIT;
\endpipeline
