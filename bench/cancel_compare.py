#!/usr/bin/env python3
"""recovery.cancel_job of two daemons compared on random graphs, for bench/cancel_compare.sh.

    cancel_compare.py before=SOCKET,TOKEN_FILE,ROOT,DATABASE after=SOCKET,TOKEN_FILE,ROOT,DATABASE
                      PGSOCKDIR PORT REPOSITORY GRAPHS SEED DIFFERENCES_DIR

Each side is a daemon serving REPOSITORY (registered with its root at ROOT, where the workflow
files are written) on DATABASE of the cluster at PGSOCKDIR and PORT. For each case 0 .. GRAPHS-1,
drawn from SEED and the case's number alone (so that CANCEL_COMPARE_CASES=3,17 in the
environment runs those two cases as the whole run draws them):
  - a graph is drawn: small and medium random graphs, layers of diamonds, ladders (each job
    waiting on the one or two before it, or three), fan-ins, chains, hubs, a hub beside a chain
    with jobs waiting on both; chains, hubs and ladders of thousands of jobs now and then;
    in one case of five, a graph of a few thousand jobs whose cascades turn on jobs that wait
    for others (PLANNED: phases of tracks behind gates, a cancel that cancels its job alone
    beside N dependents, a cascade over 2N+2 jobs, a chain whose links' dependents wait for the
    next link, a cascade that stops early beside thousands of jobs it must leave, such a chain
    beside a gate with thousands behind it; a chain whose links' dependents each wait on a set
    of jobs, blocked or completed; a crowd waiting on a hub and on a gate never canceled; a
    large run in a repository of a thousand small runs, analysed before it; and graphs that
    make a walk of the cascade cost most beside one read of the run's blocked jobs: jobs around
    a short chain that such a read never reads, a chain of thousands of levels, a level of tens
    of thousands of dependents none of them blocked, a wide cascade over thousands of completed
    upstream jobs, dependents of thousands of queued upstream jobs), each with its states and
    first cancels; CANCEL_COMPARE_SHAPES=a,b in the environment draws those shapes only, each
    as often, and draws the shapes drawn only when named: chain_beside_crowd, and the small
    runs small_chain (a chain of 25 to 1,600 jobs alone in its run) and small_wide (a queued
    hub with 25 to 1,600 jobs in a level or a few behind it), each with the cascade from its
    head as its one cancel;
  - its workflow is written into both repositories and a run of it prepared and started on both
    (the roots queued, the other jobs blocked), the two sides at once; with CANCEL_COMPARE_COST=1
    three runs of it on each (copies, below);
  - the same states are set by SQL on both: jobs completed, canceled, failed, skipped, queued,
    claimed, running, waiting for a human or with a stale lease, as a run that went on for a
    while leaves them (most jobs stay blocked), now and then a job out of turn; with the
    messages and leases such jobs hold (some leases overdue, some jobs writing to the
    repository, some ended jobs still holding an overdue lease), blocked jobs sent back to wait
    with a message and a lease, and expired leases of earlier claims (a PLANNED graph: its own
    jobs completed, queued, claimed, running, failed or skipped, the others as the start left
    them);
  - one to four cancels are sent to both, the same job (by workflow job id), reason and cascade:
    a job with blocked dependents without the cascade (refused) and then with it, cascades from
    jobs with many dependents or from the run's front, any job, an ended job, and other kinds
    (an empty reason, a missing job or run, a job of an earlier run, no cascade given, the
    cascade given as a string or a number); a PLANNED graph's own cancels first, and one more
    now and then.
After each cancel both sides are compared: the answer or the refusal (code and message, the run
ids and other generated ids replaced by names), and the run's state, every job's state (whether
completed_at is set, its lease and message), its messages' and leases' states, and the events
the cancel wrote, in order (type, workflow job id, payload, lease, session, message). The first
difference in a case prints the seed, the case, its shape and both sides (long lists around
where they part), writes both sides whole to DIFFERENCES_DIR, and ends the case (its later
cancels would start from states that differ). A line every 25 cases tells how far the run is;
the last line is
"cancel comparison: N graphs, M cancels, all equal", or the number of differences, when the
status is 1.

With CANCEL_COMPARE_COST=1 in the environment the cluster must have pg_stat_statements loaded
and created in its postgres database. Each case's run is then prepared and started three times
on each side (COPIES), its states set in each, its tables vacuumed (not analysed), and each
cancel sent to every copy: both sides'
first copies, then both sides' second ones, then the third, the side that goes first taking
turns. The first copy's answer, rows and events are compared as above, and each later copy's
answer must equal its side's first (its own ids aside), or the case ends with a difference. The
counts are reset right before each call and read right after it, from the postgres database (so
that neither is counted); a side's cost of a cancel is the shared buffers the top-level
statements of its database hit and read, and the temporary blocks they wrote, in the call
whose buffers are the median of the three (a first call can meet pages not yet marked visible
where a later one does not), and its time, the median of the three calls. A cancel is flagged
  - on buffers, when one side reads more than FLAG_RATIO times the other's buffers and
    FLAG_LEAST or more,
  - on time, when one side's time passes TIME_RATIO times the other's plus TIME_SLACK_MS
    (CANCEL_COMPARE_TIME_SLACK_MS, default 25) and is TIME_LEAST_MS or more,
  - on temporary files, when one side writes TEMP_LEAST bytes (1 MiB) or more of them and the
    other less than a TEMP_RATIO-th of that,
each flag with the side that costs more ("after", this build, or "before", the other). A flagged
cancel is printed with its flags, both sides' costs, how each read the cascade where a
statement's text tells it (HOW) and the statements that read most (or wrote the most temporary
blocks). Every cancel's costs go to costs.tsv beside DIFFERENCES_DIR (Ledger.COLUMNS: the flags
in "flags", each KIND:SIDE; every call's time and buffers in the *_calls columns; 1 in
"within_time_bound" where the cancel is within the time bound), and the run ends with the costs
by shape, the flagged cancels, a line "cost: ..." with the flagged cancels counted by kind and
side, and the time bound (CANCEL_COMPARE_TIME_BOUND="RATIO,SLACK_MS", default "1.5,5": a cancel
is within it where after's median time is at most the larger of RATIO times before's and
before's plus SLACK_MS) for each shape and over all, "within: W of N cancels (largest ratio R,
shape S case C cancel K)", with the cancels past it (before "cancel comparison: ...").

With CANCEL_COMPARE_DROP_MS=5,15,40 each side keeps a psql session (Dropper) open on the server
from the start, and each cascade's drop of the kept index of dependency rows by upstream job is
written to it that many milliseconds after the call was sent; a line for each tells the planned
delay, when the drop was sent and returned and when the answer came back (milliseconds from the
call), and where it landed: during the call (sent after it and before its answer), after it
(sent once the answer had come back) or before it (returned before the call was sent).
Where the server's log (DIR/log beside the socket directory DIR/sock, as scripts/pg keeps it)
logs every statement with the prefix "%m [%p] %d " (cancel_compare.sh sets both for the run),
each line also tells where the drop was sent against the cancel's walk of the cascade, read
from the log: before it, during it (after statement k of its n) or after it; the run then ends
with a line "SIDE: drops: N during the walk, M after it, K before it" a side. Without such a log
the lines say that the walk's span is unknown, and the run ends with
"SIDE: drops: N during the call, M after it, K before it" a side.
"""
import datetime
import json
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

LIMIT = float(os.environ.get("CANCEL_COMPARE_LIMIT", "600"))
# The daemon client of the large-operation rows, waiting as long for an answer.
os.environ["BENCH_LARGE_OPS_LIMIT"] = str(LIMIT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from large_ops import Daemon, NoAnswer  # noqa: E402
# Set, a line for each cancel: what was sent, what the before side answered and how long each
# side took.
VERBOSE = os.environ.get("CANCEL_COMPARE_VERBOSE", "") not in ("", "0")
# Set, the shared buffers each cancel's statements hit and read are counted on both sides
# (pg_stat_statements, on the cluster bench/cancel_compare.sh started for it), with the temporary
# blocks they write, and each cancel is sent COPIES times to copies of its run (its time the
# median of the calls).
COST = os.environ.get("CANCEL_COMPARE_COST", "") not in ("", "0")
COPIES = 3 if COST else 1
# A cancel is flagged on buffers when one side reads more than FLAG_RATIO times the other's
# buffers and at least FLAG_LEAST of them; on time when one side's median passes TIME_RATIO times
# the other's plus TIME_SLACK_MS, and is TIME_LEAST_MS or more; on temporary files when one side
# writes TEMP_LEAST bytes or more and the other less than a TEMP_RATIO-th of that.
FLAG_RATIO, FLAG_LEAST = 3.0, 1000
TIME_RATIO, TIME_LEAST_MS = 1.5, 50.0
TIME_SLACK_MS = float(os.environ.get("CANCEL_COMPARE_TIME_SLACK_MS", "") or 25)
TEMP_RATIO, TEMP_LEAST = 3.0, 1 << 20
# The cost mode's time bound (CANCEL_COMPARE_TIME_BOUND="RATIO,SLACK_MS", default "1.5,5"): a
# cancel is within it where the after side's median time is at most the larger of RATIO times
# the before side's and the before side's plus SLACK_MS.
BOUND_RATIO, BOUND_SLACK_MS = (float(v) for v in (
    os.environ.get("CANCEL_COMPARE_TIME_BOUND", "") or "1.5,5").split(","))
# Set ("5,15,40"), each cascade is sent while, that many milliseconds after it (each cancel the
# next of the list, the same on both sides), another session drops the kept index of dependency
# rows by upstream job (DROP INDEX CONCURRENTLY, which marks it not valid at once and then waits
# for the cancel); once both have ended the index is built again, before the next cancel. The
# session (Dropper) is connected before the cascades, so that a drop leaves when it is due.
DROP_MS = [float(d) for d in os.environ.get("CANCEL_COMPARE_DROP_MS", "").split(",") if d.strip()]
UPSTREAM_INDEX = ("idx_job_dependencies_upstream",
                  "ON corvaneld.job_dependencies (repository_id, depends_on_job_id, job_id)")
# Statements that tell how a cancel read its cascade, by their text: the blocked jobs reached
# from the job (where the walk stopped early), or the run's blocked jobs read whole (by their
# state, or with each one's upstream jobs where the walk stopped). A statement shows its constants
# as parameters ($3) when pg_stat_statements met it first as it was parsed, and as written when a
# connection ran it prepared before the counts were reset.
HOW = (("reach", re.compile(r"^\s*WITH RECURSIVE reach\b")),
       ("run's blocked jobs", re.compile(
           r"FROM\s+corvaneld\.jobs\s+(j\s+)?WHERE\s+(j\.)?repository_id\s+=\s+\$1::text\s+AND\s+"
           r"(j\.)?run_id\s+=\s+\$2::text\s+AND\s+(j\.)?state\s+=\s+('blocked'|\$\d+)"
           r"|\)\s+AS\s+upstream\s+FROM\s+corvaneld\.jobs\b")))
TERMINAL = ("completed", "failed", "canceled", "skipped")
OPEN = ("blocked", "queued", "claimed", "running", "stale_lease", "waiting_human")
REASONS = ("not needed", "  wrong plan ", "superseded", 'plan changed: redo "b"')


class Psql:
    """One psql session kept open: each query's output read up to a line of its own."""
    MARK = "--end-of-answer--"

    def __init__(self, pgsock, port, database, errors, stop_on_error=True):
        self.errors = errors
        self.proc = subprocess.Popen(
            ["psql", "-X", "-q", "-At", "-h", pgsock, "-p", port, "-U", "postgres", "-d",
             database, "-v", "ON_ERROR_STOP=%d" % stop_on_error], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=open(errors, "w"), text=True)
        self("SET client_min_messages = warning")

    def __call__(self, text):
        self.proc.stdin.write(text.rstrip().rstrip(";") + ";\n\\echo " + self.MARK + "\n")
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                with open(self.errors) as f:
                    raise SystemExit("cancel_compare.py: psql ended: %s\n%s" % (
                        f.read()[-2000:], text[:2000]))
            line = line.rstrip("\n")
            if line == self.MARK:
                return "\n".join(lines)
            lines.append(line)


def quote(text):
    return "'" + text.replace("'", "''") + "'"


class Dropper(Psql):
    """A side's session for the drops under CANCEL_COMPARE_DROP_MS: one psql kept open on the
    server's own socket, connected before the cascades, so that a drop written to it at its
    time goes to the server within a fraction of a millisecond (a psql started for each drop
    sent it 60 to 80 ms late). It goes on past an error, which run() reports."""
    MARK = "--dropped--"

    def __init__(self, pgsock, port, database, errors):
        super().__init__(pgsock, port, database, errors, stop_on_error=False)

    def run(self, statement):
        """(when it was written to the session, when its end came back), time.monotonic()'s,
        and when it was written, time.time()'s; the comparison stops where it failed."""
        sent, sent_wall = time.monotonic(), time.time()
        self.proc.stdin.write(statement + ";\n\\echo " + self.MARK + " :ERROR\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            returned = time.monotonic()
            if not line or line.startswith(self.MARK):
                break
        if not line or line.split()[-1] != "false":
            with open(self.errors) as f:
                raise SystemExit("cancel_compare.py: %s: %s" % (
                    statement, f.read()[-2000:] or "psql ended"))
        return sent, returned, sent_wall


# Where a drop landed against its call: "before" it (the drop ended before the call was sent),
# "during" it (sent after the call was sent and before its answer came back), or "after" it
# (sent once the answer had come back). DROP INDEX CONCURRENTLY marks the index not valid and
# then waits for the transactions that had the table open by then: a drop that met the cancel's
# transaction returns once that has ended, and one that returns long before the answer met none
# of the cancel's statements on the table.
LANDED = ("during", "after", "before")


def landing(drop, answered):
    """A drop's times (time.monotonic()'s: the call's, the drop's sent and returned) and the
    call's answer, as milliseconds from the call, and where the drop landed (LANDED)."""
    call = drop["call"]
    where = "before" if drop["returned"] < call else "after" if drop["sent"] >= answered else \
        "during"
    return {"planned": drop["planned"], "where": where, "sent_ms": (drop["sent"] - call) * 1000,
            "returned_ms": (drop["returned"] - call) * 1000, "answer_ms": (answered - call) * 1000}


def drop_line(side, label, drop):
    line = "  drop %s, %s: planned %g ms, sent %.1f ms after the call, %s (the answer at %.1f " \
        "ms, the drop returned at %.1f ms)" % (
            side, label, drop["planned"], drop["sent_ms"],
            {"before": "before the call", "during": "during the call",
             "after": "after the answer"}[drop["where"]], drop["answer_ms"], drop["returned_ms"])
    if "walk" not in drop:
        return line + "; the walk's span unknown"
    walk = drop["walk"]
    if not walk:
        return line + "; no walk found in the server's log"
    where = {"before": "before the walk", "after": "after the walk",
             "during": "during the walk (after statement %d of %d of the walk)" % (
                 walk["k"], walk["n"])}[walk["where"]]
    return line + "; %s (the walk from %.1f to %.1f ms%s)" % (
        where, walk["start_ms"], walk["end_ms"], "" if walk["ended"] else
        ", its end not logged: to its last statement's end")


# The cancel's walk of the cascade, as the server logs its statements (log_min_duration_statement
# 0, log_line_prefix "%m [%p] %d "): it begins with the first statement of dependents the side's
# database ran after the call was sent, and goes on in that backend with statements of
# dependents, of met jobs and counts, until the cancel reads the run instead or writes (that
# statement's start is the walk's end). A statement's line carries its end (%m, to the
# millisecond) and its duration, so its start is the one less the other; a statement sent
# through the extended protocol is logged at its parse, bind and execute: its execute is taken.
WALK = ("SELECT d.job_id FROM corvaneld.job_dependencies d", "SELECT m.id, j.state",
        "count(*) AS blocked")
WALK_END = (") AS upstream", "UPDATE corvaneld.leases l SET release_reason")
LOG_PREFIX = "%m [%p] %d "
LOG_START = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \S+ \[\d+\] ")
LOG_STATEMENT = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+) (\S+) \[(\d+)\] (\S*) LOG:  duration: "
    r"([\d.]+) ms  (?:execute [^:]*|statement): (.*)$", re.S)


