#!/usr/bin/env python3
"""What each request of the agents' road does while it holds its repository's lock.

    road_lock_check.py ROAD_JOB_SQL [SERVER_LOG]

From the replay script (bench/sql/road_job.sql, the daemon's statements round trip for round trip),
per method: its round trips, those made while the repository lock is held (from the round trip
that takes it with BEGIN to the one that commits, both counted) and the statements run under the
lock. With a server log written with log_statement = 'all' while the daemon served a road, the
daemon's own statements under the lock per method are counted from it too (each transaction from
its pg_advisory_xact_lock to its COMMIT, told apart by the statements only that method runs), and
a method whose count differs from the replay's is reported: the replay no longer follows the
daemon. Prints one line per method; exits 1 on a difference.
"""
import collections
import re
import statistics
import sys

# The repository lock, as the daemon sends it (the class as a parameter) and as the replay does.
LOCK = re.compile(r"pg_advisory_xact_lock\((1668703606|\$1::integer)")
# A statement only the method's transaction runs under the lock.
SIGNATURES = [
    ("work.claim_next", "WITH pick AS"),
    ("work.ack", "SET state = 'acked'"),
    ("work.heartbeat", "SET last_heartbeat_at"),
    ("work.complete", "SET state = 'completed', completed_at"),
]


def replay_sections(path):
    """method -> list of round trips, each a list of statements."""
    sections = collections.OrderedDict()
    method = None
    in_pipeline = False
    skip = False
    current = []
    statement = []
    for raw in open(path, encoding="utf-8"):
        line = raw.rstrip("\n")
        if line.startswith("\\if"):
            skip = True
            continue
        if line.startswith("\\endif"):
            skip = False
            continue
        if skip:
            continue
        m = re.match(r"^-- (work\.\w+)$", line)
        if m:
            method = m.group(1)
            sections[method] = []
            continue
        if line.startswith("--") or line.startswith("\\set") or method is None:
            continue
        if line.startswith("\\startpipeline"):
            in_pipeline = True
            current = []
            continue
        if line.startswith("\\endpipeline"):
            in_pipeline = False
            sections[method].append(current)
            continue
        statement.append(line)
        if line.endswith(";") or line.endswith("\\gset"):
            text = " ".join(statement)
            statement = []
            if in_pipeline:
                current.append(text)
            else:
                sections[method].append([text])
    return sections


def under_lock(trips):
    """(round trips, statements) from the lock's round trip to the commit's, both counted."""
    first = next(i for i, trip in enumerate(trips) if any(LOCK.search(s) for s in trip))
    statements = 0
    started = False
    for i in range(first, len(trips)):
        for s in trips[i]:
            if LOCK.search(s):
                started = True
            if started:
                statements += 1
            if started and s.strip().upper().startswith("COMMIT"):
                return i - first + 1, statements
    raise ValueError("no COMMIT after the lock")


def daemon_counts(path):
    """method -> statements under the lock of each of its transactions, from the server log."""
    counts = collections.defaultdict(list)
    open_tx = {}  # pid -> statements since the lock
    line_re = re.compile(r"\[(\d+)\] LOG:  (?:execute [^:]*|statement): (.*)$")
    for raw in open(path, encoding="utf-8", errors="replace"):
        m = line_re.search(raw)
        if not m:
            continue
        pid, sql = m.group(1), m.group(2).strip()
        upper = sql.upper()
        if pid in open_tx:
            open_tx[pid].append(sql)
            if upper.startswith("COMMIT") or upper.startswith("ROLLBACK"):
                statements = open_tx.pop(pid)
                if upper.startswith("ROLLBACK"):
                    continue
                for method, signature in SIGNATURES:
                    if any(signature in s for s in statements):
                        counts[method].append(len(statements))
                        break
        elif LOCK.search(sql):
            open_tx[pid] = [sql]
    return counts


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    sections = replay_sections(sys.argv[1])
    logged = daemon_counts(sys.argv[2]) if len(sys.argv) == 3 else {}
    differs = False
    print("%-16s %11s %17s %22s" % ("method", "round trips", "under the lock", "statements under lock"))
    for method, trips in sections.items():
        held, statements = under_lock(trips)
        seen = "%d" % statements
        if len(sys.argv) == 3:
            got = logged.get(method, [])
            if not got:
                seen += " (daemon: none logged)"
                differs = True
            else:
                median = statistics.median_low(got)
                seen += " (daemon: %d, %d transactions)" % (median, len(got))
                differs = differs or median != statements
        print("%-16s %11d %17s %22s" % (method, len(trips), "%d (%d + commit)" % (held, held - 1), seen))
    if differs:
        print("road_lock_check: the daemon's statements under the lock differ from the replay's")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
