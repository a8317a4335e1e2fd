#!/usr/bin/env python3
"""Single requests of the run engine, timed one by one over the daemon's socket.

    run_steps.py start SOCKET TOKEN_FILE REPOSITORY WORKFLOW [SIDE_WORKFLOW]
        prepares a run of WORKFLOW and starts it; prints "prepare_ms=... start_ms=...". With
        SIDE_WORKFLOW (one writer job on lane "main"), first starts a run of it in the same
        repository and claims its job, then sends a heartbeat of that lease on a connection of
        its own once the large start has been under way for half a second, and adds
        "heartbeat_ms=..." (from sending it to its answer, which must be ok)
    run_steps.py prepare SOCKET TOKEN_FILE REPOSITORY WORKFLOW SIDE_WORKFLOW [JOBS]
        with JOBS, first writes WORKFLOW with workflow.generate (not timed): a multi_phase
        specification of JOBS / 100 phases of 33 review and code_change tracks, as
        generate_preview.py builds them, WORKFLOW naming the scaffold's workflow.json. Then, as
        for start, a run of SIDE_WORKFLOW is started and its job claimed, and WORKFLOW is
        prepared while heartbeats of that lease go on a connection of its own, one after
        another (50 ms apart) until the preparation is answered; prints "prepare_ms=...
        heartbeat_ms=... heartbeats=... run_id=...", heartbeat_ms the longest wait of one
    run_steps.py undercounted SOCKET TOKEN_FILE REPOSITORY WORKFLOW PGSOCKDIR PORT DATABASE [TABLE]
        prepares a run of WORKFLOW while one analysis of TABLE (jobs, the default, or
        job_dependencies) lands before the preparation commits, then starts it. A psql session
        holds TABLE as an analysis does from before the preparation (so the preparation's own
        analysis of it gives up after its bounded wait), another holds the repository's event
        chain (so the preparation waits with its rows written); once the preparation waits there,
        the first analyses TABLE and commits, the second lets go. Prints "prepare_ms=...
        start_ms=... counted_jobs=..." (for job_dependencies "counted_dependencies=..."), what
        the statistics of TABLE counted when the start began; when the start fails, the
        preparation's time and that count alone before the failure
    run_steps.py generate SOCKET TOKEN_FILE REPOSITORY WORKFLOW JOBS
        only writes WORKFLOW with workflow.generate, as prepare does with JOBS
    run_steps.py kept SOCKET TOKEN_FILE REPOSITORY WORKFLOW RUNS PID
        RUNS times: prepares and starts a run of WORKFLOW, registers a writer session on lane
        "main" and claims its first job; prints the daemon's resident memory (VmRSS of PID, KiB)
        after each tenth run and at the end, and the mean milliseconds a run took
    run_steps.py prepares SOCKET TOKEN_FILE REPOSITORY WORKFLOW RUNS
        RUNS times: prepares a run of WORKFLOW and leaves it prepared (not started); prints
        "prepare_ms=..." (all of them) and "run_ids=..." (comma-separated)
    run_steps.py small SOCKET TOKEN_FILE REPOSITORY WORKFLOW RUNS
        RUNS times: prepares and starts a run of WORKFLOW (one writer job on lane "main"),
        registers a session, claims, acknowledges and completes the job; prints the mean
        milliseconds a run took

Every request must succeed; a failure ends the script with status 1 and the answer.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time


class Daemon:
    def __init__(self, path, token):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.reader = self.sock.makefile("rb")
        self.token = token
        self.seq = 0
        self.call("daemon.hello", {"client": {"name": "bench", "supported_envelope": [1],
                                              "supported_framings": ["json"]}})

    def call(self, method, params):
        self.seq += 1
        line = json.dumps({"schema_version": 1, "request_id": "steps-%d-%d-%d" % (
                               os.getpid(), time.time_ns(), self.seq),
                           "method": method, "params": params,
                           "capability_token": self.token}) + "\n"
        self.sock.sendall(line.encode())
        answer = json.loads(self.reader.readline())
        if not answer.get("ok"):
            sys.exit("run_steps.py: %s failed: %s" % (method, json.dumps(answer)[:2000]))
        return answer["data"]


def timed(fn):
    began = time.monotonic()
    out = fn()
    return out, (time.monotonic() - began) * 1000


def rss_kib(pid):
    with open("/proc/%s/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def claimed_run(daemon, repo, prepare, i):
    """Prepares and starts run i, registers a writer on lane "main" and claims its first job:
    (session id, the claim's packet)."""
    run_id = prepare()["run_id"]
    daemon.call("run.start", {"repository_id": repo, "run_id": run_id})
    session = daemon.call("session.register", {"repository_id": repo, "run_id": run_id,
                                               "role": "writer", "lane": "main"})
    claim = daemon.call("work.claim_next", {"repository_id": repo,
                                            "session_id": session["session_id"]})
    if claim.get("status") != "claimed":
        sys.exit("run_steps.py: run %d claimed nothing: %s" % (i, json.dumps(claim)[:2000]))
    return session["session_id"], claim["packet"]


def small_runs(daemon, repo, prepare, runs):
    began = time.monotonic()
    for i in range(1, runs + 1):
        session, packet = claimed_run(daemon, repo, prepare, i)
        lease = packet["lease"]
        daemon.call("work.ack", {"repository_id": repo, "session_id": session,
                                 "message_id": lease["message_id"],
                                 "lease_id": lease["lease_id"]})
        daemon.call("work.complete", {"repository_id": repo, "session_id": session,
                                      "job_id": packet["job"]["job_id"],
                                      "lease_id": lease["lease_id"], "summary": "done"})
    print("mean_run_ms=%.0f" % ((time.monotonic() - began) * 1000 / runs))


def held_lease(daemon, repo, side_workflow):
    """Starts a run of the side workflow and claims its job: (session id, lease id)."""
    side = daemon.call("run.prepare", {"repository_id": repo, "workflow": side_workflow})
    daemon.call("run.start", {"repository_id": repo, "run_id": side["run_id"]})
    session = daemon.call("session.register", {"repository_id": repo, "run_id": side["run_id"],
                                               "role": "writer", "lane": "main"})
    claim = daemon.call("work.claim_next", {"repository_id": repo,
                                            "session_id": session["session_id"]})
    return session["session_id"], claim["packet"]["lease"]["lease_id"]


class Psql:
    """A psql session of its own, fed statement by statement; `variables` are psql variables
    its statements may quote (:'name')."""

    def __init__(self, pgsock, port, database, **variables):
        self.args = ["psql", "-X", "-q", "-At", "-h", pgsock, "-p", port, "-U", "postgres",
                     "-d", database, "-v", "ON_ERROR_STOP=1"]
        self.proc = subprocess.Popen(
            self.args + ["-v%s=%s" % item for item in variables.items()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def run(self, sql):
        """Runs `sql` and waits for it to finish."""
        self.proc.stdin.write(sql + "\n\\echo run_steps_done\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            if line.strip() == "run_steps_done":
                return
        sys.exit("run_steps.py: psql ended during: %s" % sql)

    def scalar(self, sql):
        return subprocess.run(self.args + ["-c", sql], check=True, capture_output=True,
                              text=True).stdout.strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# The tables the undercounted step may leave undercounted, and the name of their count in its line.
UNDERCOUNTED = {"jobs": "counted_jobs", "job_dependencies": "counted_dependencies"}


def undercounted(daemon, repo, prepare, argv, table):
    """The preparation with `table` undercounted, then the timed start: (prepare_ms, start_ms,
    the rows of `table` counted when the start began)."""
    analyser, chain = Psql(*argv), Psql(*argv, repo=repo)
    analyser.run("BEGIN; LOCK TABLE corvaneld.%s IN SHARE UPDATE EXCLUSIVE MODE;" % table)
    chain.run("BEGIN; SELECT 1 FROM corvaneld.repo_event_chain_heads WHERE repository_id = "
              ":'repo' FOR UPDATE;")
    answer = {}

    def preparing():
        answer["run"], answer["ms"] = timed(prepare)
    thread = threading.Thread(target=preparing)
    thread.start()
    for _ in range(6000):
        if analyser.scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                           "'Lock' AND query LIKE '%repo_event_chain_heads%' AND "
                           "pid <> pg_backend_pid()") == "1":
            break
        time.sleep(0.05)
    else:
        sys.exit("run_steps.py: the preparation never waited for the event chain")
    analyser.run("ANALYZE corvaneld.%s; COMMIT;" % table)
    chain.run("ROLLBACK;")
    thread.join()
    counted = analyser.scalar("SELECT reltuples::bigint FROM pg_class WHERE oid = "
                              "'corvaneld.%s'::regclass" % table)
    analyser.close()
    chain.close()
    try:
        _, start_ms = timed(lambda: daemon.call(
            "run.start", {"repository_id": repo, "run_id": answer["run"]["run_id"]}))
    except BaseException:
        # The preparation's time and what the statistics counted are worth as much when the
        # start fails: they go out alone.
        print("prepare_ms=%.0f %s=%s" % (answer["ms"], UNDERCOUNTED[table], counted), flush=True)
        raise
    return answer["ms"], start_ms, counted


def generate(daemon, repo, workflow, jobs):
    """Writes `workflow` (a scaffold's workflow.json) with workflow.generate."""
    sys.dont_write_bytecode = True  # nothing left beside the bench's sources
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from generate_preview import spec_for, under_cap_phases
    scaffold = os.path.dirname(workflow)
    written = daemon.call("workflow.generate", {
        "repository_id": repo, "confirm_write": True,
        "spec": spec_for(under_cap_phases(jobs), "1", scaffold)})
    if not written.get("workflow_path", "").endswith(workflow):
        sys.exit("run_steps.py: workflow.generate wrote %s" % json.dumps(written)[:400])


def main(argv):
    if len(argv) < 6 or argv[1] not in ("start", "prepare", "generate", "kept", "small",
                                         "undercounted", "prepares"):
        sys.exit(__doc__)
    mode, path, token_file, repo, workflow = argv[1:6]
    table = argv[9] if mode == "undercounted" and len(argv) == 10 else "jobs"
    if mode == "undercounted" and (len(argv) not in (9, 10) or table not in UNDERCOUNTED):
        sys.exit(__doc__)
    with open(token_file) as f:
        token = f.readline().strip()
    daemon = Daemon(path, token)
    prepare = lambda: daemon.call("run.prepare", {"repository_id": repo, "workflow": workflow})
    if mode == "generate":
        if len(argv) != 7:
            sys.exit(__doc__)
        generate(daemon, repo, workflow, int(argv[6]))
        return
    if mode == "prepare":
        if len(argv) < 7:
            sys.exit(__doc__)
        if len(argv) > 7:
            generate(daemon, repo, workflow, int(argv[7]))
        session_id, lease = held_lease(daemon, repo, argv[6])
        beater = Daemon(path, token)
        done = threading.Event()
        waits = []

        def heartbeats():
            # One after another until the preparation is answered: the longest wait is about
            # how long the preparation kept the repository from its other writers.
            while not done.is_set():
                _, ms = timed(lambda: beater.call(
                    "work.heartbeat", {"repository_id": repo, "session_id": session_id,
                                       "lease_id": lease}))
                waits.append(ms)
                done.wait(0.05)
        thread = threading.Thread(target=heartbeats)
        thread.start()
        run, prepare_ms = timed(prepare)
        done.set()
        thread.join()
        if not waits:
            sys.exit("run_steps.py: no heartbeat was answered during the preparation")
        print("prepare_ms=%.0f heartbeat_ms=%.0f heartbeats=%d run_id=%s" % (
            prepare_ms, max(waits), len(waits), run["run_id"]))
        return
    if mode == "start":
        beat = None
        if len(argv) > 6:
            side = daemon.call("run.prepare", {"repository_id": repo, "workflow": argv[6]})
            daemon.call("run.start", {"repository_id": repo, "run_id": side["run_id"]})
            session = daemon.call("session.register", {"repository_id": repo,
                                                       "run_id": side["run_id"],
                                                       "role": "writer", "lane": "main"})
            claim = daemon.call("work.claim_next", {"repository_id": repo,
                                                    "session_id": session["session_id"]})
            lease = claim["packet"]["lease"]["lease_id"]
            beater = Daemon(path, token)
            beat = {}

            def heartbeat():
                time.sleep(0.5)
                _, beat["ms"] = timed(lambda: beater.call(
                    "work.heartbeat", {"repository_id": repo,
                                       "session_id": session["session_id"],
                                       "lease_id": lease}))
        run, prepare_ms = timed(prepare)
        if beat is not None:
            thread = threading.Thread(target=heartbeat)
            thread.start()
        _, start_ms = timed(lambda: daemon.call(
            "run.start", {"repository_id": repo, "run_id": run["run_id"]}))
        line = "prepare_ms=%.0f start_ms=%.0f" % (prepare_ms, start_ms)
        if beat is not None:
            thread.join()
            if "ms" not in beat:
                sys.exit("run_steps.py: the heartbeat during the start got no answer")
            line += " heartbeat_ms=%.0f" % beat["ms"]
        print(line)
        return
    if mode == "small":
        small_runs(daemon, repo, prepare, int(argv[6]))
        return
    if mode == "prepares":
        if len(argv) != 7:
            sys.exit(__doc__)
        began = time.monotonic()
        ids = [prepare()["run_id"] for _ in range(int(argv[6]))]
        print("prepare_ms=%.0f run_ids=%s" % ((time.monotonic() - began) * 1000, ",".join(ids)))
        return
    if mode == "undercounted":
        prepare_ms, start_ms, counted = undercounted(daemon, repo, prepare, argv[6:9], table)
        print("prepare_ms=%.0f start_ms=%.0f %s=%s" % (prepare_ms, start_ms,
                                                      UNDERCOUNTED[table], counted))
        return
    runs, pid = int(argv[6]), argv[7]
    began = time.monotonic()
    for i in range(1, runs + 1):
        claimed_run(daemon, repo, prepare, i)
        if i % 10 == 0 or i == runs:
            print("after_runs=%d rss_kib=%d" % (i, rss_kib(pid)))
    print("mean_run_ms=%.0f" % ((time.monotonic() - began) * 1000 / runs))


if __name__ == "__main__":
    main(sys.argv)