def log_time(stamp, zone):
    """The log's %m (a local time in the server's log_timezone, named as printed) as
    time.time()'s seconds, or None for a zone it cannot tell."""
    t = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f")
    offset = re.fullmatch(r"([+-])(\d\d)(?::?(\d\d))?", zone)
    if zone in ("UTC", "GMT", "UCT", "Z"):
        tz = datetime.timezone.utc
    elif offset:
        minutes = int(offset.group(2)) * 60 + int(offset.group(3) or 0)
        tz = datetime.timezone(datetime.timedelta(
            minutes=minutes if offset.group(1) == "+" else -minutes))
    elif zone in time.tzname:
        return time.mktime(t.timetuple()) + t.microsecond / 1e6
    else:
        return None
    return t.replace(tzinfo=tz).timestamp()


class ServerLog:
    """The server's log read as it grows, one statement (execute or simple statement) at a time:
    what was logged since the last read, the last entry kept back until the next (its lines may
    not all be written yet)."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path)
        self.rest = b""

    def statements(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        last = len(lines) - 1
        while last > 0 and not LOG_START.match(lines[last]):
            last -= 1
        self.rest = b"\n".join(lines[last:])
        found, entry = [], []
        for line in lines[:last] + [b""]:
            if entry and (not line or LOG_START.match(line)):
                m = LOG_STATEMENT.match(b"\n".join(entry).decode("utf-8", "replace"))
                if m:
                    end = log_time(m.group(1), m.group(2))
                    if end is None:
                        raise SystemExit("cancel_compare.py: the server's log names a time zone "
                                         "not known here: " + m.group(2))
                    found.append({"pid": m.group(3), "db": m.group(4), "end": end,
                                  "start": end - float(m.group(5)) / 1000.0,
                                  "text": " ".join(m.group(6).split())})
                entry = []
            if line and (entry or LOG_START.match(line)):
                entry.append(line)
        return found


def find_walk(statements, database, call, answered, sent):
    """Where a drop sent at `sent` landed against the cancel's walk (times are time.time()'s; the
    log's stamps are to the millisecond, so the window is widened by one); {} where the log
    shows no walk between the call and its answer."""
    first = next((s for s in statements if s["db"] == database and WALK[0] in s["text"] and
                  s["start"] >= call - 0.001 and s["end"] <= answered + 0.001), None)
    if first is None:
        return {}
    walk, end = [], None
    for s in statements[statements.index(first):]:
        if s["pid"] != first["pid"]:
            continue
        if any(w in s["text"] for w in WALK_END):
            end = s["start"]
            break
        if any(w in s["text"] for w in WALK):
            walk.append(s)
    start = first["start"]
    ended = end is not None
    if not ended:
        end = walk[-1]["end"]
    where = "before" if sent < start else "after" if sent >= end else "during"
    return {"where": where, "n": len(walk), "k": sum(1 for s in walk if s["end"] <= sent),
            "start_ms": (start - call) * 1000, "end_ms": (end - call) * 1000, "ended": ended}


class Cost:
    """What one cancel cost a side: the shared buffers its statements hit and read and the
    temporary blocks they wrote, on the call whose buffers are the median of its calls (a first
    call can find pages a later vacuum has not yet marked visible); its time, the median of its
    calls (one a copy of the run; one call without the cost mode)."""

    def __init__(self, calls, block_size=8192):
        top = lambda rows: [s for s in rows if s["top"]]
        each = [sum(s["hit"] + s["read"] for s in top(rows)) for rows, _ in calls]
        statements, _ = calls[sorted(range(len(calls)), key=lambda i: each[i])[len(calls) // 2]]
        self.hit = sum(s["hit"] for s in top(statements))
        self.read = sum(s["read"] for s in top(statements))
        self.temp = sum(s.get("temp", 0) for s in top(statements))
        self.temp_bytes = self.temp * block_size
        self.times = [ms for _, ms in calls]
        self.ms = sorted(self.times)[len(self.times) // 2]
        self.buffers_each = [sum(s["hit"] + s["read"] for s in top(rows)) for rows, _ in calls]
        self.how = sorted({label for label, text in HOW for s in statements
                           if s["calls"] and text.search(s["query"])})
        self.statements = sorted(statements, key=lambda s: -(s["hit"] + s["read"]))

    @property
    def buffers(self):
        return self.hit + self.read

    def line(self):
        return "%d buffers (%d hit, %d read), %.0f ms%s, %d temporary blocks written%s" % (
            self.buffers, self.hit, self.read, self.ms,
            " (the median of %s)" % ", ".join("%.0f" % t for t in self.times)
            if len(self.times) > 1 else "", self.temp,
            ", read " + " and ".join(self.how) if self.how else "")

    def heaviest(self, count=3, width=200, temp=False):
        """The statements that read most (wrote the most temporary blocks, with `temp`), a line
        each (at least one, empty when none read)."""
        weight = (lambda s: s.get("temp", 0)) if temp else (lambda s: s["hit"] + s["read"])
        return ["%d %s in %d call%s%s: %s" % (
            weight(s), "temporary blocks written" if temp else "buffers", s["calls"],
            "" if s["calls"] == 1 else "s",
            "" if s["top"] else " (nested)", re.sub(r"\s+", " ", s["query"])[:width])
            for s in sorted(self.statements, key=lambda s: -weight(s))[:count] if weight(s)] \
            or [""]


def flags_of(b, a):
    """The flags a cancel's costs on the before side (b) and the after side (a) raise, each
    (kind, the side that costs more, how many times the other's, or None where the other's is
    none): buffers, time, temp."""
    out = []
    for kind, x, y in (("buffers", b.buffers, a.buffers), ("time", b.ms, a.ms),
                       ("temp", b.temp_bytes, a.temp_bytes)):
        high, low = max(x, y), min(x, y)
        if kind == "buffers":
            fired = high >= FLAG_LEAST and high > FLAG_RATIO * low
        elif kind == "time":
            fired = high >= TIME_LEAST_MS and high > TIME_RATIO * low + TIME_SLACK_MS
        else:
            fired = high >= TEMP_LEAST and low * TEMP_RATIO < high
        if fired:
            out.append((kind, "after" if y > x else "before", high / low if low else None))
    return out


# What a flag says of the side that costs more: with how many times the other's, and where the
# other's is none.
FLAG_WORDS = {"buffers": ("reads %.1f times the other's buffers", "reads buffers, the other none"),
              "time": ("takes %.1f times the other's time", "takes time, the other none"),
              "temp": ("writes %.1f times the other's temporary blocks",
                       "writes temporary blocks, the other none")}


class Counts:
    """pg_stat_statements, read from the postgres database: the reset and the reads of the
    counts are statements of that database, so the counts of a side's database are the daemon's
    alone."""

    def __init__(self, pgsock, port, errors):
        self.sql = Psql(pgsock, port, "postgres", errors)
        try:
            self.sql("SELECT count(*) FROM pg_stat_statements")
        except SystemExit:
            sys.exit("cancel_compare.py: the cost mode needs pg_stat_statements loaded and "
                     "created in the postgres database (bench/cancel_compare.sh does it)")
        self.block_size = int(self.sql("SELECT current_setting('block_size')"))

    def reset(self):
        self.sql("SELECT pg_stat_statements_reset()")

    def statements(self, dbid):
        # Each statement's text without its comments (a statement kept in a file of its own
        # begins with a long one), up to 600 characters.
        return json.loads(self.sql(
            "SELECT coalesce(json_agg(json_build_object('query', left(ltrim(regexp_replace("
            "query, '--[^\\n]*', '', 'g')), 600), 'calls', "
            "calls, 'hit', shared_blks_hit, 'read', shared_blks_read, 'temp', temp_blks_written, "
            "'top', toplevel)), '[]') FROM pg_stat_statements WHERE dbid = %d" % dbid))


class Side:
    def __init__(self, spec, pgsock, port, repository, differences, counts=None):
        self.name, rest = spec.split("=", 1)
        path, token_file, self.root, database = rest.split(",")
        with open(token_file) as f:
            token = f.readline().strip()
        self.daemon = Daemon(path, token)
        self.sql = Psql(pgsock, port, database, os.path.join(differences, self.name + ".psql.err"))
        self.drops = 0  # cascades sent under CANCEL_COMPARE_DROP_MS
        self.dropper = Dropper(pgsock, port, database, os.path.join(
            differences, self.name + ".drops.psql.err")) if DROP_MS else None
        # Where each drop landed against its call ("before", "during", "after": LANDED), and the
        # last call's drop (a dict, or None).
        self.landed = {where: 0 for where in LANDED}
        self.last_drop = None
        self.database = database
        # Where each drop landed against the cancel's walk, from the server's log (server_log,
        # a ServerLog shared by the sides, or None where the log cannot tell), and how many
        # drops the log showed no walk for.
        self.server_log = None
        self.walked = {where: 0 for where in LANDED}
        self.unwalked = 0
        self.counts = counts
        self.dbid = int(self.sql("SELECT oid FROM pg_database WHERE datname = current_database()"))
        self.main_repo = self.repo = repository
        # The case's runs, one a copy (COPIES), and each copy's jobs by workflow job id; run and
        # jobs are the first copy's, the one compared whole.
        self.runs, self.copy_jobs = [], []
        self.run = None
        self.jobs = {}
        # (run id, a job id of it) for each copy: a run of the repository before the case's (of
        # the case before in the repository the comparison shares); earlier is the first copy's.
        self.earliers = []
        self.earlier = None
        self.last_main = None  # the runs and jobs of the last case in the shared repository
        self.last_event = 0
        self.cancel_ms = 0.0
        self.longest = (0.0, None)

    def register(self, repo, root):
        """Registers a repository of its own for a case, with its root at `root`."""
        os.makedirs(root, exist_ok=True)
        self.sql("INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
                 "state_db_path, display_name, registered_at, last_schema_version, state) "
                 "VALUES (%s, %s, %s, '', %s, now(), 10, 'active')" % (
                     quote(repo), quote("identity:" + repo), quote(root), quote(repo)))

    def prepare_start(self, repo, workflow_file):
        run = self.daemon.call("run.prepare", {"repository_id": repo,
                                               "workflow": workflow_file})["run_id"]
        self.daemon.call("run.start", {"repository_id": repo, "run_id": run})
        return run

    def start(self, workflow_file, copies, repo=None, earlier=None):
        """Prepares and starts `copies` runs of the workflow: in the shared repository, each
        copy's earlier run is that copy's of the case before there; in a repository of the
        case's own (`repo`), `earlier` is its run before them."""
        if repo is None:
            repo = self.main_repo
            if self.last_main:
                earlier = [(run, next(iter(jobs.values()))) for run, jobs in zip(*self.last_main)
                           if jobs]
        self.repo = repo
        self.earliers = (earlier or []) + [None] * copies
        self.earlier = self.earliers[0]
        self.runs, self.copy_jobs = [], []
        for _ in range(copies):
            run = self.prepare_start(repo, workflow_file)
            self.runs.append(run)
            self.copy_jobs.append(json.loads(self.sql(
                "SELECT jsonb_object_agg(workflow_job_id, job_id) FROM corvaneld.jobs WHERE "
                "repository_id = %s AND run_id = %s" % (quote(repo), quote(run)))))
        self.run, self.jobs = self.runs[0], self.copy_jobs[0]
        if repo == self.main_repo:
            self.last_main = (self.runs, self.copy_jobs)

    def cancel(self, case, wf, special, reason, cascade, copy=0):
        """recovery.cancel_job of workflow job `wf` (or a `special` job id) in the copy's run;
        (ok, data, ms, the statements' counts or None)."""
        run, job_id = self.runs[copy], self.copy_jobs[copy][wf]
        if special == "missing":
            job_id = "job_missing"
        elif special == "missing_run":
            run = "run_missing"
        elif special == "earlier":
            job_id = self.earliers[copy][1]
        params = {"repository_id": self.repo, "run_id": run, "job_id": job_id, "reason": reason}
        if cascade is not None:
            params["cascade"] = cascade
        if self.counts:
            self.counts.reset()
        drop = dropping = None
        self.last_drop = None
        if DROP_MS and cascade is True:
            drop = {"planned": DROP_MS[self.drops % len(DROP_MS)]}
            self.drops += 1
            go = threading.Event()

            def dropped():
                # Waits for the call's time, then for the drop's.
                go.wait()
                wait = drop["call"] + drop["planned"] / 1000.0 - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    drop["sent"], drop["returned"], drop["sent_wall"] = self.dropper.run(
                        "DROP INDEX CONCURRENTLY IF EXISTS corvaneld." + UPSTREAM_INDEX[0])
                except SystemExit as e:
                    drop["failed"] = str(e)
            dropping = threading.Thread(target=dropped, daemon=True)
            dropping.start()
        call, call_wall = time.monotonic(), time.time()
        if drop:
            drop["call"] = call
            go.set()
        ok, data, ms = self.daemon.request("recovery.cancel_job", params)
        answered, answered_wall = time.monotonic(), time.time()
        if drop:
            dropping.join()
            if "failed" in drop:
                raise SystemExit(drop["failed"])
            self.last_drop = landing(drop, answered)
            self.landed[self.last_drop["where"]] += 1
            if self.server_log:
                walk = find_walk(self.server_log.statements(), self.database, call_wall,
                                 answered_wall, drop["sent_wall"])
                self.last_drop["walk"] = walk
                if walk:
                    self.walked[walk["where"]] += 1
                else:
                    self.unwalked += 1
            self.sql("CREATE INDEX CONCURRENTLY IF NOT EXISTS %s %s" % UPSTREAM_INDEX)
        statements = self.counts.statements(self.dbid) if self.counts else None
        if copy == 0:
            self.cancel_ms += ms
            if ms > self.longest[0]:
                self.longest = (ms, case)
        return ok, data, ms, statements

    def normalise(self, text, copy=0):
        """A text with this side's run ids and other generated ids replaced by names (and a
        copy's own message, lease and session ids by the first copy's)."""
        text = text.replace(self.runs[copy], "RUN")
        if self.earliers[copy]:
            text = text.replace(self.earliers[copy][0], "EARLIER_RUN")
        if copy:
            text = re.sub(r"cmp_(\d+)c\d+(?![0-9])", r"cmp_\1", text)
        text = re.sub(r"\b([a-z]+)_[0-9a-f]{16,}\b", r"\1_ID", text)
        return re.sub(r"\d{4}-\d\d-\d\d[T ][0-9:.]+(Z|[+-]\d\d(:\d\d)?)?", "TIME", text)

    def snapshot(self, with_events=True):
        """The run, its jobs, messages and leases, and its events since the last snapshot."""
        r, run = quote(self.repo), quote(self.run)
        message = ("CASE WHEN {m} IS NULL OR {m} LIKE 'msgcmp%' THEN {m} ELSE 'start:' || "
                   "coalesce({wf}, '?') END")
        text = self.sql(f"""
SELECT jsonb_build_object(
 'run', (SELECT jsonb_build_array(state, stop_reason, completed_at IS NOT NULL) FROM
   corvaneld.runs WHERE repository_id = {r} AND run_id = {run}),
 'jobs', (SELECT coalesce(jsonb_object_agg(j.workflow_job_id, jsonb_build_array(j.state,
   j.completed_at IS NOT NULL, j.current_lease_id,
   {message.format(m="j.current_message_id", wf="j.workflow_job_id")})), '{{}}')
   FROM corvaneld.jobs j WHERE j.repository_id = {r} AND j.run_id = {run}),
 'messages', (SELECT coalesce(jsonb_object_agg(
   {message.format(m="m.message_id", wf="j.workflow_job_id")},
   jsonb_build_array(m.state, m.current_lease_id)), '{{}}') FROM corvaneld.queue_messages m
   LEFT JOIN corvaneld.jobs j ON j.repository_id = m.repository_id AND j.job_id = m.job_id
   WHERE m.repository_id = {r} AND m.run_id = {run}),
 'leases', (SELECT coalesce(jsonb_object_agg(l.lease_id, jsonb_build_array(l.state,
   l.release_reason, l.released_at IS NOT NULL)), '{{}}') FROM corvaneld.leases l
   WHERE l.repository_id = {r} AND l.run_id = {run}),
 'events', (SELECT coalesce(jsonb_agg(jsonb_build_array(e.event_type, j.workflow_job_id,
   e.payload_json::text, e.lease_id, e.actor_session_id,
   {message.format(m="e.message_id", wf="j.workflow_job_id")}) ORDER BY e.event_id), '[]')
   FROM corvaneld.events e LEFT JOIN corvaneld.jobs j ON j.repository_id = e.repository_id
   AND j.job_id = e.job_id WHERE e.repository_id = {r} AND e.run_id = {run}
   AND e.event_id > {self.last_event if with_events else 2 ** 62}),
 'last_event', (SELECT coalesce(max(event_id), 0) FROM corvaneld.events
   WHERE repository_id = {r} AND run_id = {run}))""")
        shot = json.loads(text)
        self.last_event = shot.pop("last_event")
        shot["events"] = [[e[0], e[1], self.normalise(e[2])] + e[3:] for e in shot["events"]]
        if not with_events:
            del shot["events"]
        return shot


