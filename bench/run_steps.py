#!/usr/bin/env python3
"""Single requests of the run engine, timed one by one over the daemon's socket.

    run_steps.py start SOCKET TOKEN_FILE REPOSITORY WORKFLOW [SIDE_WORKFLOW]
        prepares a run of WORKFLOW and starts it; prints "prepare_ms=... start_ms=...". With
        SIDE_WORKFLOW (one writer job on lane "main"), first starts a run of it in the same
        repository and claims its job, then sends a heartbeat of that lease on a connection of
        its own once the large start has been under way for half a second, and adds
        "heartbeat_ms=..." (from sending it to its answer, which must be ok)
    run_steps.py kept SOCKET TOKEN_FILE REPOSITORY WORKFLOW RUNS PID
        RUNS times: prepares and starts a run of WORKFLOW, registers a writer session on lane
        "main" and claims its first job; prints the daemon's resident memory (VmRSS of PID, KiB)
        after each tenth run and at the end, and the mean milliseconds a run took

    run_steps.py small SOCKET TOKEN_FILE REPOSITORY WORKFLOW RUNS
        RUNS times: prepares and starts a run of WORKFLOW (one writer job on lane "main"),
        registers a session, claims, acknowledges and completes the job; prints the mean milliseconds a
        run took

Every request must succeed; a failure ends the script with status 1 and the answer.
"""
import json
import os
import socket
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


def small_runs(daemon, repo, prepare, runs):
    began = time.monotonic()
    for i in range(1, runs + 1):
        run_id = prepare()["run_id"]
        daemon.call("run.start", {"repository_id": repo, "run_id": run_id})
        session = daemon.call("session.register", {"repository_id": repo, "run_id": run_id,
                                                   "role": "writer", "lane": "main"})
        claim = daemon.call("work.claim_next", {"repository_id": repo,
                                                "session_id": session["session_id"]})
        if claim.get("status") != "claimed":
            sys.exit("run_steps.py: run %d claimed nothing: %s" % (i, json.dumps(claim)[:2000]))
        lease = claim["packet"]["lease"]
        daemon.call("work.ack", {"repository_id": repo, "session_id": session["session_id"],
                                 "message_id": lease["message_id"],
                                 "lease_id": lease["lease_id"]})
        daemon.call("work.complete", {"repository_id": repo,
                                      "session_id": session["session_id"],
                                      "job_id": claim["packet"]["job"]["job_id"],
                                      "lease_id": lease["lease_id"],
                                      "summary": "done"})
    print("mean_run_ms=%.0f" % ((time.monotonic() - began) * 1000 / runs))


def main(argv):
    if len(argv) < 6 or argv[1] not in ("start", "kept", "small"):
        sys.exit(__doc__)
    mode, path, token_file, repo, workflow = argv[1:6]
    with open(token_file) as f:
        token = f.readline().strip()
    daemon = Daemon(path, token)
    prepare = lambda: daemon.call("run.prepare", {"repository_id": repo, "workflow": workflow})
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
    runs, pid = int(argv[6]), argv[7]
    began = time.monotonic()
    for i in range(1, runs + 1):
        run_id = prepare()["run_id"]
        daemon.call("run.start", {"repository_id": repo, "run_id": run_id})
        session = daemon.call("session.register", {"repository_id": repo, "run_id": run_id,
                                                   "role": "writer", "lane": "main"})
        claim = daemon.call("work.claim_next", {"repository_id": repo,
                                                "session_id": session["session_id"]})
        if claim.get("status") != "claimed":
            sys.exit("run_steps.py: run %d claimed nothing: %s" % (i, json.dumps(claim)[:2000]))
        if i % 10 == 0 or i == runs:
            print("after_runs=%d rss_kib=%d" % (i, rss_kib(pid)))
    print("mean_run_ms=%.0f" % ((time.monotonic() - began) * 1000 / runs))


if __name__ == "__main__":
    main(sys.argv)
