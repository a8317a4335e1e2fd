#!/usr/bin/env python3
"""Times workflow.generate.preview of large multi-phase specifications through the daemon's socket.

For each job count N (a multiple of 100) the specification has N / 100 phases of 33 tracks, review
and code_change in turn (three jobs each), and the phase's synthesis job: N jobs in all. Before the
measured previews the scaffold is written once (workflow.generate, not timed) with another
workflow_version, so the preview overwrites workflow.json and answers its whole diff. An over-cap
row asks for more jobs than the generator makes (minimal tracks, 100 to a phase) and must be
refused with the cap's message. A postures row (tracks:postures[:length]) previews tracks
review tracks, 100 to a phase, that all inherit one review_postures list of the parent: that many
entries of "security", or, with a length, "security" and then custom postures of that many bytes,
so that a few long entries make a specification as large as many short ones (the review jobs take
the first, so both answer the same bytes). That preview writes nothing first.

Prints one line per row: rows=..., the median seconds of the repetitions, the answer's bytes.
"""
import argparse
import json
import os
import socket
import statistics
import sys
import time

CAP_MESSAGE = "generated workflow exceeds 10000 jobs"


def phase(index, tracks):
    return {"id": f"p{index}", "name": f"Phase {index}", "tracks": tracks}


def spec_for(phases, workflow_version, scaffold):
    return {
        "schema_version": "corvanel.workflow_generator.v1",
        "shape": "multi_phase",
        "lane_set": "local",
        "workflow_id": "bench-preview",
        "name": "Bench preview",
        "workflow_version": workflow_version,
        "branch": {"mode": "confirm", "suggested_name": "bench"},
        "scaffold_root": scaffold,
        "artifact_root": "docs/" + scaffold,
        "options": {"phases": phases, "max_revision_cycles": 2},
    }


