#!/usr/bin/env bash
# A large run.start on a daemon that has served small runs first, beside the same start on a new
# daemon. Each row gets a database and a daemon of its own on the bench's cluster:
#   new     the daemon starts, prepares a run of N independent jobs and starts it;
#   served  the daemon first carries SMALL one-job runs through prepare, start, claim and complete,
#           the tables are analysed while they are small (as the database's own analyze does
#           on a daemon that has been serving), SMALL more runs follow, then the same large run.
# Prints one line per row: "row=... prepare_ms=... start_ms=...".
#
#   bench/served_start.sh BUILD PGSOCKDIR PORT RUNDIR N SMALL
set -euo pipefail
[ $# -eq 6 ] || { sed -n 2,11p "$0" >&2; exit 2; }
build=$1 pgsock=$2 port=$3 rundir=$4 n=$5 small=$6
root=$(cd "$(dirname "$0")/.." && pwd)
daemon="${BENCH_DAEMON:-$build/corvaneld}"

. "$root/bench/own_daemon.sh"

pid=""
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true' EXIT

for row in new served; do
  db="served_$row"
  dir="$rundir/served/$row"
  start_own_daemon "$db" "$dir" repo_served
  "$build/bench/road_load" workflow --jobs "$n" >"$dir/repo/large.json"
  "$build/bench/road_load" workflow --jobs 1 >"$dir/repo/small.json"
  if [ "$row" = served ]; then
    python3 "$root/bench/run_steps.py" small "$socket" "$token_file" repo_served small.json \
      "$small" >/dev/null
    psql_db "$db" -c "ANALYZE corvaneld.jobs, corvaneld.queue_messages, corvaneld.runs,
      corvaneld.job_dependencies, corvaneld.events, corvaneld.leases, corvaneld.sessions"
    python3 "$root/bench/run_steps.py" small "$socket" "$token_file" repo_served small.json \
      "$small" >/dev/null
  fi
  out=$(python3 "$root/bench/run_steps.py" start "$socket" "$token_file" repo_served large.json)
  echo "row=$row $out"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
done
