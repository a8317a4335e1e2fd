#!/usr/bin/env python3
"""What each request of the agents' road does while it holds its repository's lock.

    road_lock_check.py ROAD_JOB_SQL [SERVER_LOG]

From the replay script (bench/sql/road_job.sql, the daemon's statements round trip for round trip),
per method: its round trips, those made while the repository lock is held (from the round trip
that takes it with BEGIN to the one that commits, both counted) and the statements run under the
lock. With a server log written with log_statement = 'all' while the daemon served a road, the
daemon's own statements under the lock per method are read from it too (each transaction from
its pg_advisory_xact_lock to its COMMIT, told apart by the statements only that method runs), and
each statement is reduced to its shape: its first word and the first table or function it names
(see shape()). A method whose statements under the lock differ from the replay's in number or
in shape, one by one in order, is reported with both lists side by side: the replay no longer
follows the daemon, and the listing shows which statements of bench/sql/road_job.sql to add,
drop, move or change. Where the shapes agree, the statements whose text (parameters aside) is
not the daemon's are listed by their place under the lock, not as a failure: the replay differs
there on purpose (bench/sql/road_job.sql says where), or the daemon changed a statement's text,
which the replay should then follow. Prints one line per method; exits 1 on a difference.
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
    quote = None  # the tag of the dollar quote open at the line's end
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
        # A dollar-quoted body (a DO block's) ends no statement at its line ends.
        for tag in re.findall(r"\$(\w*)\$", line):
            quote = None if quote == tag else (quote if quote is not None else tag)
        if quote is None and (line.endswith(";") or line.endswith("\\gset")):
            text = " ".join(statement)
            statement = []
            if in_pipeline:
                current.append(text)
            else:
                sections[method].append([text])
    return sections


# Functions that name a statement with no table of the daemon's schema (or before it).
SHAPE_FUNCTIONS = ("pg_advisory_xact_lock", "set_config", "nextval")


def shape(sql):
    """A statement's shape: its first word and the first table of the daemon's schema it reads or
    writes (after FROM, INTO, UPDATE or JOIN), or else the first of SHAPE_FUNCTIONS it calls. The replay's statements differ from the
    daemon's in what pgbench cannot do (see bench/sql/road_job.sql) but never in shape."""
    text = " ".join(sql.split())
    words = text.split(" ", 1)
    verb = words[0].upper().rstrip(";")
    if verb == "DO":
        return "DO"
    if verb in ("BEGIN", "COMMIT", "ROLLBACK"):
        return verb
    table = re.search(r"\b(?:FROM|INTO|UPDATE|JOIN)\s+corvaneld\.(\w+)", text, re.IGNORECASE)
    if table:
        return "%s %s" % (verb, table.group(1))
    called = [(text.find(f + "("), f) for f in SHAPE_FUNCTIONS if f + "(" in text]
    if called:
        return "%s %s" % (verb, min(called)[1])
    return verb


def text_form(sql):
    """A statement's text with its parameters and the replay's stand-ins for them (pgbench
    variables, the ids kept in session settings) as "?", and its spaces collapsed."""
    t = " ".join(sql.split()).rstrip(";")
    t = re.sub(r"current_setting\('road\.\w+'\)::text", "?::text", t)
    t = re.sub(r"\('lease_replay_' \|\| :\w+\)::text", "?::text", t)
    t = re.sub(r"\(:\w+::(\w+)\)", r"?::\1", t)
    t = re.sub(r":\w+::(\w+)", r"?::\1", t)
    t = re.sub(r"\$\d+::(\w+)", r"?::\1", t)
    t = re.sub(r"\(\s+", "(", t)
    return re.sub(r"\s+\)", ")", t)


def under_lock(trips):
    """(round trips, statements) from the lock's round trip to the commit's, both counted; the
    statements as a list of their texts."""
    first = next(i for i, trip in enumerate(trips) if any(LOCK.search(s) for s in trip))
    statements = []
    started = False
    for i in range(first, len(trips)):
        for s in trips[i]:
            if LOCK.search(s):
                started = True
            if started:
                statements.append(s)
            if started and s.strip().upper().startswith("COMMIT"):
                return i - first + 1, statements
    raise ValueError("no COMMIT after the lock")


def daemon_transactions(path):
    """method -> the statements under the lock of each of its transactions (a list of texts),
    from the server log."""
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
                        counts[method].append(statements)
                        break
        elif LOCK.search(sql):
            open_tx[pid] = [sql]
    return counts


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    sections = replay_sections(sys.argv[1])
    logged = daemon_transactions(sys.argv[2]) if len(sys.argv) == 3 else {}
    differences = []
    texts = collections.OrderedDict()  # method -> statements whose text is not the daemon's
    print("%-16s %11s %17s %22s" % ("method", "round trips", "under the lock", "statements under lock"))
    for method, trips in sections.items():
        held, statements = under_lock(trips)
        seen = "%d" % len(statements)
        if len(sys.argv) == 3:
            got = logged.get(method, [])
            if not got:
                seen += " (daemon: none logged)"
                differences.append((method, statements, None))
            else:
                # The transaction of the median count stands for the method (a run's last
                # completion, say, takes more statements than the others).
                median = statistics.median_low(len(t) for t in got)
                daemon = next(t for t in got if len(t) == median)
                seen += " (daemon: %d, %d transactions)" % (median, len(got))
                if [shape(s) for s in daemon] != [shape(s) for s in statements]:
                    differences.append((method, statements, daemon))
                else:
                    texts[method] = [i + 1 for i, (d, r) in enumerate(zip(daemon, statements))
                                     if text_form(d) != text_form(r)]
        print("%-16s %11d %17s %22s" % (method, len(trips), "%d (%d + commit)" % (held, held - 1), seen))
    if texts:
        # Not a failure: the replay differs from the daemon in text where pgbench cannot follow
        # (bench/sql/road_job.sql says where); a statement the daemon changed shows up here too.
        print("statements under the lock whose text is not the daemon's, parameters aside: " +
              "; ".join("%s %s" % (m, " ".join(map(str, n)) or "none") for m, n in texts.items()))
    if differences:
        print("road_lock_check: the daemon's statements under the lock differ from the replay's")
        for method, replay, daemon in differences:
            print("%s under the lock, by shape (the daemon's from the server log, the replay's "
                  "from %s):" % (method, sys.argv[1]))
            daemon = daemon or []
            print("  %s %2s  %-34s %-34s" % (" ", "", "daemon", "replay"))
            for i in range(max(len(replay), len(daemon))):
                d = shape(daemon[i]) if i < len(daemon) else "-"
                r = shape(replay[i]) if i < len(replay) else "-"
                print("  %s %2d  %-34s %-34s" % (" " if d == r else "*", i + 1, d, r))
            for i, sql in enumerate(daemon):
                if i >= len(replay) or shape(sql) != shape(replay[i]):
                    print("  the daemon's statement %d: %s" % (i + 1, sql[:600]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
