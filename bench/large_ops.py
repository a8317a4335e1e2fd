#!/usr/bin/env python3
"""The large-operation rows, one daemon call at a time over the daemon's socket.

    large_ops.py cascade SOCKET TOKEN_FILE REPOSITORY START_REPOSITORY N ROUNDS PGSOCKDIR PORT
                         DATABASE
        in START_REPOSITORY, prepares a run of N independent jobs and times its run.start; in
        REPOSITORY, ROUNDS times for N / 2 and N (in turns: N / 2 first in the first round, N in
        the second, and so on), prepares and starts a run of a hub and that many jobs that wait
        for it (the hub queued, the others blocked) and times recovery.cancel_job of the hub with
        cascade. During the start and each cascade, an agent of another run of the
        cascade's repository (claimed before) sends heartbeats of its lease one after another on
        a connection of its own; the longest wait of one and whether all were answered ok are
        given. A cascade is checked: status canceled and every dependent in downstream_canceled.
        (The hub's job id is read from DATABASE.)
    large_ops.py first SHAPE N PGSOCKDIR PORT (NAME SOCKET TOKEN_FILE DATABASE REPOSITORY
                      START_REPOSITORY)...
        on each daemon given (NAME, e.g. now or before; each with a database of its own, up at
        once), prepares and starts the first run of REPOSITORY, of SHAPE: hub, a hub and N jobs
        that wait for it (the hub queued, the others blocked); chain, N jobs in one chain, each
        waiting for the one before (the first queued). An agent of another run of REPOSITORY
        claims its job; then jobs and job_dependencies are analysed and the cluster
        checkpointed, and recovery.cancel_job of the run's first job with cascade is timed on
        each daemon in the order given, with that agent's heartbeats going as in the cascade
        mode, and checked (status canceled, every dependent in downstream_canceled; a chain's in
        its order). Then a run of N independent jobs is prepared in START_REPOSITORY of each
        daemon and its run.start timed, the daemons in the other order, with heartbeats of
        another run of START_REPOSITORY. Each daemon's untimed preparations run at once. One
        call is one round: bench/large_ops.sh gives each round new databases and daemons.
    large_ops.py shapes SHAPE N ROUNDS PGSOCKDIR PORT (NAME SOCKET TOKEN_FILE DATABASE
                       REPOSITORY START_REPOSITORY)...
        on each daemon given (as in the first mode), ROUNDS times: prepares and starts a run of
        REPOSITORY of SHAPE, vacuums and analyses jobs and job_dependencies, and times
        recovery.cancel_job of its job r on each daemon in turn, each call after a checkpoint:
          plain  a queued job s with N blocked jobs t behind it, a join job f waiting for every
                 t, and a queued job r with N blocked jobs k, each waiting for r and for f
                 (2N + 3 jobs); r without cascade, which cancels r alone;
          join   a queued job r with N blocked jobs t behind it, f waiting for every t, and N
                 blocked jobs k, each waiting for its own t and for f (2N + 2 jobs); r with
                 cascade, which cancels the whole run;
          early  N jobs (at least 314): a queued job r with a chain of ten behind it, 300 jobs
                 waiting for r and for the chain's last job, a job e waiting for r and for a
                 queued job q, and the rest in one chain behind e; r with cascade, which cancels
                 r, the chain and the 300 (311 jobs) and none behind e;
          shared a chain c0 ... c(N-1) (c0 queued, each other blocked on the one before), each
                 c_i with a blocked dependent k_i that waits for c_i and for every job of a set
                 S of N blocked jobs, each waiting for a queued job q (3N + 1 jobs,
                 N (N + 1) + 2N - 1 dependency rows); c0 with cascade, which cancels the chain
                 and no k;
          shared_done
                 the same, with every job of S and 10,000 more independent jobs of the run
                 completed by SQL once it is started (3N + 10,001 jobs); c0 with cascade, which
                 cancels the chain and every k, level by level: c1, k0, c2, k1, ..., k(N-1);
          crowd  a queued hub h, N blocked jobs each waiting for h and for a gate y, which waits
                 for a queued job g, and a chain of 200 blocked jobs behind h (N + 203 jobs); h
                 with cascade, which cancels the chain and none of the N.
        Each answer is checked (status canceled, the workflow job ids of downstream_canceled,
        in order for shared, shared_done and crowd, and as many jobs of the run canceled in the
        database). Then a run of as many independent jobs is prepared in START_REPOSITORY of
        each daemon and its run.start timed, each after a checkpoint, the daemons in the other
        order. The daemons go in the order given in the first round, in the other order in the
        next, and so on. Lines carry "round=K".
    large_ops.py cancels SOCKET TOKEN_FILE REPOSITORY SMALL LARGE PGSOCKDIR PORT DATABASE
                         [SOCKET TOKEN_FILE REPOSITORY DATABASE]
        prepares and starts a run of SMALL and one of LARGE jobs in chains of ten (each chain's
        first job queued, the rest blocked), vacuums and analyses their tables and checkpoints;
        then times, each on its own chains, recovery.cancel_job of a chain's last job (nothing
        waits for it) without and with cascade, the refused cancel of a chain's second job
        without cascade (its next job waits only for it), and the cascade from a chain's second
        job (its 8 later jobs). Each is timed CANCEL_CALLS times (environment, default 7) in
        each run, the two runs' calls in turns, and its median given, after one untimed call in
        each. Every answer is checked (status, the cascade's jobs, the refusal's names). With a
        second daemon (the build before, a database of its own), the same on it, its runs
        prepared beside the first's and its calls in turns with the first's; its lines carry
        "daemon=before".
    large_ops.py starts SOCKET TOKEN_FILE REPOSITORY_A REPOSITORY_B N
        prepares two runs of N independent jobs in each repository, times the start of one run of
        A and then of one run of B, each alone, then sends the starts of the other two on two
        connections at the same moment and times each.
    large_ops.py graph SOCKET TOKEN_FILE REPOSITORY N PGSOCKDIR PORT DATABASE
        prepares and starts a run of a hub and N jobs that wait for it, sets the statistics of
        jobs to count 3 rows over all its pages (as an analysis does that lands while a write
        fills the table) and times run.graph of the run; then analyses jobs and job_dependencies
        and times it again. Each is timed up to three times (the median given; the second and
        third only when the first took under 5 s), after one call with right statistics, not
        timed, that keeps the run's workflow document and opens the daemon's connections.

A REPOSITORY (START_REPOSITORY) is given as ID=ROOT, its registered root, where the workflow
files are written.
Each mode prints "key=value" lines for bench/large_ops.sh. A timed call that is answered with an
error (the statement time-out, say) is reported with its time and code, not retried; a timed
call with no answer after BENCH_LARGE_OPS_LIMIT seconds (from the environment, default 300) is
reported as failed with code no_answer, and the mode then ends with status 3. An untimed call that fails ends it with status 1.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

LIMIT = float(os.environ.get("BENCH_LARGE_OPS_LIMIT", "300"))


class NoAnswer(Exception):
    pass


class Daemon:
    def __init__(self, path, token):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(LIMIT)
        self.sock.connect(path)
        self.reader = self.sock.makefile("rb")
        self.token = token
        self.seq = 0
        self.lost = False
        self.call("daemon.hello", {"client": {"name": "bench", "supported_envelope": [1],
                                              "supported_framings": ["json"]}})

    def request(self, method, params):
        """(ok, data, ms); raises NoAnswer when no answer came within LIMIT seconds."""
        self.seq += 1
        line = json.dumps({"schema_version": 1, "request_id": "large-%d-%d-%d" % (
                               os.getpid(), time.time_ns(), self.seq),
                           "method": method, "params": params,
                           "capability_token": self.token}) + "\n"
        began = time.monotonic()
        try:
            self.sock.sendall(line.encode())
            text = self.reader.readline()
        except socket.timeout:
            raise NoAnswer("no answer after %.0f s" % LIMIT)
        ms = (time.monotonic() - began) * 1000
        if not text:
            raise NoAnswer("%s: the daemon closed the connection" % method)
        answer = json.loads(text)
        return bool(answer.get("ok")), answer.get("data"), ms

    def timed(self, method, params):
        """As request, but no answer within LIMIT seconds is a failure of its own (code
        no_answer), after which the connection is not used again (lost is set)."""
        try:
            return self.request(method, params)
        except NoAnswer as e:
            self.lost = True
            return False, {"code": "no_answer", "message": str(e)}, LIMIT * 1000

    def call(self, method, params):
        ok, data, _ = self.request(method, params)
        if not ok:
            sys.exit("large_ops.py: %s failed: %s" % (method, json.dumps(data)[:2000]))
        return data


def failure(data):
    """The code and the first words of an error answer, as one token."""
    data = data or {}
    message = str(data.get("message", ""))[:80].replace(" ", "_")
    return "%s:%s" % (data.get("code", "?"), message)


def write_workflow(path, workflow_id, name, lanes, items, edges):
    """Writes a workflow document of `items` (each a job's id and lane) and `edges` (each an
    upstream job's id and its dependent's, on "completed")."""
    doc = {"schema_version": "corvanel.workflow.v1", "workflow_id": workflow_id,
           "workflow_version": "1", "name": name,
           "branch": {"mode": "auto", "suggested_name": "feat/%s" % workflow_id[3:]},
           "coordinator": {}, "lanes": {lane: {} for lane in lanes}, "roles": {"writer": {}},
           "context_docs": [], "parallelism": {},
           "jobs": [{"id": job, "type": "build", "role_id": "writer", "lane_id": lane}
                    for job, lane in items],
           "edges": [{"from": a, "to": b, "on": "completed"} for a, b in edges], "cycles": []}
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))


def workflow(path, jobs, hub):
    """Writes a workflow of `jobs` jobs on lane "main"; with `hub`, they all wait for a job "hub"
    on lane "lead"."""
    items = [("hub", "lead")] if hub else []
    items += [("d%d" % i, "main") for i in range(jobs)]
    edges = [("hub", "d%d" % i) for i in range(jobs)] if hub else []
    write_workflow(path, "wf-large-ops", "Large operations", ("main", "lead"), items, edges)


class Heartbeats:
    """An agent of a one-job run of the repository: its lease's heartbeats go one after another
    (50 ms apart) on a connection of their own while `during` runs."""

    def __init__(self, path, token, repo_and_root):
        repo, root = repo_and_root
        self.repo = repo
        workflow(os.path.join(root, "side.json"), 1, False)
        daemon = Daemon(path, token)
        side = daemon.call("run.prepare", {"repository_id": repo, "workflow": "side.json"})
        daemon.call("run.start", {"repository_id": repo, "run_id": side["run_id"]})
        self.session = daemon.call("session.register", {
            "repository_id": repo, "run_id": side["run_id"], "role": "writer",
            "lane": "main"})["session_id"]
        claim = daemon.call("work.claim_next", {"repository_id": repo,
                                                "session_id": self.session})
        self.lease = claim["packet"]["lease"]["lease_id"]
        self.beater = Daemon(path, token)

    def during(self, fn):
        """Runs fn() with the heartbeats going: (fn's result, "heartbeats=... heartbeat_ms=...
        heartbeats_ok=yes|no[ heartbeat_failure=...]")."""
        done = threading.Event()
        waits, failures = [], []

        def beat():
            while not done.is_set():
                try:
                    ok, data, ms = self.beater.request("work.heartbeat", {
                        "repository_id": self.repo, "session_id": self.session,
                        "lease_id": self.lease})
                except NoAnswer as e:
                    failures.append(str(e).replace(" ", "_"))
                    return
                waits.append(ms)
                if not ok:
                    failures.append("%.0fms:%s" % (ms, failure(data)))
                done.wait(0.05)
        thread = threading.Thread(target=beat, daemon=True)
        thread.start()
        try:
            out = fn()
        finally:
            done.set()
        thread.join(LIMIT)
        line = "heartbeats=%d heartbeat_ms=%.0f heartbeats_ok=%s" % (
            len(waits), max(waits) if waits else 0,
            "yes" if waits and not failures else "no")
        if failures:
            line += " heartbeat_failure=%s" % failures[0]
        return out, line


def timed_line(prefix, ok, data, ms):
    line = "%s_ms=%.0f" % (prefix, ms)
    if not ok:
        line += " %s_failed=%s" % (prefix, failure(data))
    return line


class Psql:
    def __init__(self, pgsock, port, database):
        self.args = ["psql", "-X", "-q", "-At", "-h", pgsock, "-p", port, "-U", "postgres",
                     "-d", database, "-v", "ON_ERROR_STOP=1", "-c"]

    def __call__(self, text):
        return subprocess.run(self.args + [text], check=True, capture_output=True,
                              text=True).stdout.strip()


def await_kept_index(sql):
    """Waits until the daemon has built its index of dependency rows by upstream job (it builds
    it a few seconds after it starts listening, later when a transaction holds the build up):
    without it a cancel reads its run's blocked jobs instead of the jobs it meets, which is not
    what these rows measure."""
    for _ in range(1800):
        if sql("SELECT count(*) FROM pg_index WHERE indexrelid = "
               "to_regclass('corvaneld.idx_job_dependencies_upstream') AND indisvalid") == "1":
            return
        time.sleep(0.1)
    sys.exit("large_ops.py: the daemon did not build idx_job_dependencies_upstream in 180 s")


def cascade(path, token, cascade_repo, start_repo, n, rounds, sql):
    daemon = Daemon(path, token)
    # The start, as long a hold of a repository as the cascade's: another repository, so the
    # cascade's repository holds only the cascades' runs and the heartbeats' run.
    beats = Heartbeats(path, token, start_repo)
    start_repo, root = start_repo
    workflow(os.path.join(root, "independent.json"), n, False)
    run = daemon.call("run.prepare", {"repository_id": start_repo,
                                      "workflow": "independent.json"})
    (ok, data, ms), beat = beats.during(lambda: daemon.timed(
        "run.start", {"repository_id": start_repo, "run_id": run["run_id"]}))
    print("row=start jobs=%d %s %s" % (n, timed_line("call", ok, data, ms), beat), flush=True)
    if daemon.lost:
        sys.exit(3)
    beats = Heartbeats(path, token, cascade_repo)
    repo, root = cascade_repo
    # Each size is cancelled in several rounds, the sizes taken in turns (the smaller first in
    # the even rounds): one call of a second or two moves by a fifth from call to call, too much
    # for a ratio of two single calls to say whether the cost is linear. The repository grows by
    # both sizes' runs each round, so neither size has all the later places.
    for k in range(rounds):
        for jobs in ((n // 2, n) if k % 2 == 0 else (n, n // 2)):
            one_cascade(daemon, beats, sql, repo, root, jobs, k)


def one_cascade(daemon, beats, sql, repo, root, jobs, k):
    """One hub of JOBS dependents prepared, started and cancelled with cascade (round K)."""
    workflow(os.path.join(root, "hub%d.json" % jobs), jobs, True)
    run_id = daemon.call("run.prepare", {"repository_id": repo,
                                         "workflow": "hub%d.json" % jobs})["run_id"]
    daemon.call("run.start", {"repository_id": repo, "run_id": run_id})
    hub_id = sql("SELECT job_id FROM corvaneld.jobs WHERE run_id = '%s' AND "
                  "workflow_job_id = 'hub'" % run_id)
    await_kept_index(sql)
    # Written out, as in the other rows, so that no cascade pays for the pages of the start
    # before it (or of the round before).
    sql("CHECKPOINT")
    (ok, data, ms), beat = beats.during(lambda: daemon.timed(
        "recovery.cancel_job", {"repository_id": repo, "run_id": run_id, "job_id": hub_id,
                                "reason": "bench", "cascade": True}))
    line = "row=cascade jobs=%d round=%d %s %s" % (jobs, k + 1,
                                                  timed_line("call", ok, data, ms), beat)
    if ok:
        downstream = data.get("downstream_canceled", [])
        if data.get("status") != "canceled" or len(downstream) != jobs:
            sys.exit("large_ops.py: the cascade of %d canceled %d: %s" % (
                jobs, len(downstream), json.dumps(data)[:400]))
    print(line, flush=True)
    if daemon.lost:
        sys.exit(3)


def each(items, fn):
    """fn(item) for every item at once, a thread each (untimed preparations of daemons that are
    up together); the first failure, an exit included, is raised here once all have ended."""
    errors = []

    def run(item):
        try:
            fn(item)
        except BaseException as e:  # an exit too, carried to the caller
            errors.append(e)
    threads = [threading.Thread(target=run, args=(item,)) for item in items]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def first_cascade(shape, n, sides):
    """sides: (name, socket, token, (repository, root), (start repository, root), sql) for each
    daemon, each with a database of its own; each is timed in the order given."""
    what = {"hub": "a hub and %d jobs that wait for it" % n,
            "chain": "a chain of %d jobs" % n}[shape]
    daemons, runs, heads, beats = {}, {}, {}, {}

    def prepare(side):
        name, path, token, (repo, root), _, sql = side
        daemons[name] = daemon = Daemon(path, token)
        # The repository's first run, its jobs the first of the database.
        if shape == "hub":
            workflow(os.path.join(root, "first.json"), n, True)
        else:
            chains(os.path.join(root, "first.json"), n, n)
        runs[name] = daemon.call("run.prepare", {"repository_id": repo,
                                                 "workflow": "first.json"})["run_id"]
        daemon.call("run.start", {"repository_id": repo, "run_id": runs[name]})
        heads[name] = sql("SELECT job_id FROM corvaneld.jobs WHERE run_id = '%s' AND "
                          "workflow_job_id = '%s'" % (runs[name],
                                                      "hub" if shape == "hub" else "c0_0"))
        beats[name] = Heartbeats(path, token, (repo, root))
    each(sides, prepare)
    for side in sides:
        await_kept_index(side[5])
    # The tables analysed once the run is started, as the database's own analysis leaves them
    # after so large a write; then written out, so that no cascade pays for another's pages.
    for side in sides:
        side[5]("ANALYZE corvaneld.jobs, corvaneld.job_dependencies")
    sides[0][5]("CHECKPOINT")
    # The dependents the cascade cancels, in their order.
    expected = (None if shape == "hub" else ["c0_%d" % step for step in range(1, n)])
    for name, _, _, (repo, _), _, _ in sides:
        daemon = daemons[name]
        (ok, data, ms), beat = beats[name].during(lambda: daemon.timed(
            "recovery.cancel_job", {"repository_id": repo, "run_id": runs[name],
                                    "job_id": heads[name], "reason": "bench",
                                    "cascade": True}))
        if ok:
            downstream = data.get("downstream_canceled", [])
            wrong = data.get("status") != "canceled" or len(downstream) != (
                n if shape == "hub" else n - 1)
            if not wrong and expected is not None:
                wrong = [d["workflow_job_id"] for d in downstream] != expected
            if wrong:
                sys.exit("large_ops.py: the cascade of %s canceled %d: %s" % (
                    what, len(downstream), json.dumps(data)[:400]))
        print("row=first shape=%s jobs=%d daemon=%s op=cascade %s %s" % (
            shape, n, name, timed_line("call", ok, data, ms), beat), flush=True)
        if daemon.lost:
            sys.exit(3)
    # The start, in another repository, after the cascades, so that the cascade's tables held
    # only its run when they were analysed.
    starts = {}

    def prepare_start(side):
        name, path, token, _, start_repo, _ = side
        beats[name] = Heartbeats(path, token, start_repo)
        workflow(os.path.join(start_repo[1], "independent.json"), n, False)
        starts[name] = daemons[name].call("run.prepare", {
            "repository_id": start_repo[0], "workflow": "independent.json"})["run_id"]
    each(sides, prepare_start)
    sides[0][5]("CHECKPOINT")
    for name, _, _, _, (start_repo, _), _ in sides[::-1]:
        daemon = daemons[name]
        (ok, data, ms), beat = beats[name].during(lambda: daemon.timed(
            "run.start", {"repository_id": start_repo, "run_id": starts[name]}))
        print("row=first shape=%s jobs=%d daemon=%s op=start %s %s" % (
            shape, n, name, timed_line("call", ok, data, ms), beat), flush=True)
        if daemon.lost:
            sys.exit(3)


def chains(path, jobs, length=10):
    """Writes a workflow of `jobs` jobs in chains of `length`: c<chain>_<step>, each step after
    the one before it (one chain when `length` is `jobs`)."""
    items, edges = [], []
    for i in range(jobs):
        chain, step = divmod(i, length)
        items.append(("c%d_%d" % (chain, step), "main"))
        if step:
            edges.append(("c%d_%d" % (chain, step - 1), "c%d_%d" % (chain, step)))
    write_workflow(path, "wf-chains", "Chains", ("main",), items, edges)


def cancels(sides, sizes):
    """sides: (name, socket, token, (repository, root), sql) for each daemon; the first is the
    measured one, whose lines are "row=cancels jobs=..."; another's are "row=cancels
    daemon=NAME jobs=..."."""
    calls = int(os.environ.get("CANCEL_CALLS", "7"))
    for jobs in sizes:
        if jobs < 10 * (4 * (calls + 1)):
            sys.exit("large_ops.py: %d jobs are too few chains for %d calls of each cancel" % (
                jobs, calls))
    names = [side[0] for side in sides]
    daemons, repos, sqls, runs = {}, {}, {}, {}

    def prepare(side):
        name, path, token, (repo, root), sql = side
        daemons[name], repos[name], sqls[name] = Daemon(path, token), repo, sql
        daemon = daemons[name]
        for jobs in sizes:
            chains(os.path.join(root, "chains%d.json" % jobs), jobs)
            run_id = daemon.call("run.prepare", {"repository_id": repo,
                                                 "workflow": "chains%d.json" % jobs})["run_id"]
            daemon.call("run.start", {"repository_id": repo, "run_id": run_id})
            runs[name, jobs] = run_id
    # Each daemon's runs prepared and started, the daemons at once.
    each(sides, prepare)
    for name in names:
        await_kept_index(sqls[name])
    # Every run settled before any call, and their calls taken in turns, so that the database's
    # own work after the starts (vacuum, analysis, checkpoints) weighs on every size and daemon
    # alike.
    for name in names:
        sqls[name]("VACUUM ANALYZE corvaneld.jobs, corvaneld.job_dependencies, "
                   "corvaneld.queue_messages, corvaneld.events")
    sqls[names[0]]("CHECKPOINT")
    job = lambda at, chain, step: "job_%s_c%d_%d" % (runs[at], chain, step)
    next_chain = {(name, jobs): iter(range(jobs // 10)) for name in names for jobs in sizes}
    turns = [(name, jobs) for name in names for jobs in sizes]

    def timed(at, job_id, cascade):
        params = {"repository_id": repos[at[0]], "run_id": runs[at], "job_id": job_id,
                  "reason": "bench"}
        if cascade is not None:
            params["cascade"] = cascade
        return daemons[at[0]].timed("recovery.cancel_job", params)

    def cancel(at, step, cascade):
        chain = next(next_chain[at])
        return chain, timed(at, job(at, chain, step), cascade)

    def leaf(at, cascade):
        chain, (ok, data, ms) = cancel(at, 9, cascade)
        if ok and (data.get("status") != "canceled" or data.get("downstream_canceled")):
            sys.exit("large_ops.py: the cancel of %s: %s" % (job(at, chain, 9), json.dumps(data)))
        return ok, data, ms

    def refused(at, _):
        # The last chain's, each time: the refusal changes nothing.
        last = at[1] // 10 - 1
        ok, data, ms = timed(at, job(at, last, 1), None)
        if ok or not str((data or {}).get("message", "")).endswith(": c%d_2" % last):
            sys.exit("large_ops.py: the cancel of %s was not refused for c%d_2: %s" % (
                job(at, last, 1), last, json.dumps(data)))
        return True, data, ms

    def chain_cascade(at, _):
        chain, (ok, data, ms) = cancel(at, 1, True)
        if ok and [d["workflow_job_id"] for d in data.get("downstream_canceled", [])] != [
                "c%d_%d" % (chain, step) for step in range(2, 10)]:
            sys.exit("large_ops.py: the cascade from %s: %s" % (job(at, chain, 1),
                                                                json.dumps(data)[:600]))
        return ok, data, ms

    def prefix(at):
        return "row=cancels%s jobs=%d" % ("" if at[0] == names[0] else " daemon=" + at[0], at[1])

    for kind, fn, arg in (("leaf", leaf, False), ("leaf_cascade", leaf, True),
                          ("refusal", refused, None), ("chain_cascade", chain_cascade, None)):
        for at in turns:
            fn(at, arg)  # untimed
        times = {at: [] for at in turns}
        failed = {}
        for i in range(calls):
            for at in (turns if i % 2 == 0 else turns[::-1]):
                if at in failed:
                    continue
                ok, data, ms = fn(at, arg)
                if not ok:
                    failed[at] = timed_line("call", ok, data, ms)
                else:
                    times[at].append(ms)
                if daemons[at[0]].lost:
                    print("%s kind=%s %s" % (prefix(at), kind, failed[at]), flush=True)
                    sys.exit(3)
        for at in turns:
            if at in failed:
                print("%s kind=%s %s" % (prefix(at), kind, failed[at]), flush=True)
                continue
            t = sorted(times[at])
            print("%s kind=%s call_ms=%.1f min_ms=%.1f max_ms=%.1f calls=%d" % (
                prefix(at), kind, t[len(t) // 2], t[0], t[-1], len(t)), flush=True)


# Jobs of the shared_done run completed besides S, after its start.
DONE_BESIDE = 10000


def shape_run(shape, n):
    """The run of a SHAPE:N row: (its jobs, its edges, the job canceled, with cascade or not, the
    workflow job ids the cancel must cancel besides it, whether their order is checked too, the
    workflow job ids completed by SQL once the run is started)."""
    ts, ks = ["t%d" % i for i in range(n)], ["k%d" % i for i in range(n)]
    if shape == "plain":
        # r's dependents all wait for the join job f too, which waits behind another queued job:
        # the cancel of r strands none of them and cancels r alone.
        jobs = ["s"] + ts + ["f", "r"] + ks
        edges = ([("s", t) for t in ts] + [(t, "f") for t in ts] + [("r", k) for k in ks] +
                 [("f", k) for k in ks])
        return jobs, edges, "r", False, [], False, []
    if shape == "join":
        # Each k waits for its own t and for f, which waits for every t: the cascade from r
        # reaches the whole run.
        jobs = ["r"] + ts + ["f"] + ks
        edges = ([("r", t) for t in ts] + [(t, "f") for t in ts] + list(zip(ts, ks)) +
                 [("f", k) for k in ks])
        return jobs, edges, "r", True, ts + ["f"] + ks, False, []
    if shape in ("shared", "shared_done"):
        # A chain c0 ... c(n-1) behind the queued c0; each c_i with a dependent k_i that waits
        # for c_i and for every job of a set S of n jobs, which wait behind the queued q. Every k
        # waits for the same n upstream jobs besides its own c (n * (n + 1) dependency rows of
        # the k alone). Names of one width, so that byte order is number order and every c sorts
        # before every k.
        width = max(4, len(str(n - 1)))
        name = lambda kind, i: "%s%0*d" % (kind, width, i)
        cs = [name("c", i) for i in range(n)]
        ks = [name("k", i) for i in range(n)]
        ss = [name("s", i) for i in range(n)]
        jobs = cs + ks + ss + ["q"]
        edges = (list(zip(cs, cs[1:])) + list(zip(cs, ks)) + [(s, k) for k in ks for s in ss] +
                 [("q", s) for s in ss])
        if shape == "shared":
            # S open: no k is ever canceled; the cascade runs down the chain, in its order.
            return jobs, edges, cs[0], True, cs[1:], True, []
        # S completed, and DONE_BESIDE independent jobs of the run with it: each k is canceled
        # with its c. Level by level, the dependents of one job in workflow job id order: c1 and
        # k0 under c0, c2 and k1 under c1, ..., k(n-1) alone under c(n-1).
        ds = ["d%05d" % i for i in range(DONE_BESIDE)]
        expected = [job for i in range(1, n) for job in (cs[i], ks[i - 1])] + [ks[-1]]
        return jobs + ds, edges, cs[0], True, expected, True, ss + ds
    if shape == "crowd":
        # A queued hub h with n blocked jobs a that each wait for h and for a gate y, which waits
        # for the queued job g (so no a is ever canceled), and a chain of 200 behind h: the
        # cascade from h cancels the chain, in its order, and none of the crowd.
        width = max(5, len(str(n - 1)))
        crowd = ["a%0*d" % (width, i) for i in range(n)]
        chain = ["c%03d" % i for i in range(200)]
        jobs = ["h"] + crowd + ["g", "y"] + chain
        edges = ([("h", a) for a in crowd] + [("y", a) for a in crowd] + [("g", "y")] +
                 list(zip(["h"] + chain, chain)))
        return jobs, edges, "h", True, chain, True, []
    # early: a chain of ten behind r, 300 jobs that wait for r and the chain's last job, and e,
    # which waits for r and for the queued q, with the rest of the run in one chain behind e. The
    # cascade cancels the chain and the 300 and stops at e, whatever waits behind it.
    chain, ps = ["c%d" % i for i in range(1, 11)], ["p%d" % i for i in range(300)]
    rest = ["b%d" % i for i in range(n - 313)]
    jobs = ["r"] + chain + ps + ["q", "e"] + rest
    edges = ([("r", "c1")] + list(zip(chain, chain[1:])) + [("r", p) for p in ps] +
             [("c10", p) for p in ps] + [("r", "e"), ("q", "e")] + list(zip(["e"] + rest, rest)))
    return jobs, edges, "r", True, chain + ps, False, []


def complete(sql, run_id, workflow_job_ids):
    """The run's jobs of those workflow job ids completed by SQL, as work.complete leaves them
    (no agent is at work on the row's runs): completed_at set and no lease, their messages (the
    queued jobs') completed too."""
    sql("WITH done AS (UPDATE corvaneld.jobs j SET state = 'completed', completed_at = now(), "
        "current_lease_id = NULL FROM unnest('{%s}'::text[]) AS w(id) WHERE j.run_id = '%s' AND "
        "j.workflow_job_id = w.id RETURNING j.repository_id, j.current_message_id) "
        "UPDATE corvaneld.queue_messages m SET state = 'completed', completed_at = now(), "
        "updated_at = now(), current_lease_id = NULL FROM done WHERE "
        "m.repository_id = done.repository_id AND m.message_id = done.current_message_id" % (
            ",".join(workflow_job_ids), run_id))
    done = int(sql("SELECT count(*) FROM corvaneld.jobs WHERE run_id = '%s' AND state = "
                   "'completed'" % run_id))
    if done != len(workflow_job_ids):
        sys.exit("large_ops.py: %d jobs of run %s completed, not %d" % (
            done, run_id, len(workflow_job_ids)))


def shapes(shape, n, rounds, sides):
    """sides: (name, socket, token, (repository, root), (start repository, root), sql) for each
    daemon, each with a database of its own; in the order given in the first round, the other
    order in the next, and so on."""
    jobs, edges, head, cascade_on, expected, ordered, completed = shape_run(shape, n)
    daemons = {side[0]: Daemon(side[1], side[2]) for side in sides}
    for side in sides:
        await_kept_index(side[5])
    prefix = "row=shape shape=%s n=%d jobs=%d" % (shape, n, len(jobs))
    for k in range(rounds):
        order = sides if k % 2 == 0 else sides[::-1]
        runs, heads, starts = {}, {}, {}

        def prepare(side):
            name, _, _, (repo, root), _, sql = side
            daemon = daemons[name]
            write_workflow(os.path.join(root, "%s.json" % shape), "wf-%s" % shape, shape,
                           ("main",), [(job, "main") for job in jobs], edges)
            runs[name] = daemon.call("run.prepare", {"repository_id": repo,
                                                     "workflow": "%s.json" % shape})["run_id"]
            daemon.call("run.start", {"repository_id": repo, "run_id": runs[name]})
            heads[name] = sql("SELECT job_id FROM corvaneld.jobs WHERE run_id = '%s' AND "
                              "workflow_job_id = '%s'" % (runs[name], head))
            if completed:
                complete(sql, runs[name], completed)
        each(sides, prepare)
        for side in sides:
            side[5]("VACUUM ANALYZE corvaneld.jobs, corvaneld.job_dependencies")
        for name, _, _, (repo, _), _, sql in order:
            # Written out, so that no timed call pays for the pages of what came before it.
            sql("CHECKPOINT")
            params = {"repository_id": repo, "run_id": runs[name], "job_id": heads[name],
                      "reason": "bench"}
            if cascade_on:
                params["cascade"] = True
            ok, data, ms = daemons[name].timed("recovery.cancel_job", params)
            if ok:
                downstream = [d["workflow_job_id"] for d in data.get("downstream_canceled", [])]
                canceled = int(sql("SELECT count(*) FROM corvaneld.jobs WHERE run_id = '%s' AND "
                                   "state = 'canceled'" % runs[name]))
                found = downstream if ordered else sorted(downstream)
                if (data.get("status") != "canceled" or
                        found != (expected if ordered else sorted(expected)) or
                        canceled != len(expected) + 1):
                    sys.exit("large_ops.py: the cancel of %s in the %s run of %d on %s: %d "
                             "downstream of %d, %d canceled in the run of %d: %s" % (
                                 head, shape, n, name, len(downstream), len(expected), canceled,
                                 len(expected) + 1, json.dumps(data)[:400]))
            print("%s daemon=%s op=cancel round=%d canceled=%d %s" % (
                prefix, name, k + 1, len(expected) + 1, timed_line("call", ok, data, ms)),
                flush=True)
            if daemons[name].lost:
                sys.exit(3)
        # A start of as many independent jobs, in another repository, prepared once the cancels
        # are done (so that the tables held none of it when they were analysed), the daemons in
        # the other order.
        def prepare_start(side):
            name, _, _, _, (start_repo, start_root), _ = side
            workflow(os.path.join(start_root, "independent.json"), len(jobs), False)
            starts[name] = daemons[name].call("run.prepare", {
                "repository_id": start_repo, "workflow": "independent.json"})["run_id"]
        each(sides, prepare_start)
        for name, _, _, _, (start_repo, _), sql in order[::-1]:
            sql("CHECKPOINT")
            ok, data, ms = daemons[name].timed("run.start", {"repository_id": start_repo,
                                                             "run_id": starts[name]})
            print("%s daemon=%s op=start round=%d %s" % (prefix, name, k + 1,
                                                          timed_line("call", ok, data, ms)),
                  flush=True)
            if daemons[name].lost:
                sys.exit(3)


def starts(path, token, a, b, n):
    daemon = Daemon(path, token)
    (repo_a, _), (repo_b, _) = a, b
    runs = {}
    for repo, root in (a, b):
        workflow(os.path.join(root, "independent.json"), n, False)
        runs[repo] = [daemon.call("run.prepare", {"repository_id": repo,
                                                  "workflow": "independent.json"})["run_id"]
                      for _ in range(2)]
    for repo in (repo_a, repo_b):
        ok, data, ms = daemon.timed("run.start", {"repository_id": repo,
                                                  "run_id": runs[repo][0]})
        print("row=alone repository=%s jobs=%d %s" % (repo, n, timed_line("call", ok, data, ms)),
              flush=True)
        if daemon.lost:
            sys.exit(3)
    clients = {repo: Daemon(path, token) for repo in (repo_a, repo_b)}
    gate = threading.Barrier(2)
    answers = {}

    def start(repo):
        gate.wait()
        answers[repo] = clients[repo].timed("run.start", {"repository_id": repo,
                                                          "run_id": runs[repo][1]})
    threads = [threading.Thread(target=start, args=(repo,)) for repo in (repo_a, repo_b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for repo in (repo_a, repo_b):
        print("row=together repository=%s jobs=%d %s" % (repo, n,
                                                         timed_line("call", *answers[repo])),
              flush=True)
    if any(c.lost for c in clients.values()):
        sys.exit(3)


def check_graph(data, n):
    """The graph's Mermaid source draws the hub's n edges."""
    edges = sum(1 for line in data.get("source", "").splitlines() if "-->" in line)
    if edges != n:
        sys.exit("large_ops.py: run.graph drew %d edges, not %d" % (edges, n))


def graph_calls(daemon, repo, run_id, n):
    """Up to three timed calls of run.graph, the second and third only when the first took under
    5 s: "call_ms=... calls=..." with the median, or the failed call's time and its failure."""
    times = []
    for _ in range(3):
        ok, data, ms = daemon.timed("run.graph", {"repository_id": repo, "run_id": run_id})
        times.append(ms)
        if not ok:
            return "%s calls=%d" % (timed_line("call", ok, data, ms), len(times))
        check_graph(data, n)
        if times[0] >= 5000:
            break
    times.sort()
    return "call_ms=%.0f calls=%d" % (times[len(times) // 2], len(times))


def graph(path, token, graph_repo, n, sql):
    repo, root = graph_repo
    counted = lambda: sql("SELECT reltuples::bigint FROM pg_class WHERE oid = "
                          "'corvaneld.jobs'::regclass")
    daemon = Daemon(path, token)
    workflow(os.path.join(root, "hub.json"), n, True)
    run_id = daemon.call("run.prepare", {"repository_id": repo, "workflow": "hub.json"})["run_id"]
    daemon.call("run.start", {"repository_id": repo, "run_id": run_id})
    # The database's own analysis would repair the statistics below.
    sql("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)")
    # One call first with right statistics, not timed, so that both rows find the run's workflow
    # document kept and the daemon's connections open; the statistics set below replace the
    # plans it made.
    sql("ANALYZE corvaneld.jobs, corvaneld.job_dependencies")
    check_graph(daemon.call("run.graph", {"repository_id": repo, "run_id": run_id}), n)
    sql("UPDATE pg_class SET reltuples = 3, relpages = greatest(1, pg_relation_size(oid) / "
        "current_setting('block_size')::bigint) WHERE oid = 'corvaneld.jobs'::regclass")
    before = counted()
    line = "row=graph statistics=3_rows jobs=%d counted_jobs=%s %s" % (
        n + 1, before, graph_calls(daemon, repo, run_id, n))
    print(line + " counted_after=%s" % counted(), flush=True)
    if daemon.lost:
        sys.exit(3)
    sql("ANALYZE corvaneld.jobs, corvaneld.job_dependencies")
    print("row=graph statistics=right jobs=%d counted_jobs=%s %s" % (
        n + 1, counted(), graph_calls(daemon, repo, run_id, n)), flush=True)
    if daemon.lost:
        sys.exit(3)


def main(argv):
    modes = {"cascade": 11, "starts": 7, "graph": 9}
    ok = len(argv) >= 2 and (
        modes.get(argv[1]) == len(argv) or
        (argv[1] == "cancels" and len(argv) in (10, 14)) or
        (argv[1] == "first" and argv[2:3] in (["hub"], ["chain"]) and len(argv) > 6 and
         (len(argv) - 6) % 6 == 0) or
        (argv[1] == "shapes" and
         argv[2:3] in (["plain"], ["join"], ["early"], ["shared"], ["shared_done"], ["crowd"]) and
         len(argv) > 7 and (len(argv) - 7) % 6 == 0))
    if not ok:
        sys.exit(__doc__)
    mode = argv[1]

    def token_of(token_file):
        with open(token_file) as f:
            return f.readline().strip()
    # Workflow files are named relative to the repository's root.
    repo = lambda arg: tuple(arg.split("=", 1))
    # Each daemon's NAME SOCKET TOKEN_FILE DATABASE REPOSITORY START_REPOSITORY from argv[at:].
    def sides_of(at, pgsock, port):
        sides = []
        for i in range(at, len(argv), 6):
            name, path, token_file, database, cascade_repo, start_repo = argv[i:i + 6]
            sides.append((name, path, token_of(token_file), repo(cascade_repo),
                          repo(start_repo), Psql(pgsock, port, database)))
        return sides
    try:
        if mode == "first":
            first_cascade(argv[2], int(argv[3]), sides_of(6, argv[4], argv[5]))
            return
        if mode == "shapes":
            shape, n, rounds = argv[2], int(argv[3]), int(argv[4])
            if n < (314 if shape == "early" else 1):
                sys.exit("large_ops.py: a %s run of %d is too small" % (shape, n))
            shapes(shape, n, rounds, sides_of(7, argv[5], argv[6]))
            return
        path, token = argv[2], token_of(argv[3])
        if mode == "cascade":
            cascade(path, token, repo(argv[4]), repo(argv[5]), int(argv[6]), int(argv[7]),
                    Psql(*argv[8:11]))
        elif mode == "cancels":
            pgsock, port = argv[7], argv[8]
            sides = [("now", path, token, repo(argv[4]), Psql(pgsock, port, argv[9]))]
            if len(argv) == 14:
                sides.append(("before", argv[10], token_of(argv[11]), repo(argv[12]),
                              Psql(pgsock, port, argv[13])))
            cancels(sides, (int(argv[5]), int(argv[6])))
        elif mode == "starts":
            starts(path, token, repo(argv[4]), repo(argv[5]), int(argv[6]))
        else:
            graph(path, token, repo(argv[4]), int(argv[5]), Psql(*argv[6:9]))
    except NoAnswer as e:
        print("no_answer=%s" % str(e).replace(" ", "_"), flush=True)
        sys.exit(3)


if __name__ == "__main__":
    main(sys.argv)
