#!/usr/bin/env python3
"""Recomputes every repository's event chain from the rows alone.

Usage: verify_event_chain.py DATABASE_URL

Reads corvaneld.events through psql, repository by repository in event id order, rebuilds each
event's twelve hashed values, encodes them as canonical JSON (as verify_audit_chain.py does),
hashes them with SHA-256 and checks row_hash, the previous_hash links (the first event of a
repository has none) and each repository's chain head. Prints a summary and exits 1 on the first
problem.
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verify_audit_chain import canonical, psql  # noqa: E402

QUERY = r"""
SELECT coalesce(json_agg(r ORDER BY r.repository_id, r.event_id), '[]'::json) FROM (
  SELECT repository_id, event_id, run_id, event_type, actor_session_id, job_id, message_id,
         artifact_id, lease_id, payload_json,
         to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') AS created_at,
         previous_hash, row_hash
    FROM corvaneld.events) r
"""
HEADS = r"""
SELECT coalesce(json_object_agg(repository_id, json_build_object('id', last_event_id,
  'hash', last_hash)), '{}'::json) FROM corvaneld.repo_event_chain_heads
"""

KEYS = ["actor_session_id", "artifact_id", "created_at", "event_id", "event_type", "job_id",
        "lease_id", "message_id", "payload_json", "previous_hash", "repository_id", "run_id"]


def main():
    url = sys.argv[1]
    rows = psql(url, QUERY)
    heads = psql(url, HEADS)
    last = {}  # repository id -> (event id, row hash) of its newest event
    for row in rows:
        repo = row["repository_id"]
        previous = last.get(repo, (None, None))[1]
        hashed = {k: row.get(k) for k in KEYS}
        hashed["previous_hash"] = previous
        digest = hashlib.sha256(canonical(hashed)).hexdigest()
        where = f"event {row['event_id']} of {repo}"
        if row["previous_hash"] != previous:
            print(f"{where}: previous_hash {row['previous_hash']} != {previous}")
            return 1
        if digest != row["row_hash"]:
            print(f"{where}: row_hash {row['row_hash']} != recomputed {digest}")
            return 1
        last[repo] = (row["event_id"], row["row_hash"])
    for repo, (event_id, row_hash) in last.items():
        head = heads.get(repo)
        if head is None or head["id"] != event_id or head["hash"] != row_hash:
            print(f"event chain head of {repo} {head} does not name the newest event {event_id}")
            return 1
    print(f"event chains verified: {len(rows)} events in {len(last)} repositories")
    return 0


if __name__ == "__main__":
    sys.exit(main())