# Graphs: (order, parents), the jobs in an order in which each comes after those it waits on.

def names(rng, n, style):
    """n distinct workflow job ids; "mixed" ones sort in bytes unlike their numbers, their case
    or a collation's order, and some are not ASCII."""
    if style == "plain":
        return ["j%d" % i for i in range(n)]
    prefixes = ["a", "A", "b_", "B-", "n", "x.", "_", "j", "\u00e9", "\u03a9_"]
    out = ["%s%d" % (rng.choice(prefixes), i) for i in range(n)]
    rng.shuffle(out)
    return out


def random_dag(rng, n, roots, most, style, local):
    order = names(rng, n, style)
    parents = {}
    for i, job in enumerate(order):
        if i == 0 or rng.random() < roots:
            parents[job] = []
            continue
        k = min(i, rng.randint(1, most))
        pool = range(max(0, i - local), i) if local and rng.random() < 0.7 else range(i)
        parents[job] = [order[p] for p in rng.sample(list(pool), min(k, len(pool)))]
    return order, parents


def diamonds(rng, layers, width, style):
    order, parents, levels = [], {}, []
    pool = iter(names(rng, layers * width, style))
    for level in range(layers):
        row = [next(pool) for _ in range(rng.randint(1, width) if level else
                                          rng.randint(1, 3))]
        for job in row:
            ups = []
            if level:
                ups = rng.sample(levels[-1], min(len(levels[-1]), rng.randint(1, 3)))
                for back in (2, 3):
                    if level >= back and rng.random() < 0.3:
                        ups.append(rng.choice(levels[-back]))
            parents[job] = sorted(set(ups))
            order.append(job)
        levels.append(row)
    return order, parents


def ladder(rng, n, style):
    """Job k waits on k-1 and on k-2 or k-3 (now and then on neither of those but one before)."""
    order = names(rng, n, style) if style != "plain" else ["l%d" % i for i in range(n)]
    parents = {}
    for k, job in enumerate(order):
        ups = []
        if k >= 1:
            ups.append(order[k - 1])
        if k >= 2:
            ups.append(order[k - rng.choice((2, 2, 3))] if k >= 3 else order[k - 2])
        if k >= 10 and rng.random() < 0.05:
            ups.append(order[rng.randrange(0, k - 3)])
        parents[job] = sorted(set(ups))
    return order, parents


def fan_in(rng, width, style):
    """Roots and a hub's dependents, each set waited on by one job, and jobs waiting on both."""
    order, parents = [], {}
    roots = ["r%d" % i for i in range(width)]
    mids = ["m%d" % i for i in range(rng.randint(2, width))]
    for r in roots:
        order.append(r)
        parents[r] = []
    order.append("hub")
    parents["hub"] = []
    for m in mids:
        order.append(m)
        parents[m] = ["hub"] + ([rng.choice(roots)] if rng.random() < 0.2 else [])
    order += ["sink", "sink_mids", "sink_both", "after"]
    parents["sink"] = list(roots)
    parents["sink_mids"] = list(mids)
    parents["sink_both"] = rng.sample(roots, min(3, len(roots))) + rng.sample(mids, min(3, len(
        mids))) + ["hub"]
    parents["after"] = ["sink", "sink_mids"]
    return order, parents


def chain(rng, n, style):
    """A chain c0 .. c<n-1>, jobs waiting on two of its links, and a tail after its last link."""
    order = ["c%d" % i for i in range(n)]
    parents = {job: ([order[i - 1]] if i else []) for i, job in enumerate(order)}
    for s in range(rng.randint(0, 12)):
        a, b = sorted(rng.sample(range(n), 2))
        job = "s%d" % s
        parents[job] = [order[a], order[b]]
        order.append(job)
    for t in range(rng.randint(0, 4)):
        job = "t%d" % t
        parents[job] = [order[n - 1]] + ([order[rng.randrange(n)]] if rng.random() < 0.5 else [])
        order.append(job)
    return order, parents


