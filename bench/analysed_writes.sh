#!/usr/bin/env bash
# Large writes while another session analyses the tables they fill, beside the same writes on a
# quiet database. Each row gets a database and a daemon of its own on the bench's cluster:
#   start    run.prepare and run.start of a run of START_N independent jobs (the start timed)
#   prepare  run.prepare of a workflow workflow.generate made of PREPARE_N jobs (multi_phase,
#            with the phases' dependency rows), while heartbeats of another run's lease in the
#            same repository go on (each answered ok)
# each once quiet and once with a loop of ANALYZE over jobs, queue_messages, job_dependencies and
# events in another session for the whole of the row (as an operator's or the database's own
# analyze could come at any moment of a write); and
#   undercounted  run.start of a run of START_N independent jobs (the start timed), after a
#            one-job run and an ANALYZE of jobs; once quiet, and once with one more ANALYZE of
#            jobs that lands before the run's preparation commits, from a session that held the
#            table since before the preparation (whose own analysis then gives up after its
#            bounded wait), so that the start begins with statistics that count a row or two
#            (run_steps.py undercounted). The loop of the other rows would repair them.
# Prints one line per row: "row=... analysed=0|1 jobs=... ..._ms=... analyses=...", with
# "failed=1" where the timed request failed (its time then runs to the failure), and for the
# undercounted rows the jobs the statistics counted when the start began (counted_jobs).
#
#   bench/analysed_writes.sh BUILD PGSOCKDIR PORT RUNDIR START_N PREPARE_N [ROWS]
# ROWS: which of "start prepare undercounted" to run (default all three).
set -euo pipefail
[ $# -eq 6 ] || [ $# -eq 7 ] || { sed -n 2,22p "$0" >&2; exit 2; }
build=$1 pgsock=$2 port=$3 rundir=$4 start_n=$5 prepare_n=$6 rows=${7:-start prepare undercounted}
root=$(cd "$(dirname "$0")/.." && pwd)
daemon="${BENCH_DAEMON:-$build/corvaneld}"

. "$root/bench/own_daemon.sh"

pid=""
analyser=""
stop_all() {
  [ -n "$analyser" ] && kill "$analyser" 2>/dev/null && wait "$analyser" 2>/dev/null || true
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
}
trap stop_all EXIT

# Analyses the tables over and over until killed; counts them into FILE.
analyse_loop() {
  local db=$1 count_file=$2 n=0
  trap 'echo "$n" >"$count_file"; exit 0' TERM
  while :; do
    psql_db "$db" -c "ANALYZE corvaneld.jobs, corvaneld.queue_messages,
      corvaneld.job_dependencies, corvaneld.events" >/dev/null 2>&1 || true
    n=$((n + 1))
    echo "$n" >"$count_file"
  done
}

for kind in $rows; do
  case "$kind" in start | prepare | undercounted) ;; *) sed -n 2,22p "$0" >&2; exit 2 ;; esac
  for analysed in 0 1; do
    db="analysed_${kind}_$analysed"
    dir="$rundir/analysed/$kind-$analysed"
    start_own_daemon "$db" "$dir" repo_analysed
    # The daemon builds the claim's pick index once it serves; a build and an analysis of its
    # table wait for each other until one fails, so the analyses begin once it is there.
    for _ in $(seq 1 600); do
      [ "$(psql_db "$db" -c "SELECT count(*) FROM pg_index i JOIN pg_class c ON
        c.oid = i.indexrelid WHERE c.relname = 'idx_queue_pending_work_pick' AND
        i.indisvalid")" = 1 ] && break
      sleep 0.1
    done
    "$build/bench/road_load" workflow --jobs "$start_n" >"$dir/repo/large.json"
    "$build/bench/road_load" workflow --jobs 1 >"$dir/repo/side.json"
    if [ "$kind" = prepare ]; then
      # The workflow is generated before the analyses begin; only the preparation is timed.
      python3 "$root/bench/run_steps.py" generate "$socket" "$token_file" repo_analysed \
        "flows/gen$prepare_n/workflow.json" "$prepare_n"
    fi
    if [ "$kind" = undercounted ]; then
      # A daemon that has carried a run, and statistics of jobs that count its row.
      python3 "$root/bench/run_steps.py" small "$socket" "$token_file" repo_analysed side.json \
        1 >/dev/null
      psql_db "$db" -c "ANALYZE corvaneld.jobs" >/dev/null
    fi
    count_file="$dir/analyses"
    echo 0 >"$count_file"
    if [ "$analysed" = 1 ] && [ "$kind" != undercounted ]; then
      analyse_loop "$db" "$count_file" &
      analyser=$!
    fi
    # A request that fails (the statement time-out, say) is a row of its own: "failed=1" and
    # how long the step took until then.
    began=$(date +%s%N)
    if [ "$kind" = undercounted ] && [ "$analysed" = 1 ]; then
      out=$(python3 "$root/bench/run_steps.py" undercounted "$socket" "$token_file" \
        repo_analysed large.json "$pgsock" "$port" "$db" 2>"$dir/steps.err") ||
        out="failed=1 start_ms=$((($(date +%s%N) - began) / 1000000))"
      echo 1 >"$count_file"
      line="jobs=$start_n $out"
    elif [ "$kind" != prepare ]; then
      out=$(python3 "$root/bench/run_steps.py" start "$socket" "$token_file" repo_analysed \
        large.json 2>"$dir/steps.err") ||
        out="failed=1 start_ms=$((($(date +%s%N) - began) / 1000000))"
      line="jobs=$start_n $out"
    else
      out=$(python3 "$root/bench/run_steps.py" prepare "$socket" "$token_file" repo_analysed \
        "flows/gen$prepare_n/workflow.json" side.json 2>"$dir/steps.err") ||
        out="failed=1 prepare_ms=$((($(date +%s%N) - began) / 1000000))"
      line="jobs=$prepare_n $out"
    fi
    if [ -n "$analyser" ]; then
      kill -TERM "$analyser"
      wait "$analyser" || true
      analyser=""
    fi
    echo "row=$kind analysed=$analysed $line analyses=$(cat "$count_file")"
    kill -TERM "$pid"
    wait "$pid" || true
    pid=""
  done
done
