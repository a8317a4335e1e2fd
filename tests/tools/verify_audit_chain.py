#!/usr/bin/env python3
"""Recomputes every audit row's hash and chain link from the rows alone.

Usage: verify_audit_chain.py DATABASE_URL

Reads corvaneld.audit_log through psql, rebuilds each row's fifteen hashed values, encodes them
as canonical JSON (compact, keys sorted by bytes, <>& U+2028 U+2029 escaped), hashes them with
SHA-256 and checks row_hash, the previous_hash links and the chain head. Prints a summary and
exits 1 on the first problem.
"""
import hashlib
import json
import subprocess
import sys

QUERY = r"""
SELECT coalesce(json_agg(r ORDER BY r.audit_id), '[]'::json) FROM (
  SELECT audit_id,
         to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') AS ts,
         schema_version, hash_format_version, daemon_version, client_id, repository_id,
         method, decision, denial_reason, transport, request_id, exit_code, params_sha256,
         previous_hash, row_hash, segment_id
    FROM corvaneld.audit_log) r
"""
HEAD = "SELECT json_build_object('id', last_audit_id, 'hash', last_hash) FROM corvaneld.audit_chain_head WHERE singleton"

KEYS = ["ts", "schema_version", "hash_format_version", "daemon_version", "client_id",
        "repository_id", "method", "decision", "denial_reason", "transport", "request_id",
        "exit_code", "params_sha256", "previous_hash", "segment_id"]


def psql(url, sql):
    out = subprocess.run(["psql", "-X", "-A", "-t", "-q", "-d", url, "-c", sql],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def canonical(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode("utf-8")


def main():
    url = sys.argv[1]
    rows = psql(url, QUERY)
    previous = None
    for row in rows:
        hashed = {k: row.get(k) for k in KEYS}
        digest = hashlib.sha256(canonical(hashed)).hexdigest()
        if digest != row["row_hash"]:
            print(f"audit row {row['audit_id']}: row_hash {row['row_hash']} != recomputed {digest}")
            return 1
        if row["previous_hash"] != previous:
            print(f"audit row {row['audit_id']}: previous_hash {row['previous_hash']} != {previous}")
            return 1
        previous = row["row_hash"]
    head = psql(url, HEAD)
    if rows and (head["id"] != rows[-1]["audit_id"] or head["hash"] != previous):
        print(f"audit chain head {head} does not name the newest row {rows[-1]['audit_id']}")
        return 1
    print(f"audit chain verified: {len(rows)} rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