def under_cap_phases(jobs):
    if jobs % 100:
        sys.exit("generate_preview: job counts must be multiples of 100")
    shapes = ["review", "code_change"]
    return [phase(p, [{"id": f"t{t}", "shape": shapes[t % 2]} for t in range(33)])
            for p in range(jobs // 100)]


def postures_spec(tracks, count, length):
    """`tracks` review tracks, 100 to a phase, inheriting a list of `count` postures."""
    phases = []
    for p in range((tracks + 99) // 100):
        n = min(100, tracks - p * 100)
        phases.append(phase(p, [{"id": f"t{t}", "shape": "review"} for t in range(n)]))
    posture = "custom: " + "x" * (length - 8) if length else "security"
    spec = spec_for(phases, "1", f"flows/postures{tracks}")
    spec["options"]["review_postures"] = ["security"] + [posture] * (count - 1)
    return spec


def over_cap_phases(tracks):
    """`tracks` minimal tracks, 100 to a phase: one job each plus one synthesis job a phase."""
    out = []
    for p in range((tracks + 99) // 100):
        n = min(100, tracks - p * 100)
        out.append(phase(p, [{"id": f"t{t}", "shape": "minimal"} for t in range(n)]))
    return out


class Client:
    def __init__(self, path, token):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.token = token
        self.buf = b""
        self.seq = 0
        hello = self.call("daemon.hello", {"client": {
            "name": "generate_preview", "supported_envelope": [1], "supported_framings": ["json"]}})
        if not hello.startswith(b'{"schema_version":1,"request_id":"gp-1","ok":true,'):
            sys.exit("generate_preview: daemon.hello failed: " + hello[:400].decode())

    def call(self, method, params):
        """Sends one request and returns its answer line (bytes, without the newline)."""
        self.seq += 1
        req = {"schema_version": 1, "request_id": f"gp-{self.seq}", "method": method,
               "params": params}
        if method != "daemon.hello":
            req["capability_token"] = self.token
        self.sock.sendall(json.dumps(req, separators=(",", ":")).encode() + b"\n")
        # Chunks are kept apart until the line is whole: joining them as they come would copy
        # a large answer once per chunk.
        chunks = [self.buf]
        while b"\n" not in chunks[-1]:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                sys.exit("generate_preview: the daemon closed the connection")
            chunks.append(chunk)
        line, _, self.buf = b"".join(chunks).partition(b"\n")
        return line


def timed(client, params, repeats, check):
    times, size = [], 0
    for _ in range(repeats):
        t0 = time.monotonic()
        line = client.call("workflow.generate.preview", params)
        times.append(time.monotonic() - t0)
        size = len(line)
        check(line)
    return statistics.median(times), size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--token-file", required=True)
    ap.add_argument("--repository-id", required=True)
    ap.add_argument("--jobs", default="1000 2000 5000 10000")
    ap.add_argument("--over-tracks", default="10000 50000",
                    help="minimal tracks of the over-cap rows (blank separated)")
    ap.add_argument("--postures", default="",
                    help="tracks:postures[:length] of the postures rows (blank separated)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--dump", help="directory: writes each answer's result there (for comparing)")
    args = ap.parse_args()
    with open(args.token_file) as f:
        token = f.readline().strip()
    client = Client(args.socket, token)
    repo = args.repository_id

    for n in [int(x) for x in args.jobs.split()]:
        scaffold = f"flows/preview{n}"
        phases = under_cap_phases(n)
        written = client.call("workflow.generate", {
            "repository_id": repo, "confirm_write": True,
            "spec": spec_for(phases, "1", scaffold)})
        if b'"ok":true' not in written[:80]:
            sys.exit("generate_preview: workflow.generate failed: " + written[:400].decode())
        params = {"repository_id": repo, "spec": spec_for(phases, "2", scaffold)}

        def ok(line, n=n):
            if b'"ok":true' not in line[:80]:
                sys.exit(f"generate_preview: preview of {n} jobs failed: " + line[:400].decode())
            if args.dump:
                result = json.loads(line)["data"]
                with open(os.path.join(args.dump, f"preview{n}.json"), "w") as f:
                    json.dump(result, f, sort_keys=True)
        spec_bytes = len(json.dumps(params["spec"]))
        seconds, size = timed(client, params, args.repeats, ok)
        print(f"row=preview jobs={n} spec_bytes={spec_bytes} seconds={seconds:.3f} "
              f"answer_bytes={size}", flush=True)

    for row in args.postures.split():
        tracks, count, length = ([int(x) for x in row.split(":")] + [0])[:3]
        if length and length < 9:
            sys.exit("generate_preview: a custom posture needs at least 9 bytes")
        params = {"repository_id": repo, "spec": postures_spec(tracks, count, length)}
        jobs = 3 * tracks + (tracks + 99) // 100

        def ok_postures(line, row=row):
            if b'"ok":true' not in line[:80]:
                sys.exit(f"generate_preview: postures row {row} failed: " + line[:400].decode())
            if args.dump:
                with open(os.path.join(args.dump, f"postures{row.replace(':', '_')}.json"),
                          "w") as f:
                    json.dump(json.loads(line)["data"], f, sort_keys=True)
        spec_bytes = len(json.dumps(params["spec"]))
        seconds, size = timed(client, params, args.repeats, ok_postures)
        print(f"row=postures jobs={jobs} spec_bytes={spec_bytes} seconds={seconds:.3f} "
              f"answer_bytes={size} postures={count} posture_bytes={length or 8}", flush=True)

    for tracks in [int(x) for x in args.over_tracks.split()]:
        phases = over_cap_phases(tracks)
        params = {"repository_id": repo, "spec": spec_for(phases, "1", "flows/over")}
        jobs = tracks + len(phases)

        def refused(line, jobs=jobs):
            answer = json.loads(line)
            data = answer.get("data") or {}
            if answer.get("ok") or data.get("code") != "workflow_error" or \
                    data.get("message") != CAP_MESSAGE:
                sys.exit(f"generate_preview: {jobs} jobs not refused by the cap: " +
                         line[:400].decode())
        spec_bytes = len(json.dumps(params["spec"]))
        seconds, size = timed(client, params, args.repeats, refused)
        print(f"row=over_cap jobs={jobs} spec_bytes={spec_bytes} seconds={seconds:.3f} "
              f"answer_bytes={size}", flush=True)


if __name__ == "__main__":
    main()
