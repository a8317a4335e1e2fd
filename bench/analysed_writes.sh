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
#   chained  the same with dependency rows: run.start of a run of START_N jobs in chains of 10
#            (each job but a chain's first waits for the one before it), after a one-job run and
#            an ANALYZE of jobs and job_dependencies; once quiet, and once with one more ANALYZE
#            of job_dependencies landing before the preparation commits, held and timed as for
#            undercounted (run_steps.py undercounted ... job_dependencies).
# Prints one line per row: "row=... analysed=0|1 jobs=... ..._ms=... analyses=...", with
# "failed=1" where the timed request failed (its time then runs from the row's first timed
# request to the failure; a failed start after the late analysis keeps the preparation's
# prepare_ms). With the late analysis, the rows the statistics counted when the start began: the
# undercounted row's jobs (counted_jobs), the chained row's dependency rows
# (counted_dependencies). Both chained rows add the rows of job_dependencies read over the row
# through its primary key and by scans (dependency_index_reads, dependency_scan_reads).
#
#   bench/analysed_writes.sh BUILD PGSOCKDIR PORT RUNDIR START_N PREPARE_N [ROWS]
# START_N and PREPARE_N are positive whole numbers, PREPARE_N a multiple of 100 (the generated
# workflow has PREPARE_N / 100 phases); both are needed whichever rows run. ROWS: which of
# "start prepare undercounted chained" to run (default all four). Everything is checked before
# anything runs. A row's database (analysed_ROW_0|1) and its directory under RUNDIR/analysed are
# dropped when the row begins, so a row can run again on the same cluster; they stay after it.
set -euo pipefail
usage() {
  [ $# -eq 0 ] || echo "bench/analysed_writes.sh: $*" >&2
  awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" >&2
  exit 2
}
[ $# -eq 6 ] || [ $# -eq 7 ] || usage
build=$1 pgsock=$2 port=$3 rundir=$4 start_n=$5 prepare_n=$6
rows=${7:-start prepare undercounted chained}
root=$(cd "$(dirname "$0")/.." && pwd)
daemon="${BENCH_DAEMON:-$build/corvaneld}"
positive() { [[ "$1" =~ ^[1-9][0-9]*$ ]]; }
positive "$port" || usage "PORT must be a positive whole number, not \"$port\""
positive "$start_n" || usage "START_N must be a positive whole number, not \"$start_n\""
positive "$prepare_n" || usage "PREPARE_N must be a positive whole number, not \"$prepare_n\""
[ $((prepare_n % 100)) -eq 0 ] || usage "PREPARE_N must be a multiple of 100, not $prepare_n"
[ -n "${rows//[[:space:]]/}" ] || usage "ROWS names no row"
for kind in $rows; do
  case "$kind" in
    start | prepare | undercounted | chained) ;;
    *) usage "unknown row \"$kind\" in ROWS" ;;
  esac
done
[ -d "$pgsock" ] || usage "PGSOCKDIR $pgsock is not a directory"
[ -x "$build/bench/road_load" ] || usage "no $build/bench/road_load"
[ -x "$daemon" ] || usage "no daemon at $daemon"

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
    if [ "$kind" = chained ]; then
      "$build/bench/road_load" workflow --jobs "$start_n" --chain 10 >"$dir/repo/large.json"
    else
      "$build/bench/road_load" workflow --jobs "$start_n" >"$dir/repo/large.json"
    fi
    "$build/bench/road_load" workflow --jobs 1 >"$dir/repo/side.json"
    if [ "$kind" = prepare ]; then
      # The workflow is generated before the analyses begin; only the preparation is timed.
      python3 "$root/bench/run_steps.py" generate "$socket" "$token_file" repo_analysed \
        "flows/gen$prepare_n/workflow.json" "$prepare_n"
    fi
    # The table whose analysis lands before the preparation commits.
    case "$kind" in
      undercounted) late="jobs" ;;
      chained) late="job_dependencies" ;;
      *) late="" ;;
    esac
    if [ -n "$late" ]; then
      # A daemon that has carried a run, and statistics of jobs (and of the dependency rows, of
      # which the one-job run has none) taken after it.
      python3 "$root/bench/run_steps.py" small "$socket" "$token_file" repo_analysed side.json \
        1 >/dev/null
      if [ "$kind" = chained ]; then
        psql_db "$db" -c "ANALYZE corvaneld.jobs, corvaneld.job_dependencies" >/dev/null
      else
        psql_db "$db" -c "ANALYZE corvaneld.jobs" >/dev/null
      fi
    fi
    count_file="$dir/analyses"
    echo 0 >"$count_file"
    if [ "$analysed" = 1 ] && [ -z "$late" ]; then
      analyse_loop "$db" "$count_file" &
      analyser=$!
    fi
    # A request that fails (the statement time-out, say) is a row of its own: "failed=1" and
    # how long the step took until then.
    began=$(date +%s%N)
    if [ -n "$late" ] && [ "$analysed" = 1 ]; then
      out=$(python3 "$root/bench/run_steps.py" undercounted "$socket" "$token_file" \
        repo_analysed large.json "$pgsock" "$port" "$db" "$late" 2>"$dir/steps.err") ||
        out="failed=1 start_ms=$((($(date +%s%N) - began) / 1000000)) $out"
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
    line="$line analyses=$(cat "$count_file")"
    kill -TERM "$pid"
    wait "$pid" || true
    pid=""
    if [ "$kind" = chained ]; then
      # A server process writes its reads to the statistics as it ends: once the daemon's have
      # ended, the row's reads of job_dependencies are all counted.
      for _ in $(seq 1 100); do
        [ "$(psql_db postgres -c "SELECT count(*) FROM pg_stat_activity
          WHERE datname = '$db' AND backend_type = 'client backend'")" = 0 ] && break
        sleep 0.1
      done
      line="$line $(psql_db "$db" -c "SELECT 'dependency_index_reads=' || i.idx_tup_read ||
        ' dependency_scan_reads=' || t.seq_tup_read FROM pg_stat_user_indexes i
        JOIN pg_stat_user_tables t ON t.relid = i.relid
        WHERE i.indexrelid = 'corvaneld.job_dependencies_pkey'::regclass")"
    fi
    echo "row=$kind analysed=$analysed $line"
  done
done