def hub(rng, n, style):
    """A hub and n jobs that wait for it; some wait on a second root or another dependent too;
    jobs after some of them, and a job waiting on many."""
    order = ["hub", "q"]
    parents = {"hub": [], "q": []}
    deps = names(rng, n, style)
    for i, d in enumerate(deps):
        ups = ["hub"]
        r = rng.random()
        if r < 0.05:
            ups.append("q")
        elif r < 0.1 and i:
            ups.append(deps[rng.randrange(i)])
        parents[d] = ups
        order.append(d)
    for i in range(rng.randint(0, n // 4)):
        job = "e%d" % i
        parents[job] = [rng.choice(deps)]
        order.append(job)
    parents["many"] = rng.sample(deps, min(len(deps), rng.randint(2, 50)))
    order.append("many")
    return order, parents


def hub_and_chain(rng, n, hubs, style):
    """A hub and a chain of n links; x<i> waits on the hub and on a link, some deep; y<i> on the
    hub alone, z<i> on an x and the chain's last link."""
    order = ["hub"] + ["c%d" % i for i in range(n)]
    parents = {"hub": []}
    for i in range(n):
        parents["c%d" % i] = ["c%d" % (i - 1)] if i else []
    xs = []
    for i in range(hubs):
        job = "x%d" % i
        link = rng.randrange(n) if rng.random() < 0.5 else rng.randrange(max(0, n - 20), n)
        parents[job] = ["hub", "c%d" % link]
        order.append(job)
        xs.append(job)
    for i in range(rng.randint(1, max(1, hubs // 2))):
        parents["y%d" % i] = ["hub"]
        order.append("y%d" % i)
    for i in range(rng.randint(0, 5)):
        parents["z%d" % i] = [rng.choice(xs), "c%d" % (n - 1)]
        order.append("z%d" % i)
    return order, parents


def two_parts(rng, style):
    """Two small graphs side by side in one run."""
    a_order, a_parents = random_dag(rng, rng.randint(4, 20), 0.2, 3, style, 0)
    b_order, b_parents = diamonds(rng, rng.randint(2, 5), 4, "plain")
    b_order = ["d_" + j for j in b_order]
    b_parents = {"d_" + j: ["d_" + p for p in ps] for j, ps in b_parents.items()}
    return a_order + b_order, {**a_parents, **b_parents}


# Shapes whose cost turns on which jobs wait for others: each comes with the states it is set
# to ({job: "completed" or "queued"}, the other jobs as the run's start left them) and the
# cancels sent to it first, as (kind, workflow job id, cascade). N is drawn from a few hundred
# to 3,000.

def many(rng, prefix, n, style):
    return [prefix + j for j in names(rng, n, style)]


def phases(rng, style):
    """Phases of tracks with a gate waiting on every track of its phase; track i of the next
    phase waits on track i of this one and on its gate. The phases before one are completed;
    the cascade goes from a track of its front, from a blocked track further on, or from its
    gate once its tracks are completed too."""
    count = rng.randint(3, 8)
    width = rng.randint(20, 3000 // count)
    tracks = names(rng, width, style)
    order, parents = [], {}
    for p in range(count):
        for t in tracks:
            job = "p%d.%s" % (p, t)
            parents[job] = ["p%d.%s" % (p - 1, t), "gate%d" % (p - 1)] if p else []
            order.append(job)
        parents["gate%d" % p] = ["p%d.%s" % (p, t) for t in tracks]
        order.append("gate%d" % p)
    done = rng.randrange(count)
    states = {}
    for p in range(done):
        states.update({"p%d.%s" % (p, t): "completed" for t in tracks})
        states["gate%d" % p] = "completed"
    start = rng.choice(("front", "track", "gate"))
    if start == "gate":
        states.update({"p%d.%s" % (done, t): "completed" for t in tracks})
        states["gate%d" % done] = "queued"
        cancels = [("from_gate", "gate%d" % done, True)]
    else:
        if done:
            states.update({"p%d.%s" % (done, t): "queued" for t in tracks})
        front = "p%d.%s" % (done, rng.choice(tracks))
        if start == "track" and done + 1 < count:
            cancels = [("from_track", "p%d.%s" % (rng.randrange(done + 1, count),
                                                  rng.choice(tracks)), True)]
        else:
            cancels = [("from_front", front, True)]
        if rng.random() < 0.5:
            cancels.append(("from_front", front, True))
    return order, parents, {"states": states, "cancels": cancels}


def plain_cancel(rng, style):
    """s queued, N blocked jobs t behind it, f waiting on every t; r queued, N blocked jobs k
    each waiting on r and on f. r is canceled (with the cascade or without: either cancels r
    alone, since every k still waits for f), then the cascade from s cancels all the rest."""
    n = rng.randint(200, 3000)
    ts, ks = many(rng, "t", n, style), many(rng, "k", n, style)
    parents = {"s": [], "r": [], "f": list(ts)}
    parents.update({t: ["s"] for t in ts})
    parents.update({k: ["r", "f"] for k in ks})
    order = ["s"] + ts + ["f", "r"] + ks
    return order, parents, {"states": {}, "cancels": [
        ("plain", "r", rng.choice((False, True))), ("plain_then_cascade", "s", True)]}


def cascade_all(rng, style):
    """r queued, N blocked jobs t behind it, f waiting on every t, N blocked jobs k each waiting
    on its t and on f: the cascade from r cancels all 2N+2 (now and then refused first, without
    the cascade)."""
    n = rng.randint(200, 3000)
    ts, ks = many(rng, "t", n, style), many(rng, "k", n, style)
    parents = {"r": [], "f": list(ts)}
    parents.update({t: ["r"] for t in ts})
    parents.update({k: [t, "f"] for t, k in zip(ts, ks)})
    cancels = [("cascade_all", "r", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("refused_first", "r", False))
    return ["r"] + ts + ["f"] + ks, parents, {"states": {}, "cancels": cancels}


def linked_chain(n):
    """A chain c0 .. c<n-1> whose links' dependents d<i> wait for the next link too: its jobs in
    document order and each one's upstream jobs."""
    parents = {}
    for i in range(n):
        parents["c%d" % i] = ["c%d" % (i - 1)] if i else []
        parents["d%d" % i] = ["c%d" % i] + (["c%d" % (i + 1)] if i + 1 < n else [])
    order = ["c0"] + [j for i in range(1, n) for j in ("c%d" % i, "d%d" % (i - 1))] + [
        "d%d" % (n - 1)]
    return order, parents


def waiting_chain(rng, style):
    """A chain c0 .. c<n-1> (n 250 to 2,000) where each link's dependent d<i> waits for the next
    link too: the cascade from c0 cancels all; now and then one from a link further down first."""
    n = rng.randint(250, 2000)
    order, parents = linked_chain(n)
    cancels = [("from_chain_start", "c0", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("from_chain_link", "c%d" % rng.randrange(1, n), True))
    return order, parents, {"states": {}, "cancels": cancels}


def tail_behind(rng, head, m, style):
    """m jobs behind `head`: a chain, or a tree whose jobs each wait on one before it."""
    jobs = many(rng, "u", m, style)
    tree = rng.random() < 0.5
    parents = {}
    for i, job in enumerate(jobs):
        parents[job] = [head if i == 0 else jobs[rng.randrange(i) if tree else i - 1]]
    return jobs, parents


def early_stop(rng, style):
    """r queued, a chain of 10 behind it, 300 jobs waiting on r and on the chain's last job, and
    e waiting on r and on a queued job q, with a few thousand blocked jobs behind e: the cascade
    from r cancels 311, and the jobs behind e stay; then the cascade from q cancels those."""
    order = ["r", "q"] + ["a%d" % i for i in range(1, 11)]
    parents = {"r": [], "q": [], "a1": ["r"]}
    parents.update({"a%d" % i: ["a%d" % (i - 1)] for i in range(2, 11)})
    ws = many(rng, "w", 300, style)
    parents.update({w: ["r", "a10"] for w in ws})
    parents["e"] = ["r", "q"]
    tail, tail_parents = tail_behind(rng, "e", rng.randint(1000, 3000), style)
    parents.update(tail_parents)
    cancels = [("early_stop", "r", True)]
    if rng.random() < 0.5:
        cancels.append(("behind_the_stop", "q", True))
    return order + ws + ["e"] + tail, parents, {"states": {}, "cancels": cancels}


def chain_beside_gate(rng, style):
    """A chain c0 .. c<n-1> (n 300 to 2,000) whose links' dependents d<i> wait for the next link
    too; a gate g waiting on a queued job q, and behind it a few thousand jobs, the first of
    them waiting on g and on a link of the chain: the cascade from c0 cancels the chain and its
    dependents, none behind the gate; then the cascade from q cancels those."""
    n = rng.randint(300, 2000)
    order, parents = linked_chain(n)
    order += ["q", "g"]
    parents["q"], parents["g"] = [], ["q"]
    heads = many(rng, "h", rng.randint(50, 300), style)
    for h in heads:
        parents[h] = ["g", "c%d" % rng.randrange(n)]
    order += heads
    rest = many(rng, "u", rng.randint(1000, 3000), style)
    for i, job in enumerate(rest):
        pool = heads + rest[:i]
        parents[job] = [pool[rng.randrange(len(pool))]]
        if rng.random() < 0.1:
            parents[job].append("c%d" % rng.randrange(n))
        parents[job] = sorted(set(parents[job]))
    order += rest
    cancels = [("chain_start", "c0", True)]
    if rng.random() < 0.5:
        cancels.append(("behind_the_gate", "q", True))
    return order, parents, {"states": {}, "cancels": cancels}


def shared_upstream(rng, style, n, completed):
    """A chain c0 .. c<n-1> (c0 queued, each link blocked on the one before); each link c<i> has
    a dependent k<i> waiting on it and on every job of a set S of n jobs, each of which waits on
    a queued job q. With `completed`, q and S completed. (order, parents, S)."""
    links = ["c%d" % i for i in range(n)]
    ss = many(rng, "s", n, style)
    ks = ["k%d" % i for i in range(n)]
    parents = {"q": [], "c0": []}
    parents.update({s: ["q"] for s in ss})
    parents.update({c: [links[i - 1]] for i, c in enumerate(links) if i})
    parents.update({k: [c] + ss for c, k in zip(links, ks)})
    order = ["q"] + ss + [j for i in range(n) for j in (links[i], ks[i])]
    return order, parents, ss


def shared_upstream_blocked(rng, style):
    """shared_upstream, S blocked behind q (n 60 to 300): the cascade from c0 cancels the chain
    and no k<i> (each still waits for S); now and then it is refused first, without the
    cascade; then, half the time, the cascade from q cancels S and every k<i>."""
    order, parents, _ = shared_upstream(rng, style, rng.randint(60, 300), False)
    cancels = [("chain_start", "c0", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("refused_first", "c0", False))
    if rng.random() < 0.5:
        cancels.append(("behind_the_set", "q", True))
    return order, parents, {"states": {}, "cancels": cancels}


def shared_upstream_completed(rng, style):
    """shared_upstream, q and S completed (n 60 to 300), beside 2,000 to 10,000 completed jobs
    x<i> that wait on nothing: the cascade from c0 cancels the chain and each k<i> with its link;
    now and then a cascade from a link further down first."""
    n = rng.randint(60, 300)
    order, parents, ss = shared_upstream(rng, style, n, True)
    xs = many(rng, "x", rng.randint(2000, 10000), style)
    parents.update({x: [] for x in xs})
    states = {j: "completed" for j in ["q"] + ss + xs}
    cancels = [("chain_start", "c0", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("from_chain_link", "c%d" % rng.randrange(1, n), True))
    return order + xs, parents, {"states": states, "cancels": cancels}


def waiting_crowd(rng, style):
    """A queued hub h; M blocked jobs w (M 1,000 to 5,000), each waiting on h and on a gate y,
    which waits on a queued job z (so none of them is canceled from h); a chain a1 .. a200 behind
    h. The cascade from h cancels h and its chain (now and then refused first, without the
    cascade); then, half the time, the cascade from z cancels y and every w."""
    ws = many(rng, "w", rng.randint(1000, 5000), style)
    chain_jobs = ["a%d" % i for i in range(1, 201)]
    parents = {"h": [], "z": [], "y": ["z"]}
    parents.update({w: ["h", "y"] for w in ws})
    parents.update({a: ["a%d" % (i - 1) if i > 1 else "h"]
                    for i, a in enumerate(chain_jobs, 1)})
    cancels = [("hub", "h", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("refused_first", "h", False))
    if rng.random() < 0.5:
        cancels.append(("behind_the_gate", "z", True))
    return ["h", "z", "y"] + ws + chain_jobs, parents, {"states": {}, "cancels": cancels}


SMALL_RUNS = 1000


def many_small_runs(rng, style):
    """In a repository of the case's own, SMALL_RUNS runs of two to six jobs (of four small
    workflows), prepared and started, a third of them completed and a third with their queued
    jobs completed, and the tables analysed; then one large run, prepared and started without
    analysing again: a hub and 1,000 to 4,000 jobs that wait for it, or a chain of 1,000 to
    4,000 jobs. Its cancels: for the hub, without the cascade a dependent that nothing waits
    for, the hub (refused), and the hub with the cascade; for the chain, its last link without
    the cascade and the cascade from its first (or from a link, then from its first). Each case
    prepares and starts SMALL_RUNS runs more on each side (about 10 s: the sides go at once)."""
    workflows = []
    for _ in range(4):
        n = rng.randint(2, 6)
        small = ["j%d" % i for i in range(n)]
        workflows.append((small, {j: ([small[rng.randrange(i)]] if i and rng.random() < 0.7
                                      else []) for i, j in enumerate(small)}))
    runs = [(rng.randrange(len(workflows)), rng.choice(("all", "roots", None)))
            for _ in range(SMALL_RUNS)]
    if rng.random() < 0.5:
        order, parents = hub(rng, rng.randint(1000, 4000), style)
        waited = {p for ps in parents.values() for p in ps}
        leaves = [j for j in order if j not in waited and parents[j] == ["hub"]]
        cancels = [("plain_refused", "hub", False), ("hub_cascade", "hub", True)]
        if leaves:
            cancels.insert(0, ("plain_leaf", rng.choice(leaves), False))
    else:
        n = rng.randint(1000, 4000)
        order = ["c%d" % i for i in range(n)]
        parents = {job: ([order[i - 1]] if i else []) for i, job in enumerate(order)}
        cancels = [("plain_last", order[-1], False), ("chain_start", "c0", True)]
        if rng.random() < 0.5:
            cancels.insert(1, ("from_chain_link", "c%d" % rng.randrange(1, n - 1), True))
    return order, parents, {"states": {}, "cancels": cancels,
                            "small_runs": {"workflows": workflows, "runs": runs}}


# Shapes that make a walk of the cascade, level by level, cost most beside one read of the run's
# blocked jobs with their dependency rows (and its ended jobs): jobs the walk must read that such
# a read never does, many levels of few rows, a level of many rows of which none is canceled,
# many ended upstream jobs to look up, and a dependent with thousands of upstream jobs.

NOT_BLOCKED = ("queued", "running", "failed", "skipped")


def unread_around_chain(rng, style):
    """A queued job r and a chain b0 .. b<L-1> behind it (L 3 to 30), the run's only blocked jobs
    but a few: with "dependents", 5,000 to 20,000 jobs, each waiting on a link (and now and then
    on another link or on one of a few queued jobs p), none blocked (queued, running, failed or
    skipped); with "upstream", a blocked job x<i> beside each link that waits on it and on jobs
    that are running, failed or skipped (2,000 to 10,000 in all), so never canceled; or both.
    Its cancels: the cascade from r (now and then refused first), after, now and then, a cascade
    from a link further down."""
    count = rng.randint(3, 30)
    links = ["b%d" % i for i in range(count)]
    parents = {"r": []}
    parents.update({b: [links[i - 1] if i else "r"] for i, b in enumerate(links)})
    order = ["r"] + links
    states = {}
    kind = rng.choice(("dependents", "upstream", "both"))
    if kind != "upstream":
        pool = ["p%d" % i for i in range(rng.randint(5, 50))]
        parents.update({p: [] for p in pool})
        order += pool
        weights = [rng.randint(0, 4) for _ in NOT_BLOCKED]
        weights[rng.randrange(len(weights))] += 1
        for d in many(rng, "d", rng.randint(5000, 20000), style):
            ups = [rng.choice(links)]
            if rng.random() < 0.2:
                ups.append(rng.choice(links + pool))
            parents[d] = sorted(set(ups))
            states[d] = rng.choices(NOT_BLOCKED, weights=weights)[0]
            order.append(d)
    if kind != "dependents":
        each = rng.randint(2000, 10000) // count
        for i, b in enumerate(links):
            ups = many(rng, "u%d." % i, each, style)
            for u in ups:
                parents[u] = []
                states[u] = rng.choice(NOT_BLOCKED[1:])
            parents["x%d" % i] = [b] + ups
            order += ups + ["x%d" % i]
    cancels = [("from_root", "r", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("refused_first", "r", False))
    if rng.random() < 0.3:
        cancels.insert(0, ("from_link", rng.choice(links[1:]), True))
    return order, parents, {"states": states, "cancels": cancels}


def deep_narrow(rng, style):
    """A chain c0 .. c<L-1> (L 2,000 to 6,000) where, at a share of the links (a fifth to three
    fifths), a blocked job x<i> waits on the link and on a queued job g<i> of its own (or one
    g shared by all): a level each link, each level's new dependents read and their upstream
    jobs looked up, few rows each. The cascade from c0 cancels the chain and no x<i>; now and
    then one from a link first."""
    n = rng.randint(2000, 6000)
    share = rng.uniform(0.2, 0.6)
    shared = rng.random() < 0.3
    links = ["c%d" % i for i in range(n)]
    parents = {c: [links[i - 1]] if i else [] for i, c in enumerate(links)}
    order = []
    if shared:
        parents["g"] = []
        order.append("g")
    for i, c in enumerate(links):
        order.append(c)
        if rng.random() < share:
            gate = "g" if shared else "g%d" % i
            if not shared:
                parents[gate] = []
                order.append(gate)
            parents["x%d" % i] = [c, gate]
            order.append("x%d" % i)
    cancels = [("from_chain_start", "c0", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("from_chain_link", "c%d" % rng.randrange(1, n), True))
    return order, parents, {"states": {}, "cancels": cancels}


def wide_level_unblocked(rng, style):
    """A queued job r, a blocked job a behind it, and 10,000 to 30,000 jobs that wait on a, none
    blocked (all skipped, or now and then skipped, failed and queued); half the time a chain of
    1 to 5 blocked jobs behind a too. Its cancels: a without the cascade (refused when the chain
    is there: the refusal's one level is a's dependents) now and then, and the cascade from r."""
    parents = {"r": [], "a": ["r"]}
    order = ["r", "a"]
    states = {}
    mixed = rng.random() < 0.3
    for d in many(rng, "d", rng.randint(10000, 30000), style):
        parents[d] = ["a"]
        states[d] = rng.choice(("skipped", "skipped", "failed", "queued")) if mixed else "skipped"
        order.append(d)
    if rng.random() < 0.5:
        tail = ["t%d" % i for i in range(rng.randint(1, 5))]
        parents.update({t: [tail[i - 1] if i else "a"] for i, t in enumerate(tail)})
        order += tail
    cancels = [("from_root", "r", True)]
    if rng.random() < 0.5:
        cancels.insert(0, ("wide_plain", "a", False))
    return order, parents, {"states": states, "cancels": cancels}


def ended_upstream(rng, style):
    """A queued hub h and W blocked jobs b<i> (W 50 to 500), each waiting on h and on K completed
    jobs (K 10 to 40), drawn from a pool of 2,000 to 10,000 or its own (then W at most 20,000
    over K and the levels); half the time a second level, a blocked job e<i> waiting on b<i> and
    on as many completed jobs. The cascade from h
    cancels every b<i> (and e<i>): few blocked jobs, many ended ones, all the cascade's upstream
    jobs to look up. Now and then refused first, without the cascade."""
    width, k = rng.randint(50, 500), rng.randint(10, 40)
    own = rng.random() < 0.5
    levels = 2 if rng.random() < 0.5 else 1
    if own:
        width = min(width, 20000 // (k * levels))
    pool = [] if own else many(rng, "x", rng.randint(2000, 10000), style)
    parents = {"h": []}
    parents.update({x: [] for x in pool})
    order = ["h"] + pool
    states = {x: "completed" for x in pool}
    for i in range(width):
        above = "h"
        for level, prefix in enumerate(("b", "e")[:levels]):
            if own:
                ups = ["x%s%d.%d" % (prefix, i, u) for u in range(k)]
                parents.update({u: [] for u in ups})
                states.update({u: "completed" for u in ups})
                order += ups
            else:
                ups = rng.sample(pool, k)
            job = "%s%d" % (prefix, i)
            parents[job] = sorted([above] + ups)
            order.append(job)
            above = job
    cancels = [("hub", "h", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("refused_first", "h", False))
    return order, parents, {"states": states, "cancels": cancels}


def queued_fan_in(rng, style):
    """A queued hub h and a chain c1 .. c<L> behind it (L 1 to 20); blocked jobs d<j>, each
    waiting on the hub or a link and on thousands of queued jobs, so never canceled: 1 to 10 of
    them sharing 2,000 to 10,000 of their own, or 1 to 5 each on 1,000 or more of a pool of
    2,000 to 10,000 (20,000 dependency rows at most). The cascade from h cancels the chain and no
    d<j>; now and then refused first, without the cascade."""
    count = rng.randint(1, 20)
    links = ["c%d" % i for i in range(1, count + 1)]
    parents = {"h": []}
    parents.update({c: [links[i - 1] if i else "h"] for i, c in enumerate(links)})
    order = ["h"] + links
    own = rng.random() < 0.5
    fans = rng.randint(1, 10 if own else 5)
    total = rng.randint(2000, 10000)
    pool = [] if own else many(rng, "q", total, style)
    parents.update({q: [] for q in pool})
    order += pool
    for j in range(fans):
        if own:
            ups = many(rng, "q%d." % j, max(1, total // fans), style)
            parents.update({q: [] for q in ups})
            order += ups
        else:
            ups = rng.sample(pool, rng.randint(1000, min(len(pool), 20000 // fans)))
        parents["d%d" % j] = sorted([rng.choice(["h"] + links)] + ups)
        order.append("d%d" % j)
    cancels = [("hub", "h", True)]
    if rng.random() < 0.3:
        cancels.insert(0, ("refused_first", "h", False))
    return order, parents, {"states": {}, "cancels": cancels}


def chain_beside_crowd(rng, style):
    """A queued job h and a chain of 300 to 600 behind it, beside a queued job q, a gate g
    waiting on it and 20,000 to 100,000 jobs waiting on g: the cascade from h cancels the chain
    alone, over tens of milliseconds of walking (drawn only when CANCEL_COMPARE_SHAPES names
    it: with CANCEL_COMPARE_DROP_MS, the case of a kept index dropped while a cascade walks)."""
    n = rng.randint(300, 600)
    order, parents = ["h"], {"h": []}
    for i in range(n):
        order.append("c%d" % i)
        parents["c%d" % i] = ["c%d" % (i - 1)] if i else ["h"]
    order += ["q", "g"]
    parents["q"], parents["g"] = [], ["q"]
    crowd = many(rng, "w", rng.randint(20000, 100000), style)
    for job in crowd:
        parents[job] = ["g"]
    order += crowd
    return order, parents, {"states": {}, "cancels": [("chain_start", "h", True)]}


# Small runs: a chain, or a hub with a level or few behind it, alone in its run (the repository's
# earlier runs aside), the cascade from its head the case's one cancel; drawn only when
# CANCEL_COMPARE_SHAPES names them. The cost mode's times of these are the everyday cancel's,
# a few milliseconds, which a fixed cost per level or per statement weighs on most.

def small_size(rng):
    """25 to 1,600 jobs, each doubling as likely as the next."""
    return int(round(25 * 2 ** rng.uniform(0, 6)))


def small_chain(rng, style):
    """A chain c0 .. c<n-1> alone in its run (n 25 to 1,600), c0 queued and the rest blocked: the
    cascade from c0 cancels all, a level of the walk for each link."""
    n = small_size(rng)
    order = ["c%d" % i for i in range(n)]
    parents = {c: [order[i - 1]] if i else [] for i, c in enumerate(order)}
    return order, parents, {"states": {}, "cancels": [("chain_head", "c0", True)],
                            "planned_only": True}


def small_wide(rng, style):
    """A queued hub h alone in its run with 25 to 1,600 blocked jobs in a level or a few behind
    it: its direct dependents ("direct"); dependents with one or two of their own each
    ("two_levels"); or one or two layers of diamonds, each job of the second waiting on two or
    three of the first, and a job s waiting on every job of the last ("diamonds1", "diamonds2").
    The cascade from h cancels all."""
    n = small_size(rng)
    kind = rng.choice(("direct", "two_levels", "diamonds"))
    order, parents = ["h"], {"h": []}
    if kind == "direct":
        ds = many(rng, "d", n, style)
        parents.update({d: ["h"] for d in ds})
        order += ds
    elif kind == "two_levels":
        ds = many(rng, "d", max(10, round(n / 2.5)), style)
        parents.update({d: ["h"] for d in ds})
        order += ds
        for i, d in enumerate(ds):
            for e in range(rng.randint(1, 2)):
                job = "e%d.%d" % (i, e)
                parents[job] = [d]
                order.append(job)
    else:
        layers = rng.randint(1, 2)
        kind += str(layers)
        width = max(2, (n - 1) // layers)
        first = many(rng, "d", width, style)
        parents.update({d: ["h"] for d in first})
        order += first
        last = first
        if layers == 2:
            last = many(rng, "e", width, style)
            parents.update({e: sorted(rng.sample(first, rng.randint(2, 3))) for e in last})
            order += last
        parents["s"] = sorted(last)
        order.append("s")
    return order, parents, {"states": {}, "cancels": [("hub_" + kind, "h", True)],
                            "planned_only": True}


# (name, weight, large, builder)
SHAPES = [
    ("small_random", 24, False, lambda r, s: random_dag(r, r.randint(3, 40), 0.2, 4, s, 0)),
    ("medium_random", 12, False, lambda r, s: random_dag(r, r.randint(80, 400), 0.05, 5, s, 30)),
    ("diamonds", 12, False, lambda r, s: diamonds(r, r.randint(3, 30), r.randint(2, 30), s)),
    ("ladder", 8, False, lambda r, s: ladder(r, r.randint(5, 300), s)),
    ("fan_in", 7, False, lambda r, s: fan_in(r, r.randint(2, 300), s)),
    ("chain", 6, False, lambda r, s: chain(r, r.randint(2, 200), s)),
    ("hub", 6, False, lambda r, s: hub(r, r.randint(2, 300), s)),
    ("hub_and_chain", 6, False, lambda r, s: hub_and_chain(r, r.randint(3, 200),
                                                           r.randint(1, 50), s)),
    ("two_parts", 5, False, lambda r, s: two_parts(r, s)),
    ("deep_chain", 3, True, lambda r, s: chain(r, r.randint(2000, 5000), s)),
    ("wide_hub", 3, True, lambda r, s: hub(r, r.randint(1000, 4000), s)),
    ("long_ladder", 2, True, lambda r, s: ladder(r, r.randint(2000, 4000), s)),
    ("deep_hub_and_chain", 2, True, lambda r, s: hub_and_chain(r, r.randint(1000, 3000),
                                                               r.randint(200, 2000), s)),
    ("wide_fan_in", 1, True, lambda r, s: fan_in(r, r.randint(1000, 3000), s)),
]


# Drawn in one case of five (whether is drawn from the case's number apart, so that a case drawn
# from SHAPES draws its graph, states and cancels as it did before these were added). PLANNED
# grows at its end: the entries of each addition are a group of PLANNED_GROUPS, and a planned
# case first draws its group (from the case's number apart again, each group as often as its
# weights say), so that a case of an earlier group draws as it did before a later one was added.
PLANNED = [
    ("phases", 1, True, phases),
    ("plain_cancel", 1, True, plain_cancel),
    ("cascade_all", 1, True, cascade_all),
    ("waiting_chain", 1, True, waiting_chain),
    ("early_stop", 1, True, early_stop),
    ("chain_beside_gate", 1, True, chain_beside_gate),
    ("shared_upstream_blocked", 1, True, shared_upstream_blocked),
    ("shared_upstream_completed", 1, True, shared_upstream_completed),
    ("waiting_crowd", 1, True, waiting_crowd),
    ("many_small_runs", 1, True, many_small_runs),
    ("unread_around_chain", 1, True, unread_around_chain),
    ("deep_narrow", 1, True, deep_narrow),
    ("wide_level_unblocked", 1, True, wide_level_unblocked),
    ("ended_upstream", 1, True, ended_upstream),
    ("queued_fan_in", 1, True, queued_fan_in),
    ("chain_beside_crowd", 0, True, chain_beside_crowd),
    ("small_chain", 0, False, small_chain),
    ("small_wide", 0, False, small_wide),
]
# Where each group of PLANNED begins (a group of weight 0 only where CANCEL_COMPARE_SHAPES names
# its shapes).
PLANNED_GROUPS = [0, 6, 15, 16]
PLANNED_SHARE = 0.2


def planned_pool(seed, case):
    """The group of PLANNED a planned case draws its shape from."""
    ends = PLANNED_GROUPS[1:] + [len(PLANNED)]
    groups = [PLANNED[a:b] for a, b in zip(PLANNED_GROUPS, ends)]
    weights = [sum(s[1] for s in g) for g in groups]
    pick = random.Random("%d:%d:planned-group" % (seed, case)).random() * sum(weights)
    for group, weight in zip(groups, weights):
        if pick < weight:
            return group
        pick -= weight
    return groups[-1]


def draw_graph(rng, planned, only):
    """(shape, large, order, parents, plan or None); `planned` is the group of PLANNED the case
    draws from, or None when it draws from SHAPES; `only` names the shapes to draw from, each as
    often (all as weighted when empty)."""
    if only:
        shape = rng.choice([s for s in SHAPES + PLANNED if s[0] in only])
    else:
        pool = planned or SHAPES
        shape = rng.choices(pool, weights=[s[1] for s in pool])[0]
    style = rng.choice(("plain", "mixed"))
    order, parents, *plan = shape[3](rng, style)
    return shape[0], shape[2], order, parents, plan[0] if plan else None


def write_workflow(path, case, order, parents):
    """The workflow of case `case` (a number, or a name of the case's other workflows)."""
    jobs = [{"id": j, "type": "build", "role_id": "writer", "lane_id": "main"} for j in order]
    edges = [{"from": p, "to": j, "on": "completed"} for j in order for p in parents[j]]
    doc = {"schema_version": "corvanel.workflow.v1", "workflow_id": "wf-cancel-%s" % case,
           "workflow_version": "1", "name": "Cancel comparison %s" % case,
           "branch": {"mode": "auto", "suggested_name": "feat/cancel-%s" % case},
           "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}},
           "context_docs": [], "parallelism": {}, "jobs": jobs, "edges": edges, "cycles": []}
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))


# States set by SQL.

def draw_states(rng, case, order, parents, large):
    """Per job that changes: (workflow job id, state, message, message state, lease, lease
    state, lease overdue, expired lease, repo write)."""
    done = rng.choice((0.0, 0.15, 0.35, 0.6) if large else (0.1, 0.35, 0.6, 0.85, 0.97))
    noise = rng.choice((0.0, 0.01, 0.05) if not large else (0.0, 0.0, 0.001))
    # A large graph's roots are left queued, as the start left them, half the time: a job out of
    # turn or an ended root would cut the long cascades short.
    keep_roots = large and rng.random() < 0.5
    sent_back = rng.choice((0.0, 0.03, 0.1))
    overdue = rng.choice((0.0, 0.2, 0.5))
    rest = (("queued", 45), ("claimed", 10), ("running", 10), ("waiting_human", 5),
            ("stale_lease", 5), ("failed", 8), ("canceled", 7), ("skipped", 5), ("blocked", 5))
    states, changes = {}, []
    for index, job in enumerate(order):
        root = not parents[job]
        ready = all(states[p] == "completed" for p in parents[job])
        if root and keep_roots:
            state = "queued"
        elif ready:
            state = "completed" if rng.random() < done else rng.choices(
                [s for s, _ in rest], weights=[w for _, w in rest])[0]
        elif rng.random() < noise:
            state = rng.choice(("completed", "canceled", "failed", "skipped", "queued", "claimed",
                                "running", "waiting_human", "stale_lease"))
        else:
            state = "blocked"
        states[job] = state
        message_state = {"queued": "pending", "claimed": "claimed", "running": "acked",
                         "waiting_human": "acked", "stale_lease": "blocked",
                         "completed": "completed", "failed": "dead", "canceled": "canceled",
                         "skipped": "canceled", "blocked": "blocked" if root else None}[state]
        lease = lease_state = expired = None
        late = repo_write = False
        if state in ("claimed", "running", "waiting_human"):
            lease, lease_state = "leasecmp_%d_%d" % (case, index), "active"
            late = rng.random() < overdue
        elif state in ("completed", "failed") and rng.random() < 0.05:
            # Ended with its lease still held, and overdue: the expiry leaves the job as it is.
            lease, lease_state, late = "leasecmp_%d_%d" % (case, index), "active", True
        elif state == "stale_lease" or (state in ("completed", "failed") and rng.random() < 0.5):
            lease = "leasecmp_%d_%d" % (case, index)
            lease_state = "expired" if state == "stale_lease" else "released"
        elif state == "blocked" and not root and rng.random() < sent_back:
            # Sent back to wait: it keeps its message and may hold a lease and expired ones.
            message_state = "blocked"
            if rng.random() < 0.7:
                lease, lease_state = "leasecmp_%d_%d" % (case, index), "active"
                late = rng.random() < overdue
            if rng.random() < 0.6:
                expired = "leasecmp_%d_%d_old" % (case, index)
        if expired is None and rng.random() < sent_back / 2:
            expired = "leasecmp_%d_%d_old" % (case, index)
        if lease_state == "active" and rng.random() < 0.5:
            repo_write = True
        if lease is None and expired is None and (
                (state == "blocked" and message_state is None) or (root and state == "queued")):
            continue
        message = None if root or message_state is None else "msgcmp_%d_%d" % (case, index)
        changes.append((job, state, message, message_state, lease, lease_state, late, expired,
                        repo_write))
    return changes


def planned_states(case, order, parents, states):
    """draw_states' changes for a plan's states: its jobs completed or queued, each with its
    message, or claimed, running, failed or skipped (a claimed or running job with a lease of
    its own, active and not overdue)."""
    changes = []
    for index, job in enumerate(order):
        state = states.get(job)
        if state is None or (state == "queued" and not parents[job]):
            continue
        message = None if not parents[job] else "msgcmp_%d_%d" % (case, index)
        lease = lease_state = None
        if state in ("claimed", "running"):
            lease, lease_state = "leasecmp_%d_%d" % (case, index), "active"
        message_state = {"completed": "completed", "queued": "pending", "claimed": "claimed",
                         "running": "acked", "failed": "dead", "skipped": "canceled"}[state]
        changes.append((job, state, message, message_state, lease, lease_state, False, None,
                        False))
    return changes


def copy_changes(changes, case, copy):
    """The changes for a copy of the case's run: its messages' and leases' ids its own."""
    if not copy:
        return changes
    own = lambda v: v.replace("cmp_%d_" % case, "cmp_%dc%d_" % (case, copy)) \
        if isinstance(v, str) else v
    return [(c[0], c[1], own(c[2]), c[3], own(c[4]), c[5], c[6], own(c[7]), c[8])
            for c in changes]


def small_runs_sql(repo, done):
    """The statements that end runs of a repository: each (run id, "all" or "roots"), every
    job of the run completed (and the run), or its queued jobs alone; each job with a message,
    completed."""
    if not done:
        return None
    r = quote(repo)
    rows = ",\n".join("(%s, %s)" % (quote(run), quote(mode)) for run, mode in done)
    return f"""
BEGIN;
CREATE TEMP TABLE done_runs (run_id text, mode text) ON COMMIT DROP;
INSERT INTO done_runs VALUES {rows};
UPDATE corvaneld.queue_messages m SET state = 'completed', updated_at = now()
FROM corvaneld.jobs j JOIN done_runs d ON d.run_id = j.run_id
WHERE j.repository_id = {r} AND m.repository_id = {r} AND m.message_id = j.current_message_id
  AND (d.mode = 'all' OR j.state = 'queued');
INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, state,
  current_lease_id, created_at, updated_at)
SELECT {r}, 'msgsmall_' || j.job_id, j.run_id, j.job_id, 'work', 'completed', NULL, now(), now()
FROM corvaneld.jobs j JOIN done_runs d ON d.run_id = j.run_id
WHERE j.repository_id = {r} AND d.mode = 'all' AND j.current_message_id IS NULL;
UPDATE corvaneld.jobs j SET state = 'completed', completed_at = now() - interval '1 minute',
  current_message_id = coalesce(j.current_message_id, 'msgsmall_' || j.job_id)
FROM done_runs d WHERE j.repository_id = {r} AND j.run_id = d.run_id
  AND (d.mode = 'all' OR j.state = 'queued');
UPDATE corvaneld.runs u SET state = 'completed', completed_at = now() - interval '1 minute'
FROM done_runs d WHERE u.repository_id = {r} AND u.run_id = d.run_id AND d.mode = 'all';
COMMIT"""


def state_sql(repo, run, case, changes):
    """The statements that set the drawn states in `run` (`case` names the session the leases
    are held by: the case's number, with a copy's beside it)."""
    if not changes:
        return None
    r, run_q, session = quote(repo), quote(run), quote("sescmp_%s" % case)
    sql_value = lambda v: "NULL" if v is None else (
        ("true" if v else "false") if isinstance(v, bool) else quote(str(v)))
    rows = ",\n".join("(" + ", ".join(sql_value(v) for v in c) + ")" for c in changes)
    job = ("JOIN corvaneld.jobs j ON j.repository_id = %s AND j.run_id = %s AND "
           "j.workflow_job_id = c.wf" % (r, run_q))
    terminal = "('completed', 'failed', 'canceled', 'skipped')"
    return f"""
BEGIN;
INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, slug,
  ordinal, state, registered_at) VALUES ({r}, {session}, {run_q}, 'writer', 'main', 'compare', 1,
  'active', now());
CREATE TEMP TABLE change (wf text, state text, message text, message_state text, lease text,
  lease_state text, late boolean, expired text, repo_write boolean) ON COMMIT DROP;
INSERT INTO change VALUES {rows};
INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,
  owner_session_id, state, acquired_at, expires_at, last_heartbeat_at, released_at,
  release_reason)
SELECT {r}, c.lease, {run_q}, 'job', j.job_id, {session}, c.lease_state,
  now() - interval '2 hours', CASE WHEN c.late OR c.lease_state <> 'active' THEN now() -
  interval '1 hour' ELSE now() + interval '1 day' END, now() - interval '90 minutes',
  CASE WHEN c.lease_state <> 'active' THEN now() - interval '1 hour' END,
  CASE c.lease_state WHEN 'expired' THEN 'expired' WHEN 'released' THEN c.state END
FROM change c {job} WHERE c.lease IS NOT NULL
UNION ALL
SELECT {r}, c.expired, {run_q}, 'job', j.job_id, {session}, 'expired', now() - interval '5 hours',
  now() - interval '4 hours', NULL, now() - interval '4 hours', NULL
FROM change c {job} WHERE c.expired IS NOT NULL;
UPDATE corvaneld.queue_messages m SET state = c.message_state, updated_at = now(),
  current_lease_id = CASE WHEN c.lease_state = 'active' THEN c.lease END
FROM change c {job} WHERE m.repository_id = {r} AND m.message_id = j.current_message_id
  AND c.message IS NULL;
INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, state,
  current_lease_id, created_at, updated_at)
SELECT {r}, c.message, {run_q}, j.job_id, 'work', c.message_state,
  CASE WHEN c.lease_state = 'active' THEN c.lease END, now(), now()
FROM change c {job} WHERE c.message IS NOT NULL;
UPDATE corvaneld.jobs j SET state = c.state,
  completed_at = CASE WHEN c.state IN {terminal} THEN now() - interval '1 minute' END,
  current_lease_id = CASE WHEN c.lease_state = 'active' THEN c.lease END,
  current_message_id = CASE WHEN c.state = 'canceled' THEN NULL
    ELSE coalesce(c.message, j.current_message_id) END,
  write_scope_json = CASE WHEN c.repo_write THEN '{{"repo_write": true}}'::jsonb
    ELSE j.write_scope_json END
FROM change c WHERE j.repository_id = {r} AND j.run_id = {run_q} AND j.workflow_job_id = c.wf;
COMMIT"""


# Cancels.

def draw_cancel(rng, shape, order, parents, children, jobs, earlier):
    """(kind, workflow job id, special, reason, cascade) from the run's current job states."""
    state = lambda j: jobs[j][0]
    open_jobs = [j for j in order if state(j) in OPEN]
    guarded = [j for j in open_jobs if any(state(c) == "blocked" for c in children[j])]
    ended = [j for j in order if state(j) in TERMINAL]
    reason = rng.choice(REASONS)
    kind = rng.choices(("guarded", "cascade", "any", "ended", "odd"),
                       weights=(40, 25, 20, 5, 10))[0]
    if kind in ("guarded", "cascade") and guarded:
        # The run's front (jobs none of whose upstream jobs is open) now and then: from there a
        # cascade runs over all that follows, down a chain or a ladder or out of a hub.
        front = [j for j in guarded if not any(state(p) in OPEN for p in parents[j])]
        if front and rng.random() < 0.6:
            guarded = front
        if kind == "cascade" and shape in ("chain", "deep_chain", "hub_and_chain",
                                           "deep_hub_and_chain") and rng.random() < 0.5:
            # From early in the chain, so that the cascade runs down most of it.
            links = [j for j in guarded if j.startswith("c")]
            if links:
                links.sort(key=lambda j: int(j[1:]))
                return kind, links[rng.randrange(max(1, len(links) // 10))], None, reason, True
        # Jobs with many dependents first, now and then.
        if rng.random() < 0.5:
            guarded = sorted(guarded, key=lambda j: -len(children[j]))[:5]
        return kind, rng.choice(guarded), None, reason, kind == "cascade"
    if kind == "ended" and ended:
        return kind, rng.choice(ended), None, reason, rng.choice((True, False))
    if kind == "odd":
        odd = rng.choice(("blank", "missing", "missing_run", "earlier", "no_cascade_key",
                          "cascade_as_text"))
        job = rng.choice(open_jobs or order)
        if odd == "blank":
            return "blank_reason", job, None, rng.choice(("", "   ")), True
        if odd == "missing":
            return "missing_job", job, "missing", reason, False
        if odd == "missing_run":
            return "missing_run", job, "missing_run", reason, True
        if odd == "cascade_as_text":
            return "cascade_as_text", job, None, reason, rng.choice(("true", 1))
        if odd == "earlier" and earlier:
            return "earlier_run", job, "earlier", reason, True
        return "no_cascade_key", job, None, reason, None
    return "any", rng.choice(order), None, reason, rng.choice((True, False))


# Comparison.

def short(value, limit=1500):
    text = json.dumps(value, sort_keys=True)
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


def list_difference(label, a, b):
    """Where two lists part: their lengths and a few items around the first difference."""
    i = 0
    while i < min(len(a), len(b)) and a[i] == b[i]:
        i += 1
    lo, hi = max(0, i - 3), i + 6
    return ["%s: %d and %d items, the same up to item %d" % (label, len(a), len(b), i),
            "    before [%d:%d]: %s" % (lo, hi, short(a[lo:hi])),
            "    after  [%d:%d]: %s" % (lo, hi, short(b[lo:hi]))]


def dict_difference(label, a, b):
    keys = sorted(set(a) | set(b))
    differ = [k for k in keys if a.get(k) != b.get(k)]
    out = ["%s: %d of %d differ" % (label, len(differ), len(keys))]
    for k in differ[:15]:
        out.append("    %s: before %s, after %s" % (k, short(a.get(k), 300),
                                                   short(b.get(k), 300)))
    if len(differ) > 15:
        out.append("    ...")
    return out


def flat(value):
    """Whether a value prints short: no object, no list of more than 8 items."""
    return not isinstance(value, dict) and (not isinstance(value, list) or len(value) <= 8)


def differences(a, b, path=""):
    """Lines saying where a (before) and b (after) differ."""
    if a == b:
        return []
    if isinstance(a, dict) and isinstance(b, dict):
        if len(a) > 8 and all(flat(v) for v in a.values()) and all(flat(v) for v in b.values()):
            return dict_difference(path or "value", a, b)
        out = []
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                out.append("%s.%s: before %s, after %s" % (path, k, short(a.get(k), 600),
                                                          short(b.get(k), 600)))
            else:
                out += differences(a[k], b[k], path + "." + k)
        return out
    if isinstance(a, list) and isinstance(b, list) and (len(a) > 8 or len(b) > 8):
        return list_difference(path, a, b)
    return ["%s: before %s, after %s" % (path or "value", short(a), short(b))]


def answer_line(answer):
    """An answer in a line: the refusal, or the cancel with the count of its cascade's jobs."""
    data = answer["data"] or {}
    if not answer["ok"]:
        return "refused %s: %s" % (data.get("code"), short(data.get("message"), 600))
    down = data.get("downstream_canceled") or []
    return "%s (previous state %s), %d canceled after it%s, run %s" % (
        data.get("status"), data.get("previous_state"), len(down),
        (": " + ", ".join(str(d) for d in down[:8]) + (", ..." if len(down) > 8 else ""))
        if down else "", data.get("run_state"))


def answer_view(side, ok, data, copy=0):
    """The answer with the side's ids replaced, as a comparable value: each job canceled after
    the first as "WORKFLOW_JOB_ID PREVIOUS_STATE" when its job id is the run's job of that
    workflow job id (as it is unless something is wrong), else in full."""
    data = json.loads(side.normalise(json.dumps(data, sort_keys=True), copy))
    if ok and isinstance(data, dict) and isinstance(data.get("downstream_canceled"), list):
        data["downstream_canceled"] = [
            "%s %s" % (d["workflow_job_id"], d.get("previous_state"))
            if isinstance(d, dict) and set(d) == {"job_id", "workflow_job_id", "previous_state"}
            and d["job_id"] == "job_RUN_%s" % d["workflow_job_id"] else d
            for d in data["downstream_canceled"]]
    return {"ok": ok, "data": data}


class Ledger:
    """Each cancel's cost on both sides: the flagged ones printed as they come, every one in a
    file of tab-separated lines, sums by shape and a last line at the end."""
    COLUMNS = ("seed", "case", "shape", "cancel", "kind", "job", "cascade", "answer",
               "before_hit", "before_read", "before_ms", "before_how", "before_heaviest",
               "after_hit", "after_read", "after_ms", "after_how", "after_heaviest", "flagged",
               "flags", "before_temp_blocks", "after_temp_blocks", "before_ms_calls",
               "after_ms_calls", "before_buffers_calls", "after_buffers_calls",
               "within_time_bound")
    KINDS = ("buffers", "time", "temp")

    def __init__(self, path):
        self.path = path
        self.file = open(path, "w")
        self.file.write("\t".join(self.COLUMNS) + "\n")
        self.cancels = 0
        self.flagged = []  # (seed, case, shape, cancel, job, cascade, before, after, flags)
        # shape: [cancels, before buffers, after buffers, flagged, before ms, after ms, before
        # temporary blocks, after temporary blocks, flagged on buffers, on time, on temp]
        self.shapes = {}
        self.totals = [0, 0]
        self.times = [0.0, 0.0]
        self.temps = [0, 0]
        self.kinds = {kind: {"after": 0, "before": 0} for kind in self.KINDS}
        # (after/before, where), (before/after, where): of buffers, then of time (over the
        # cancels that take TIME_LEAST_MS or more on one side)
        self.most = [(0.0, None), (0.0, None)]
        self.most_time = [(0.0, None), (0.0, None)]
        # The time bound, by shape: [cancels, within, (the largest after/before, where)]; and
        # the cancels past it, each (shape, where, job, before ms, after ms).
        self.bound = {}
        self.past_bound = []

    def add(self, what, seed, case, shape, k, kind, wf, cascade, answer, costs):
        b, a = costs
        self.cancels += 1
        self.totals[0] += b.buffers
        self.totals[1] += a.buffers
        self.times[0] += b.ms
        self.times[1] += a.ms
        self.temps[0] += b.temp
        self.temps[1] += a.temp
        where = "case %d cancel %d" % (case, k)
        for most, x, y in ((self.most, b.buffers, a.buffers), (self.most_time, b.ms, a.ms)):
            if most is self.most_time and max(x, y) < TIME_LEAST_MS:
                continue
            for i, ratio in enumerate((y / max(x, 1), x / max(y, 1))):
                if ratio > most[i][0]:
                    most[i] = (ratio, where)
        flags = flags_of(b, a)
        for flag, side, _ in flags:
            self.kinds[flag][side] += 1
        row = self.shapes.setdefault(shape, [0] * 11)
        for i, v in enumerate((1, b.buffers, a.buffers, bool(flags), b.ms, a.ms, b.temp, a.temp)
                              + tuple(any(f[0] == kind for f in flags) for kind in self.KINDS)):
            row[i] += v
        within = a.ms <= max(BOUND_RATIO * b.ms, b.ms + BOUND_SLACK_MS)
        bound = self.bound.setdefault(shape, [0, 0, (0.0, None)])
        bound[0] += 1
        bound[1] += within
        ratio = a.ms / b.ms if b.ms > 0 else float("inf")
        if bound[2][1] is None or ratio > bound[2][0]:
            bound[2] = (ratio, "shape %s %s" % (shape, where))
        if not within:
            self.past_bound.append((shape, where, wf, b.ms, a.ms))
        calls = lambda values, form: ",".join(form % v for v in values)
        self.file.write("\t".join(str(v) for v in (
            seed, case, shape, k, kind, wf, cascade, answer,
            b.hit, b.read, "%.1f" % b.ms, ",".join(b.how), b.heaviest(1, 80)[0],
            a.hit, a.read, "%.1f" % a.ms, ",".join(a.how), a.heaviest(1, 80)[0],
            int(bool(flags)), ",".join("%s:%s" % (f, side) for f, side, _ in flags),
            b.temp, a.temp, calls(b.times, "%.1f"), calls(a.times, "%.1f"),
            calls(b.buffers_each, "%d"), calls(a.buffers_each, "%d"), int(within))) + "\n")
        self.file.flush()
        if not flags:
            return
        self.flagged.append((seed, case, shape, k, wf, cascade, b, a, flags))
        print("COST %s, cancel %d (%s): job %s, cascade %s: %s" % (what, k, kind, wf, cascade,
                                                                   answer))
        print("  flagged: " + "; ".join(
            "%s, %s costs more (%s)" % (flag, side, "this build" if side == "after" else
                                        "the other build") for flag, side, _ in flags))
        print("  before: %s" % b.line())
        print("  after:  %s" % a.line())
        for flag, side, ratio in flags:
            words = FLAG_WORDS[flag][0] % ratio if ratio else FLAG_WORDS[flag][1]
            if flag == "temp":
                words += " (%.1f MiB)" % ((a if side == "after" else b).temp_bytes / 2 ** 20)
            if flag == "buffers":
                print("  %s %s; the after side's walk %s" % (
                    side, words, "stopped early (%s)" % " and ".join(a.how) if a.how else
                    "ran without a statement of an early stop"))
            else:
                print("  %s %s" % (side, words))
        shown = set()
        for flag, side, _ in flags:
            temp = flag == "temp"
            if (side, temp) in shown:
                continue
            shown.add((side, temp))
            more = a if side == "after" else b
            print("  the %s side's statements that %s:" % (
                side, "wrote the most temporary blocks" if temp else "read most"))
            for line in more.heaviest(temp=temp):
                print("    " + line)
        sys.stdout.flush()

    def report(self):
        self.file.close()
        print("cost by shape (buffers the cancels' statements hit or read; after/before; the "
              "flagged cancels, by kind; the cancels' time, medians, and temporary blocks "
              "written):")
        for shape, (n, b, a, f, bms, ams, btemp, atemp, fb, ft, fp) in sorted(
                self.shapes.items()):
            print("  %-25s %4d cancels, before %10d, after %10d, %7.2f, %d flagged "
                  "(buffers %d, time %d, temp %d); time before %.0f ms, after %.0f ms; temporary "
                  "blocks before %d, after %d" % (shape, n, b, a, a / max(b, 1), f, fb, ft, fp,
                                                  bms, ams, btemp, atemp))
        if self.flagged:
            print("flagged cancels (seed case shape cancel job cascade: before buffers ms, "
                  "after buffers ms, how the after side read; the flags, each with the side "
                  "that costs more):")
            for seed, case, shape, k, wf, cascade, b, a, flags in self.flagged:
                print("  %d %d %s %d %s %s: %d %.0f ms, %d %.0f ms%s; %s" % (
                    seed, case, shape, k, wf, cascade, b.buffers, b.ms, a.buffers, a.ms,
                    ", " + " and ".join(a.how) if a.how else "",
                    ", ".join("%s %s %s" % (flag, side, "%.1f" % ratio if ratio else "-")
                              for flag, side, ratio in flags)))
        kinds = self.kinds
        print("cost: %d cancels, %d flagged (%d where after reads more, %d where before does; "
              "time: %d where after takes longer, %d where before does; temporary files: %d "
              "where after writes more, %d where before does); buffers before %d, after %d "
              "(after/before %.2f); the largest ratios after/before %.1f (%s), before/after %.1f "
              "(%s); time before %.1f s, after %.1f s (after/before %.2f, each cancel's the "
              "median of %d calls), the largest ratios of cancels of %.0f ms or more after/before "
              "%.1f (%s), before/after %.1f (%s); temporary blocks written before %d, after %d; "
              "each cancel's costs in %s" % (
                  self.cancels, len(self.flagged), kinds["buffers"]["after"],
                  kinds["buffers"]["before"], kinds["time"]["after"], kinds["time"]["before"],
                  kinds["temp"]["after"], kinds["temp"]["before"],
                  self.totals[0], self.totals[1], self.totals[1] / max(self.totals[0], 1),
                  self.most[0][0], self.most[0][1], self.most[1][0], self.most[1][1],
                  self.times[0] / 1000, self.times[1] / 1000,
                  self.times[1] / max(self.times[0], 1e-9), COPIES, TIME_LEAST_MS,
                  self.most_time[0][0], self.most_time[0][1], self.most_time[1][0],
                  self.most_time[1][1], self.temps[0], self.temps[1], self.path))
        self.report_bound()

    def report_bound(self):
        """The time bound by shape and over all: how many cancels are within it, the largest
        after/before ratio and where, and the cancels past it."""
        print("time bound (after's median at most the larger of %g times before's and before's "
              "plus %g ms), by shape:" % (BOUND_RATIO, BOUND_SLACK_MS))
        line = lambda n, w, most: "within: %d of %d cancels (largest ratio %.2f, %s)" % (
            w, n, most[0], most[1])
        for shape, (n, w, most) in sorted(self.bound.items()):
            print("  %-25s %s" % (shape, line(n, w, most)))
        if self.past_bound:
            print("cancels past the time bound (shape, case, cancel, job: before ms, after ms):")
            for shape, where, wf, b, a in self.past_bound[:30]:
                print("  %s %s %s: %.1f ms, %.1f ms" % (shape, where, wf, b, a))
            if len(self.past_bound) > 30:
                print("  ... (%d in all; each in %s, column within_time_bound)" % (
                    len(self.past_bound), self.path))
        rows = list(self.bound.values())
        most = max((r[2] for r in rows), key=lambda m: m[0], default=(0.0, None))
        print("time bound: " + line(sum(r[0] for r in rows), sum(r[1] for r in rows), most))


def set_up(side, case, order, parents, plan, changes):
    """One side's part of a case: its workflow written, a run of it prepared and started for
    each copy (COPIES), and the states set by SQL in each; a plan with small runs has them, in a
    repository of the case's own, made first and the tables analysed."""
    repo = earlier = None
    root = side.root
    small = (plan or {}).get("small_runs")
    if small:
        repo, root = "repo_cancel_runs%d" % case, "%s_runs%d" % (side.root, case)
        side.register(repo, root)
        for i, (small_order, small_parents) in enumerate(small["workflows"]):
            write_workflow(os.path.join(root, "small%d.json" % i), "%d-small%d" % (case, i),
                           small_order, small_parents)
        runs = [side.prepare_start(repo, "small%d.json" % w) for w, _ in small["runs"]]
        sql = small_runs_sql(repo, [(run, mode) for run, (_, mode) in zip(runs, small["runs"])
                                    if mode])
        if sql:
            side.sql(sql)
        side.sql("ANALYZE corvaneld.jobs, corvaneld.job_dependencies, corvaneld.queue_messages, "
                 "corvaneld.leases, corvaneld.runs")
        last = side.sql("SELECT min(job_id) FROM corvaneld.jobs WHERE repository_id = %s AND "
                        "run_id = %s" % (quote(repo), quote(runs[-1])))
        earlier = [(runs[-1], last)] * COPIES
    write_workflow(os.path.join(root, "cancel%d.json" % case), case, order, parents)
    side.start("cancel%d.json" % case, COPIES, repo, earlier)
    for copy, run in enumerate(side.runs):
        sql = state_sql(side.repo, run, case if not copy else "%dc%d" % (case, copy),
                        copy_changes(changes, case, copy))
        if sql:
            side.sql(sql)
    if COST:
        # Each side's pages marked visible alike (not analysed: the statistics stay as the case
        # left them), so that neither side's reads fetch rows that the other's find in an index
        # alone only because a vacuum of its own came by at another time.
        side.sql("VACUUM corvaneld.jobs, corvaneld.job_dependencies, corvaneld.queue_messages, "
                 "corvaneld.leases")


KEPT = ("idx_queue_pending_work_pick", "idx_job_dependencies_upstream", "idx_leases_expired_job")


def kept_indexes(side):
    return side.sql("SELECT coalesce(string_agg(c.relname, ' ' ORDER BY c.relname), '') FROM "
                    "pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indisvalid AND "
                    "c.relname IN (%s)" % ", ".join(quote(k) for k in KEPT)).split()


def wait_for_kept_indexes(sides):
    """A daemon builds its kept indexes once, a little after it starts, and not again while it
    runs: each side's are waited for (20 s at most: a daemon may keep none) and for the build to
    let go of its lock."""
    until = time.monotonic() + 20
    for side in sides:
        while len(kept_indexes(side)) < len(KEPT) and time.monotonic() < until:
            time.sleep(0.2)
        while side.sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                       "database = (SELECT oid FROM pg_database WHERE datname = "
                       "current_database())") != "0" and time.monotonic() < until + 20:
            time.sleep(0.2)


def drop_kept_indexes(sides):
    """The kept indexes of dependency rows by upstream job and of expired leases by job dropped
    (as they are before a daemon has built them, or when a build failed), so that the cancels
    read without them; once the daemons have built theirs."""
    wait_for_kept_indexes(sides)
    for side in sides:
        found = kept_indexes(side)
        for index in KEPT[1:]:
            side.sql("DROP INDEX IF EXISTS corvaneld.%s" % index)
        print("(%s: the kept indexes %s dropped; it had built %s)" % (
            side.name, " and ".join(KEPT[1:]), " ".join(found) or "none"))


def watch_walks(sides, pgsock):
    """The server's log (DIR/log where the socket directory is DIR/sock, as scripts/pg keeps
    them), for the drops' places against the cancels' walks, where it logs every statement with
    the prefix that names its database; otherwise a line that the walks' spans are unknown."""
    path = os.path.join(os.path.dirname(os.path.abspath(pgsock)), "log")
    settings = sides[0].sql("SELECT current_setting('log_min_duration_statement') || '|' || "
                            "current_setting('log_line_prefix')")
    if not os.path.isfile(path) or not os.access(path, os.R_OK):
        why = "no server log at " + path
    elif settings != "0|" + LOG_PREFIX:
        why = "the server does not log every statement with the prefix %r (%s)" % (
            LOG_PREFIX, settings)
    else:
        log = ServerLog(path)
        for side in sides:
            side.server_log = log
        return
    print("(the walk's span is unknown: %s; the drops are placed against the call only)" % why,
          flush=True)


def main(argv):
    if len(argv) != 9:
        sys.exit(__doc__)
    pgsock, port, repository = argv[3:6]
    graphs, seed, out_dir = int(argv[6]), int(argv[7]), argv[8]
    os.makedirs(out_dir, exist_ok=True)
    counts = Counts(pgsock, port, os.path.join(out_dir, "counts.psql.err")) if COST else None
    sides = [Side(spec, pgsock, port, repository, out_dir, counts) for spec in argv[1:3]]
    if DROP_MS:
        watch_walks(sides, pgsock)
    without = os.environ.get("CANCEL_COMPARE_NO_KEPT_INDEXES", "") not in ("", "0")
    if without:
        drop_kept_indexes(sides)
    elif COST:
        # The builds' statements are not counted in a cancel's.
        wait_for_kept_indexes(sides)
    ledger = Ledger(os.path.join(os.path.dirname(os.path.abspath(out_dir)), "costs.tsv")) \
        if COST else None
    only = os.environ.get("CANCEL_COMPARE_CASES", "")
    cases = [int(c) for c in only.split(",") if c.strip()] if only else range(graphs)
    began = time.monotonic()
    total_cancels = refused = cascaded = 0
    longest_cascade = (0, None)
    found = []
    shapes = {}
    drawn = {s.strip() for s in os.environ.get("CANCEL_COMPARE_SHAPES", "").split(",")
             if s.strip()}
    unknown = drawn - {s[0] for s in SHAPES + PLANNED}
    if unknown:
        sys.exit("cancel_compare.py: CANCEL_COMPARE_SHAPES: no shape %s (the shapes: %s)" % (
            ", ".join(sorted(unknown)), ", ".join(s[0] for s in SHAPES + PLANNED)))
    for n, case in enumerate(cases):
        rng = random.Random("%d:%d" % (seed, case))
        planned = random.Random("%d:%d:planned" % (seed, case)).random() < PLANNED_SHARE
        shape, large, order, parents, plan = draw_graph(
            rng, planned_pool(seed, case) if planned else None, drawn)
        shapes[shape] = shapes.get(shape, 0) + 1
        children = {j: [] for j in order}
        for j in order:
            for p in parents[j]:
                children[p].append(j)
        edges = sum(len(p) for p in parents.values())
        what = "seed %d case %d: %s of %d jobs and %d edges" % (seed, case, shape, len(order),
                                                              edges)
        changes = planned_states(case, order, parents, plan["states"]) if plan else \
            draw_states(rng, case, order, parents, large)
        # Both sides at once: each on a daemon and a database of its own.
        set_up_began = time.monotonic()
        with ThreadPoolExecutor(len(sides)) as pool:
            for done in [pool.submit(set_up, side, case, order, parents, plan, changes)
                         for side in sides]:
                done.result()
        if VERBOSE:
            print("    case %d %s: %s set up in %.1f s" % (
                case, shape, "the run" if COPIES == 1 else "%d copies of the run" % COPIES,
                time.monotonic() - set_up_began), flush=True)
        shots = [side.snapshot(with_events=False) for side in sides]
        step = ("the states set by SQL", shots[0], shots[1])
        ahead = list(plan["cancels"]) if plan else []
        # A plan's cancels, and now and then one more (none where the plan says "planned_only").
        if plan:
            cancels = len(ahead) + (0 if plan.get("planned_only") else rng.randint(0, 1))
        else:
            cancels = rng.randint(2, 3) if large else rng.randint(1, 4)
        follow = None
        k = 0
        while True:
            label, a, b = step
            if "answer" in a and a["answer"]["ok"] != b["answer"]["ok"]:
                # One side canceled, the other refused: both answers are printed as they are.
                lines = ["answer: one side canceled, the other refused"] + differences(
                    a["state"], b["state"], ".state")
            else:
                lines = differences(a, b)
            if lines:
                found.append(case)
                print("DIFFERENCE %s, after %s" % (what, label))
                if "answer" in a:
                    print("  answers: before %s" % answer_line(a["answer"]))
                    print("           after  %s" % answer_line(b["answer"]))
                for line in lines:
                    print("  " + line)
                path = os.path.join(out_dir, "seed%d-case%d-%d.json" % (seed, case, k))
                with open(path, "w") as f:
                    json.dump({"case": what, "step": label, "before": a, "after": b}, f,
                              indent=1, sort_keys=True)
                print("  (both sides in %s)" % path, flush=True)
                break
            # A refusal without the cascade is followed by the same cancel with it, past the
            # case's count too.
            if k >= cancels and not follow:
                break
            if follow:
                kind, wf, special, reason, cascade = follow
                follow = None
            elif ahead:
                kind, wf, cascade = ahead.pop(0)
                special, reason = None, rng.choice(REASONS)
            else:
                kind, wf, special, reason, cascade = draw_cancel(
                    rng, shape, order, parents, children, shots[0]["jobs"], sides[0].earlier)
            k += 1
            # Each side's answers, times and counted statements, one a copy of the run.
            every = [[None] * COPIES for _ in sides]
            times = [[0.0] * COPIES for _ in sides]
            counted = [[None] * COPIES for _ in sides]
            for copy in range(COPIES):
                # The two sides go first in turns.
                for i in ((0, 1) if (case + k + copy) % 2 == 0 else (1, 0)):
                    try:
                        ok, data, ms, statements = sides[i].cancel(case, wf, special, reason,
                                                                   cascade, copy)
                    except NoAnswer as e:
                        print("NO ANSWER %s, cancel %d of %s%s: the %s daemon: %s" % (
                            what, k, wf, " (copy %d of the run)" % (copy + 1) if copy else "",
                            sides[i].name, e), flush=True)
                        print("cancel comparison: stopped after %d graphs, %d cancels" % (
                            n + 1, total_cancels))
                        sys.exit(1)
                    every[i][copy] = answer_view(sides[i], ok, data, copy)
                    if sides[i].last_drop:
                        print(drop_line(sides[i].name, "case %d cancel %d (%s)%s" % (
                            case, k, wf,
                            ", copy %d" % (copy + 1) if COPIES > 1 else ""),
                            sides[i].last_drop), flush=True)
                    times[i][copy], counted[i][copy] = ms, statements
            answers = [side_answers[0] for side_answers in every]
            total_cancels += 1
            label = "cancel %d (%s: job %s%s, cascade %s, reason %r)" % (
                k, kind, wf, " as the " + special + " job" if special else "", cascade, reason)
            # A copy of the run answered otherwise than the first: the copies' times are not of
            # the same cancel.
            unlike = [(i, c) for i in range(len(sides)) for c in range(1, COPIES)
                      if every[i][c] != every[i][0]]
            if unlike:
                found.append(case)
                print("DIFFERENCE %s, after %s: a copy of the run answered otherwise than the "
                      "first" % (what, label))
                for i, c in unlike:
                    print("  %s, the first copy: %s" % (sides[i].name, answer_line(every[i][0])))
                    print("  %s, copy %d:        %s" % (sides[i].name, c + 1,
                                                        answer_line(every[i][c])))
                    for line in differences(every[i][0], every[i][c]):
                        print("  " + line)
                path = os.path.join(out_dir, "seed%d-case%d-%d-copies.json" % (seed, case, k))
                with open(path, "w") as f:
                    json.dump({"case": what, "step": label, "answers": {
                        side.name: every[i] for i, side in enumerate(sides)}}, f, indent=1,
                        sort_keys=True)
                print("  (every copy's answers in %s)" % path, flush=True)
                break
            ok, data = answers[0]["ok"], answers[0]["data"] or {}
            if not ok:
                refused += 1
                if kind == "guarded" and str(data.get("message", "")).startswith(
                        "job has blocked dependents") and rng.random() < 0.8:
                    follow = ("guarded_then_cascade", wf, None, reason, True)
            else:
                down = len(data.get("downstream_canceled") or [])
                cascaded += down
                if down > longest_cascade[0]:
                    longest_cascade = (down, "case %d" % case)
            shots = [side.snapshot() for side in sides]
            costs = [Cost(list(zip(counted[i], times[i])), counts.block_size)
                     for i in range(len(sides))] if ledger else None
            if VERBOSE:
                print("    case %d %s cancel %d %s %s cascade=%s: %s (%s)" % (
                    case, shape, k, kind, wf, cascade,
                    "canceled %d, run %s" % (len(data.get("downstream_canceled") or []),
                                             data.get("run_state")) if ok else
                    "%s: %s" % (data.get("code"), str(data.get("message"))[:100]),
                    ", ".join("%s %.0f ms%s" % (
                        side.name, t[0], " (copies: %s ms), %d buffers, %d temporary blocks" % (
                            ", ".join("%.0f" % ms for ms in t[1:]), cost.buffers, cost.temp)
                        if cost else "")
                              for side, t, cost in zip(sides, times, costs or [None] * 2))),
                    flush=True)
            if ledger:
                ledger.add(what, seed, case, shape, k, kind, wf, cascade,
                           "canceled %d after it" % len(data.get("downstream_canceled") or [])
                           if ok else "refused (%s)" % data.get("code"), costs)
            step = (label, {"answer": answers[0], "state": shots[0]},
                    {"answer": answers[1], "state": shots[1]})
        if (n + 1) % 25 == 0 or n + 1 == len(cases):
            print("  %d/%d graphs, %d cancels, %d differences, %.0f s (cancels: %s)" % (
                n + 1, len(cases), total_cancels, len(found), time.monotonic() - began,
                ", ".join("%s %.1f s" % (s.name, s.cancel_ms / 1000) for s in sides)),
                flush=True)
    if without:
        for side in sides:
            back = [k for k in kept_indexes(side) if k in KEPT[1:]]
            if back:
                print("(%s: the dropped indexes were built again during the run: %s)" % (
                    side.name, " ".join(back)))
    print("shapes: " + ", ".join("%s %d" % kv for kv in sorted(shapes.items())))
    print("cancels refused: %d of %d; jobs canceled by cascades: %d, the most by one cancel: %d"
          " (%s)" % (refused, total_cancels, cascaded, longest_cascade[0], longest_cascade[1]))
    for s in sides:
        print("%s: the cancels took %.1f s in all, the longest %.0f ms (case %s)" % (
            s.name, s.cancel_ms / 1000, s.longest[0], s.longest[1]))
    if DROP_MS:
        for s in sides:
            if s.server_log:
                print("%s: drops: %d during the walk, %d after it, %d before it%s (against the "
                      "call: %d during it, %d after it, %d before it)" % (
                          s.name, s.walked["during"], s.walked["after"], s.walked["before"],
                          ", %d with no walk in the server's log" % s.unwalked
                          if s.unwalked else "",
                          s.landed["during"], s.landed["after"], s.landed["before"]))
            else:
                print("%s: drops: %d during the call, %d after it, %d before it" % (
                    s.name, s.landed["during"], s.landed["after"], s.landed["before"]))
    if ledger:
        ledger.report()
    if found:
        print("cancel comparison: %d graphs, %d cancels, %d differences (seed %d, cases %s)" % (
            len(cases), total_cancels, len(found), seed, ",".join(str(c) for c in found)))
        sys.exit(1)
    print("cancel comparison: %d graphs, %d cancels, all equal" % (len(cases), total_cancels))


if __name__ == "__main__":
    main(sys.argv)
