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
    beside a gate with thousands behind it), each with its states and first cancels;
    CANCEL_COMPARE_SHAPES=a,b in the environment draws those shapes only, each as often;
  - its workflow is written into both repositories and a run of it prepared and started on both
    (the roots queued, the other jobs blocked);
  - the same states are set by SQL on both: jobs completed, canceled, failed, skipped, queued,
    claimed, running, waiting for a human or with a stale lease, as a run that went on for a
    while leaves them (most jobs stay blocked), now and then a job out of turn; with the
    messages and leases such jobs hold (some leases overdue, some jobs writing to the
    repository, some ended jobs still holding an overdue lease), blocked jobs sent back to wait
    with a message and a lease, and expired leases of earlier claims (a PLANNED graph: its own
    jobs completed or queued, the others as the start left them);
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
and created in its postgres database: the counts are reset right before each call and read
right after it, from the postgres database (so that neither is counted), and the shared buffers
the top-level statements of each side's database hit and read are that side's cost. A cancel is
flagged when one side reads more than FLAG_RATIO times the other's buffers, and FLAG_LEAST or
more; it is printed with both sides' costs, how each read the cascade where a statement's text
tells it (HOW) and the statements that read most. Every cancel's costs go to costs.tsv beside
DIFFERENCES_DIR, and the run ends with the buffers by shape, the flagged cancels and a line
"cost: ..." (before "cancel comparison: ...").
"""
import json
import os
import random
import re
import socket
import subprocess
import sys
import time

LIMIT = float(os.environ.get("CANCEL_COMPARE_LIMIT", "600"))
# The daemon client of the large-operation rows, waiting as long for an answer.
os.environ["BENCH_LARGE_OPS_LIMIT"] = str(LIMIT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from large_ops import Daemon, NoAnswer  # noqa: E402
# Set, a line for each cancel: what was sent, what the before side answered and how long each
# side took.
VERBOSE = os.environ.get("CANCEL_COMPARE_VERBOSE", "") not in ("", "0")
# Set, the shared buffers each cancel's statements hit and read are counted on both sides
# (pg_stat_statements, on the cluster bench/cancel_compare.sh started for it).
COST = os.environ.get("CANCEL_COMPARE_COST", "") not in ("", "0")
# A cancel is flagged when one side reads more than FLAG_RATIO times the other's buffers and at
# least FLAG_LEAST of them.
FLAG_RATIO, FLAG_LEAST = 3.0, 1000
# Statements that tell how a cancel read its cascade, by their text: the blocked jobs reached
# from the job (where the walk stopped early), or the run's blocked jobs read whole. A statement
# shows its constants as parameters ($3) when pg_stat_statements met it first as it was parsed,
# and as written when a connection ran it prepared before the counts were reset.
HOW = (("reach", re.compile(r"^\s*WITH RECURSIVE reach\b")),
       ("run's blocked jobs", re.compile(
           r"FROM\s+corvaneld\.jobs\s+(j\s+)?WHERE\s+(j\.)?repository_id\s+=\s+\$1::text\s+AND\s+"
           r"(j\.)?run_id\s+=\s+\$2::text\s+AND\s+(j\.)?state\s+=\s+('blocked'|\$\d+)")))
TERMINAL = ("completed", "failed", "canceled", "skipped")
OPEN = ("blocked", "queued", "claimed", "running", "stale_lease", "waiting_human")
REASONS = ("not needed", "  wrong plan ", "superseded", 'plan changed: redo "b"')


class Psql:
    """One psql session kept open: each query's output read up to a line of its own."""
    MARK = "--end-of-answer--"

    def __init__(self, pgsock, port, database, errors):
        self.errors = errors
        self.proc = subprocess.Popen(
            ["psql", "-X", "-q", "-At", "-h", pgsock, "-p", port, "-U", "postgres", "-d",
             database, "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(errors, "w"), text=True)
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


class Cost:
    """The shared buffers one call's statements hit and read, and its time."""

    def __init__(self, statements, ms):
        top = [s for s in statements if s["top"]]
        self.hit = sum(s["hit"] for s in top)
        self.read = sum(s["read"] for s in top)
        self.ms = ms
        self.how = sorted({label for label, text in HOW for s in statements
                           if s["calls"] and text.search(s["query"])})
        self.statements = sorted(statements, key=lambda s: -(s["hit"] + s["read"]))

    @property
    def buffers(self):
        return self.hit + self.read

    def line(self):
        return "%d buffers (%d hit, %d read), %.0f ms%s" % (
            self.buffers, self.hit, self.read, self.ms,
            ", read " + " and ".join(self.how) if self.how else "")

    def heaviest(self, count=3, width=200):
        """The statements that read most, a line each (at least one, empty when none read)."""
        return ["%d buffers in %d call%s%s: %s" % (
            s["hit"] + s["read"], s["calls"], "" if s["calls"] == 1 else "s",
            "" if s["top"] else " (nested)", re.sub(r"\s+", " ", s["query"])[:width])
            for s in self.statements[:count] if s["hit"] + s["read"]] or [""]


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

    def reset(self):
        self.sql("SELECT pg_stat_statements_reset()")

    def statements(self, dbid):
        # Each statement's text without its comments (a statement kept in a file of its own
        # begins with a long one), up to 600 characters.
        return json.loads(self.sql(
            "SELECT coalesce(json_agg(json_build_object('query', left(ltrim(regexp_replace("
            "query, '--[^\\n]*', '', 'g')), 600), 'calls', "
            "calls, 'hit', shared_blks_hit, 'read', shared_blks_read, 'top', toplevel)), '[]') "
            "FROM pg_stat_statements WHERE dbid = %d" % dbid))


class Side:
    def __init__(self, spec, pgsock, port, repository, differences, counts=None):
        self.name, rest = spec.split("=", 1)
        path, token_file, self.root, database = rest.split(",")
        with open(token_file) as f:
            token = f.readline().strip()
        self.daemon = Daemon(path, token)
        self.sql = Psql(pgsock, port, database, os.path.join(differences, self.name + ".psql.err"))
        self.counts = counts
        self.dbid = int(self.sql("SELECT oid FROM pg_database WHERE datname = current_database()"))
        self.cost = None
        self.repo = repository
        self.run = None
        self.jobs = {}
        self.earlier = None  # (run id, a job id of it)
        self.last_event = 0
        self.cancel_ms = 0.0
        self.longest = (0.0, None)

    def start(self, workflow_file):
        if self.run is not None and self.jobs:
            self.earlier = (self.run, next(iter(self.jobs.values())))
        run = self.daemon.call("run.prepare", {"repository_id": self.repo,
                                               "workflow": workflow_file})["run_id"]
        self.daemon.call("run.start", {"repository_id": self.repo, "run_id": run})
        self.run = run
        self.jobs = json.loads(self.sql(
            "SELECT jsonb_object_agg(workflow_job_id, job_id) FROM corvaneld.jobs WHERE "
            "repository_id = %s AND run_id = %s" % (quote(self.repo), quote(run))))

    def cancel(self, case, wf, special, reason, cascade):
        """recovery.cancel_job of workflow job `wf` (or a `special` job id); (ok, data, ms)."""
        run, job_id = self.run, self.jobs[wf]
        if special == "missing":
            job_id = "job_missing"
        elif special == "missing_run":
            run = "run_missing"
        elif special == "earlier":
            job_id = self.earlier[1]
        params = {"repository_id": self.repo, "run_id": run, "job_id": job_id, "reason": reason}
        if cascade is not None:
            params["cascade"] = cascade
        if self.counts:
            self.counts.reset()
        ok, data, ms = self.daemon.request("recovery.cancel_job", params)
        if self.counts:
            self.cost = Cost(self.counts.statements(self.dbid), ms)
        self.cancel_ms += ms
        if ms > self.longest[0]:
            self.longest = (ms, case)
        return ok, data, ms

    def normalise(self, text):
        """A text with this side's run ids and other generated ids replaced by names."""
        text = text.replace(self.run, "RUN")
        if self.earlier:
            text = text.replace(self.earlier[0], "EARLIER_RUN")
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
# from SHAPES draws its graph, states and cancels as it did before these were added).
PLANNED = [
    ("phases", 1, True, phases),
    ("plain_cancel", 1, True, plain_cancel),
    ("cascade_all", 1, True, cascade_all),
    ("waiting_chain", 1, True, waiting_chain),
    ("early_stop", 1, True, early_stop),
    ("chain_beside_gate", 1, True, chain_beside_gate),
]
PLANNED_SHARE = 0.2


def draw_graph(rng, planned, only):
    """(shape, large, order, parents, plan or None); `planned` says whether the case is one of
    PLANNED; `only` names the shapes to draw from, each as often (all as weighted when empty)."""
    if only:
        shape = rng.choice([s for s in SHAPES + PLANNED if s[0] in only])
    else:
        pool = PLANNED if planned else SHAPES
        shape = rng.choices(pool, weights=[s[1] for s in pool])[0]
    style = rng.choice(("plain", "mixed"))
    order, parents, *plan = shape[3](rng, style)
    return shape[0], shape[2], order, parents, plan[0] if plan else None


def write_workflow(path, case, order, parents):
    jobs = [{"id": j, "type": "build", "role_id": "writer", "lane_id": "main"} for j in order]
    edges = [{"from": p, "to": j, "on": "completed"} for j in order for p in parents[j]]
    doc = {"schema_version": "corvanel.workflow.v1", "workflow_id": "wf-cancel-%d" % case,
           "workflow_version": "1", "name": "Cancel comparison %d" % case,
           "branch": {"mode": "auto", "suggested_name": "feat/cancel-%d" % case},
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
    """draw_states' changes for a plan's states, without leases: its jobs completed or queued,
    each with its message."""
    changes = []
    for index, job in enumerate(order):
        state = states.get(job)
        if state is None or (state == "queued" and not parents[job]):
            continue
        message = None if not parents[job] else "msgcmp_%d_%d" % (case, index)
        changes.append((job, state, message, "completed" if state == "completed" else "pending",
                        None, None, False, None, False))
    return changes


def state_sql(repo, run, case, changes):
    """The statements that set the drawn states in `run`."""
    if not changes:
        return None
    r, run_q, session = quote(repo), quote(run), quote("sescmp_%d" % case)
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


def answer_view(side, ok, data):
    """The answer with the side's ids replaced, as a comparable value: each job canceled after
    the first as "WORKFLOW_JOB_ID PREVIOUS_STATE" when its job id is the run's job of that
    workflow job id (as it is unless something is wrong), else in full."""
    data = json.loads(side.normalise(json.dumps(data, sort_keys=True)))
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
               "after_hit", "after_read", "after_ms", "after_how", "after_heaviest", "flagged")

    def __init__(self, path):
        self.path = path
        self.file = open(path, "w")
        self.file.write("\t".join(self.COLUMNS) + "\n")
        self.cancels = 0
        self.flagged = []  # (seed, case, cancel, job, cascade, before, after)
        self.shapes = {}  # shape: [cancels, before buffers, after buffers, flagged]
        self.totals = [0, 0]
        self.most = [(0.0, None), (0.0, None)]  # (after/before, where), (before/after, where)

    def add(self, what, seed, case, shape, k, kind, wf, cascade, answer, costs):
        b, a = costs
        self.cancels += 1
        self.totals[0] += b.buffers
        self.totals[1] += a.buffers
        where = "case %d cancel %d" % (case, k)
        for i, ratio in enumerate((a.buffers / max(b.buffers, 1),
                                   b.buffers / max(a.buffers, 1))):
            if ratio > self.most[i][0]:
                self.most[i] = (ratio, where)
        high, low = max(b.buffers, a.buffers), min(b.buffers, a.buffers)
        flagged = high >= FLAG_LEAST and high > FLAG_RATIO * low
        row = self.shapes.setdefault(shape, [0, 0, 0, 0])
        row[0] += 1
        row[1] += b.buffers
        row[2] += a.buffers
        row[3] += flagged
        self.file.write("\t".join(str(v) for v in (
            seed, case, shape, k, kind, wf, cascade, answer,
            b.hit, b.read, "%.1f" % b.ms, ",".join(b.how), b.heaviest(1, 80)[0],
            a.hit, a.read, "%.1f" % a.ms, ",".join(a.how), a.heaviest(1, 80)[0],
            int(flagged))) + "\n")
        self.file.flush()
        if not flagged:
            return
        more, name = (a, "after") if a.buffers > b.buffers else (b, "before")
        self.flagged.append((seed, case, shape, k, wf, cascade, b, a))
        print("COST %s, cancel %d (%s): job %s, cascade %s: %s" % (what, k, kind, wf, cascade,
                                                                   answer))
        print("  before: %s" % b.line())
        print("  after:  %s" % a.line())
        print("  %s reads %.1f times the other's; the after side's walk %s" % (
            name, more.buffers / max(low, 1),
            "stopped early (%s)" % " and ".join(a.how) if a.how else
            "ran without a statement of an early stop"))
        print("  the %s side's statements that read most:" % name)
        for line in more.heaviest():
            print("    " + line)
        sys.stdout.flush()

    def report(self):
        self.file.close()
        print("cost by shape (buffers the cancels' statements hit or read; after/before):")
        for shape, (n, b, a, f) in sorted(self.shapes.items()):
            print("  %-22s %4d cancels, before %10d, after %10d, %7.2f, %d flagged" % (
                shape, n, b, a, a / max(b, 1), f))
        if self.flagged:
            print("flagged cancels (seed case shape cancel job cascade: before buffers ms, "
                  "after buffers ms, how the after side read):")
            for seed, case, shape, k, wf, cascade, b, a in self.flagged:
                print("  %d %d %s %d %s %s: %d %.0f ms, %d %.0f ms%s" % (
                    seed, case, shape, k, wf, cascade, b.buffers, b.ms, a.buffers, a.ms,
                    ", " + " and ".join(a.how) if a.how else ""))
        after_more = sum(1 for f in self.flagged if f[7].buffers > f[6].buffers)
        print("cost: %d cancels, %d flagged (%d where after reads more, %d where before does); "
              "buffers before %d, after %d (after/before %.2f); the largest ratios after/before "
              "%.1f (%s), before/after %.1f (%s); each cancel's costs in %s" % (
                  self.cancels, len(self.flagged), after_more, len(self.flagged) - after_more,
                  self.totals[0], self.totals[1], self.totals[1] / max(self.totals[0], 1),
                  self.most[0][0], self.most[0][1], self.most[1][0], self.most[1][1],
                  self.path))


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


def main(argv):
    if len(argv) != 9:
        sys.exit(__doc__)
    pgsock, port, repository = argv[3:6]
    graphs, seed, out_dir = int(argv[6]), int(argv[7]), argv[8]
    os.makedirs(out_dir, exist_ok=True)
    counts = Counts(pgsock, port, os.path.join(out_dir, "counts.psql.err")) if COST else None
    sides = [Side(spec, pgsock, port, repository, out_dir, counts) for spec in argv[1:3]]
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
        shape, large, order, parents, plan = draw_graph(rng, planned, drawn)
        shapes[shape] = shapes.get(shape, 0) + 1
        children = {j: [] for j in order}
        for j in order:
            for p in parents[j]:
                children[p].append(j)
        edges = sum(len(p) for p in parents.values())
        what = "seed %d case %d: %s of %d jobs and %d edges" % (seed, case, shape, len(order),
                                                              edges)
        for side in sides:
            write_workflow(os.path.join(side.root, "cancel%d.json" % case), case, order, parents)
            side.start("cancel%d.json" % case)
        changes = planned_states(case, order, parents, plan["states"]) if plan else \
            draw_states(rng, case, order, parents, large)
        for side in sides:
            sql = state_sql(side.repo, side.run, case, changes)
            if sql:
                side.sql(sql)
        shots = [side.snapshot(with_events=False) for side in sides]
        step = ("the states set by SQL", shots[0], shots[1])
        ahead = list(plan["cancels"]) if plan else []
        cancels = len(ahead) + rng.randint(0, 1) if plan else \
            rng.randint(2, 3) if large else rng.randint(1, 4)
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
            answers, times = [None, None], [0.0, 0.0]
            # The two sides go first in turns.
            for i in ((0, 1) if (case + k) % 2 == 0 else (1, 0)):
                try:
                    ok, data, ms = sides[i].cancel(case, wf, special, reason, cascade)
                except NoAnswer as e:
                    print("NO ANSWER %s, cancel %d of %s: the %s daemon: %s" % (
                        what, k, wf, sides[i].name, e), flush=True)
                    print("cancel comparison: stopped after %d graphs, %d cancels" % (
                        n + 1, total_cancels))
                    sys.exit(1)
                answers[i], times[i] = answer_view(sides[i], ok, data), ms
            total_cancels += 1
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
            if VERBOSE:
                print("    case %d %s cancel %d %s %s cascade=%s: %s (%s)" % (
                    case, shape, k, kind, wf, cascade,
                    "canceled %d, run %s" % (len(data.get("downstream_canceled") or []),
                                             data.get("run_state")) if ok else
                    "%s: %s" % (data.get("code"), str(data.get("message"))[:100]),
                    ", ".join("%s %.0f ms%s" % (side.name, t, ", %d buffers" %
                                                side.cost.buffers if ledger else "")
                              for side, t in zip(sides, times))), flush=True)
            if ledger:
                ledger.add(what, seed, case, shape, k, kind, wf, cascade,
                           "canceled %d after it" % len(data.get("downstream_canceled") or [])
                           if ok else "refused (%s)" % data.get("code"),
                           [side.cost for side in sides])
            label = "cancel %d (%s: job %s%s, cascade %s, reason %r)" % (
                k, kind, wf, " as the " + special + " job" if special else "", cascade, reason)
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
    if ledger:
        ledger.report()
    if found:
        print("cancel comparison: %d graphs, %d cancels, %d differences (seed %d, cases %s)" % (
            len(cases), total_cancels, len(found), seed, ",".join(str(c) for c in found)))
        sys.exit(1)
    print("cancel comparison: %d graphs, %d cancels, all equal" % (len(cases), total_cancels))


if __name__ == "__main__":
    main(sys.argv)
