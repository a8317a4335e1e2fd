#!/usr/bin/env bash
# The agents' road as a repository's past and a run grow. Each row gets databases and daemons of
# its own on the bench's cluster; every run is prepared and started through the daemon and its
# jobs worked by bench/road_load (claim, acknowledge, heartbeat, complete):
#   new        the base of the two history rows: roads (AGENTS agents, one run of JOBS jobs in
#              chains of CHAIN) in a new repository each, on a new database whose daemon stays
#              up while the history rows run: each history row's ROUNDS roads alternate with as
#              many roads of the base (which goes first alternates too), so that a row and its
#              base are measured over the same minutes, and each history row's line carries its
#              own base. The new row's line gives the medians over all the base's roads (ROUNDS
#              roads of its own when no history row runs)
#   prepared   the same ROUNDS roads, one after another, in one repository holding RUNS runs of
#              PJOBS jobs in chains of PCHAIN prepared and never started (their jobs and
#              dependency rows, and no message): one prepared through the daemon, then copied in
#              SQL (bench/sql/road_history_clone.sql) RUNS - 1 times
#   completed  the same ROUNDS roads in one repository holding CJOBS completed jobs: one run of
#              TEMPLATE independent jobs worked to its end by 8 agents through the daemon, then
#              copied in SQL (bench/sql/road_history_clone.sql) into CJOBS / TEMPLATE - 1 more
#              completed runs with every row the run left (jobs, messages, leases, work packets,
#              events, sessions), under new ids
#   run        RAGENTS agents through a whole run of SMALL independent jobs, and through one of
#              LARGE, in two repositories of one database
#   claim      one agent's CLAIMS jobs (claim, acknowledge, heartbeat, complete each) on a run of
#              CSMALL independent jobs and on a run of CLARGE, in two repositories of one
#              database; the daemon's resident memory after the warm-up (idle), once both
#              runs were started, and a second after the claims
#   packet     one agent's (or PACKET_AGENTS agents' at once) PCLAIMS jobs (claim, acknowledge,
#              heartbeat, complete each) of a run
#              whose workflow's context_docs hold DOCS entries of 232 bytes, which each claim's
#              packet carries (about 4.7 MB at 20,000): on the measured daemon and, when
#              BENCH_PACKET_BEFORE names another build's binary, on that one too, each with a
#              database of its own, both up at once and worked in TURNS turns of PCLAIMS / TURNS
#              claims, alternating which daemon goes first, so that both are measured over the
#              same minutes. The claim's median is the median of the turns' medians; each
#              daemon's resident memory after its warm-up (idle) and a second after the claims
# Each row's daemon first works a road of 4 jobs an agent in a repository of its own (the
# warm-up), so that no measured road pays for what a new daemon opens once.
# The history rows' repositories, and the base's, are settled before their roads (vacuumed and
# analysed, then a checkpoint), so the rows compare sizes of the past, not statistics or the
# writing of a past made a moment before: a repository's past was written long before its next
# road, and the database has long since vacuumed and checkpointed it.
# Prints one line per row of "key=value" fields:
#   row=new|prepared|completed jobs_per_s= claim_p99_ms= complete_p99_ms= (medians over the
#     rounds) setup_s= road_s= and, for the history rows, jobs= dependency_rows= messages=
#     events= (the repository's rows before its roads) and, when the new row ran,
#     base_jobs_per_s= base_claim_p99_ms= base_complete_p99_ms= (its base's roads between them)
#   row=run small_jobs_per_s= large_jobs_per_s= small_claim_p50_ms= large_claim_p50_ms=
#     small_ack_p50_ms= large_ack_p50_ms= setup_s= road_s=
#   row=claim small_claim_p50_ms= large_claim_p50_ms= idle_rss_kib= started_rss_kib=
#     after_rss_kib= setup_s= road_s=
#   row=packet packet_kib= claim_p50_ms= idle_rss_kib= after_rss_kib= setup_s= road_s= and, with
#     a daemon before, before_claim_p50_ms= before_idle_rss_kib= before_after_rss_kib=
#
#   bench/road_growth.sh BUILD PGSOCKDIR PORT RUNDIR [ROWS]
# ROWS: which of "new prepared completed run claim packet" to run (default all; the history rows need no
# base row to run, but their ratios do). Settings (environment), checked before anything runs:
#   BENCH_ROAD_GROWTH_ROAD       AGENTS:JOBS:CHAIN of the history rows' roads (default 8:400:4)
#   BENCH_ROAD_GROWTH_ROUNDS     ROUNDS, roads per history row and base (default 7)
#   BENCH_ROAD_GROWTH_PREPARED   RUNS:PJOBS:PCHAIN (default 10:60000:10, 540,000 dependency rows)
#   BENCH_ROAD_GROWTH_COMPLETED  CJOBS:TEMPLATE (default 100000:1000)
#   BENCH_ROAD_GROWTH_RUN        RAGENTS:SMALL:LARGE (default 32:2000:50000)
#   BENCH_ROAD_GROWTH_CLAIM      CSMALL:CLARGE:CLAIMS (default 1000:100000:30)
#   BENCH_ROAD_GROWTH_PACKET     DOCS:PCLAIMS:TURNS, PCLAIMS a multiple of TURNS (default
#                                20000:30:6)
#   BENCH_ROAD_GROWTH_PACKET_AGENTS  agents of the packet row, claiming at once (default 1)
#   BENCH_PACKET_BEFORE          the packet row's daemon to compare with, e.g. a release build of
#                                the commit before a change (default BENCH_DAEMON_BEFORE; neither
#                                set: the row measures BENCH_DAEMON alone)
# A row's databases (road_growth_ROW...) and its directories under RUNDIR/road_growth are dropped
# when the row begins, so a row can run again on the same cluster; they stay after it.
set -euo pipefail
usage() {
  [ $# -eq 0 ] || echo "bench/road_growth.sh: $*" >&2
  awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" >&2
  exit 2
}
[ $# -eq 4 ] || [ $# -eq 5 ] || usage
build=$1 pgsock=$2 port=$3 rundir=$4
rows=${5:-new prepared completed run claim packet}
root=$(cd "$(dirname "$0")/.." && pwd)
daemon="${BENCH_DAEMON:-$build/corvaneld}"
road=${BENCH_ROAD_GROWTH_ROAD:-8:400:4}
rounds=${BENCH_ROAD_GROWTH_ROUNDS:-7}
prepared=${BENCH_ROAD_GROWTH_PREPARED:-10:60000:10}
completed=${BENCH_ROAD_GROWTH_COMPLETED:-100000:1000}
run=${BENCH_ROAD_GROWTH_RUN:-32:2000:50000}
claim=${BENCH_ROAD_GROWTH_CLAIM:-1000:100000:30}
packet=${BENCH_ROAD_GROWTH_PACKET:-20000:30:6}
packet_agents=${BENCH_ROAD_GROWTH_PACKET_AGENTS:-1}
daemon_before=${BENCH_PACKET_BEFORE:-${BENCH_DAEMON_BEFORE:-}}
counts() { [[ "$2" =~ ^[1-9][0-9]*(:[1-9][0-9]*){$(($3 - 1))}$ ]] || usage "$1 must be $4 (positive whole numbers), not \"$2\""; }
counts BENCH_ROAD_GROWTH_ROAD "$road" 3 AGENTS:JOBS:CHAIN
counts BENCH_ROAD_GROWTH_ROUNDS "$rounds" 1 ROUNDS
counts BENCH_ROAD_GROWTH_PREPARED "$prepared" 3 RUNS:PJOBS:PCHAIN
counts BENCH_ROAD_GROWTH_COMPLETED "$completed" 2 CJOBS:TEMPLATE
counts BENCH_ROAD_GROWTH_RUN "$run" 3 RAGENTS:SMALL:LARGE
counts BENCH_ROAD_GROWTH_CLAIM "$claim" 3 CSMALL:CLARGE:CLAIMS
counts BENCH_ROAD_GROWTH_PACKET "$packet" 3 DOCS:PCLAIMS:TURNS
counts BENCH_ROAD_GROWTH_PACKET_AGENTS "$packet_agents" 1 AGENTS
counts PORT "$port" 1 PORT
IFS=: read -r road_agents road_jobs road_chain <<<"$road"
IFS=: read -r prepared_runs prepared_jobs prepared_chain <<<"$prepared"
IFS=: read -r completed_jobs template_jobs <<<"$completed"
IFS=: read -r run_agents run_small run_large <<<"$run"
IFS=: read -r claim_small claim_large claims <<<"$claim"
IFS=: read -r packet_docs packet_claims packet_turns <<<"$packet"
[ "$template_jobs" -le "$completed_jobs" ] || usage "BENCH_ROAD_GROWTH_COMPLETED: TEMPLATE exceeds CJOBS"
[ "$claims" -le "$claim_small" ] || usage "BENCH_ROAD_GROWTH_CLAIM: CLAIMS exceeds CSMALL"
[ $((packet_claims % packet_turns)) -eq 0 ] ||
  usage "BENCH_ROAD_GROWTH_PACKET: PCLAIMS is not a multiple of TURNS"
[ -n "${rows//[[:space:]]/}" ] || usage "ROWS names no row"
for kind in $rows; do
  case "$kind" in
    new | prepared | completed | run | claim | packet) ;;
    *) usage "unknown row \"$kind\" in ROWS" ;;
  esac
done
[ -d "$pgsock" ] || usage "PGSOCKDIR $pgsock is not a directory"
[ -x "$build/bench/road_load" ] || usage "no $build/bench/road_load"
[ -x "$daemon" ] || usage "no daemon at $daemon"
[ -z "$daemon_before" ] || [ -x "$daemon_before" ] ||
  usage "BENCH_PACKET_BEFORE (or BENCH_DAEMON_BEFORE): no daemon at $daemon_before"

. "$root/bench/own_daemon.sh"

pid=""
stop_daemon() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  pid=""
}
# The new row's daemon, kept up for the history rows' bases.
base_pid="" base_socket="" base_token_file="" base_dir="" base_count=0 base_lines="" base_ns=0
stop_base() {
  [ -n "$base_pid" ] && kill -TERM "$base_pid" 2>/dev/null && wait "$base_pid" 2>/dev/null || true
  base_pid=""
}
# The packet row's daemons, both up while it runs: the measured one, and the one before.
packet_pids=""
stop_packet() {
  local p
  for p in $packet_pids; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  packet_pids=""
}
trap 'stop_daemon; stop_base; stop_packet' EXIT

seconds_since() { awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN {printf "%.1f", (b - a) / 1e9}'; }
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/${1:-$pid}/status"; }

# add_repository DB DIR ID: one more repository of the row's database, rooted at DIR.
add_repository() {
  mkdir -p "$2"
  psql_db "$1" -c "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root,
    state_db_path, display_name, registered_at, last_schema_version, state)
    VALUES ('$3', 'identity:$3', '$2', '', '$3', now(), 10, 'active')" >/dev/null
}

# road ROOT REPOSITORY AGENTS JOBS CHAIN [TIMEOUT]: prepares and starts a run of JOBS jobs (in
# chains of CHAIN, 1 for independent jobs) in REPOSITORY (rooted at ROOT), registers AGENTS
# sessions and works the run to its end; prints road_load's line.
road() {
  local dir=$1 id=$2 agents=$3 jobs=$4 chain=$5 timeout=${6:-600}
  "$build/bench/road_load" workflow --jobs "$jobs" --chain "$chain" >"$dir/road.json"
  "$build/bench/road_load" setup --socket "$socket" --token-file "$token_file" --repos "$id" \
    --agents "$agents" --workflow road.json --out "$dir/road.state" >&2
  "$build/bench/road_load" work --socket "$socket" --token-file "$token_file" \
    --state "$dir/road.state" --jobs "$jobs" --timeout "$timeout"
}

# warm_up DB DIR AGENTS: a road of 4 jobs an agent in a repository of its own, first thing on the
# row's daemon, so the measured roads do not pay for what a new daemon opens once (its pooled
# connections, their prepared statements).
warm_up() {
  add_repository "$1" "$2/warm" repo_warm
  road "$2/warm" repo_warm "$3" $(($3 * 4)) 1 >/dev/null
}

# The history rows' line from ROUNDS roads of road_load lines.
road_medians() {
  local lines=$1 key out=""
  for key in jobs_per_s claim_p99_ms complete_p99_ms; do
    out+=" $key=$(while read -r line; do field "$key" "$line"; done <<<"$lines" | median)"
  done
  echo "${out# }"
}

# The repository's rows: jobs, dependency rows, messages and events.
repository_rows() {
  psql_db "$1" -c "SELECT 'jobs=' || (SELECT count(*) FROM corvaneld.jobs WHERE repository_id = '$2')
    || ' dependency_rows=' || (SELECT count(*) FROM corvaneld.job_dependencies
      WHERE repository_id = '$2')
    || ' messages=' || (SELECT count(*) FROM corvaneld.queue_messages WHERE repository_id = '$2')
    || ' events=' || (SELECT count(*) FROM corvaneld.events WHERE repository_id = '$2')"
}

# settle DB: what the database does in time to a past written long ago, done now: each table
# vacuumed and analysed, then a checkpoint, so that no road measures the setup's own writes
# being vacuumed or flushed beside it.
settle() {
  psql_db "$1" -c "VACUUM (ANALYZE)" -c "CHECKPOINT" >/dev/null
}

# base_road: one road of the base, in a new repository of the new row's database, on its daemon;
# prints road_load's line. The caller counts it (base_count) before the call.
base_road() {
  local n=$1 repo_dir="$base_dir/repo"
  if [ "$n" -gt 1 ]; then
    repo_dir="$base_dir/repo$n"
    add_repository road_growth_new "$repo_dir" "repo_new_$n"
  fi
  socket=$base_socket token_file=$base_token_file road "$repo_dir" "repo_new_$n" "$road_agents" \
    "$road_jobs" "$road_chain"
}

# next_base_road: the base's next road, counted and timed, its line added to the caller's base.
next_base_road() {
  local t out
  base_count=$((base_count + 1))
  t=$(date +%s%N)
  out=$(base_road "$base_count")
  base_ns=$((base_ns + $(date +%s%N) - t))
  base+="$out"$'\n'
}

# history_roads DB DIR ID SETUP_BEGAN: the ROUNDS roads of a history row in one repository, each
# beside a road of the base when the new row's daemon is up (which goes first alternates). Sets
# history_line (not printed: run in this shell, so that the base's count and lines carry on).
history_roads() {
  local db=$1 dir=$2 id=$3 began=$4 rows_before lines="" base="" i setup_s road_began out
  settle "$db"
  [ -n "$base_pid" ] && settle road_growth_new
  rows_before=$(repository_rows "$db" "$id")
  setup_s=$(seconds_since "$began")
  road_began=$(date +%s%N)
  for i in $(seq 1 "$rounds"); do
    if [ -n "$base_pid" ] && [ $((i % 2)) -eq 1 ]; then next_base_road; fi
    lines+="$(road "$dir" "$id" "$road_agents" "$road_jobs" "$road_chain")"$'\n'
    if [ -n "$base_pid" ] && [ $((i % 2)) -eq 0 ]; then next_base_road; fi
  done
  out="$(road_medians "${lines%$'\n'}") setup_s=$setup_s road_s=$(seconds_since "$road_began") $rows_before"
  if [ -n "$base" ]; then
    base_lines+="$base"
    out+=" $(road_medians "${base%$'\n'}" | sed 's/\([a-z0-9_]*=\)/base_\1/g')"
  fi
  history_line=$out
}

for kind in $rows; do
  db="road_growth_$kind"
  dir="$rundir/road_growth/$kind"
  began=$(date +%s%N)
  case "$kind" in
    new)
      start_own_daemon "$db" "$dir" repo_new_1
      warm_up "$db" "$dir" "$road_agents"
      settle "$db"
      new_setup_s=$(seconds_since "$began")
      base_pid=$pid base_socket=$socket base_token_file=$token_file base_dir=$dir
      pid=""
      if [[ " $rows " != *" prepared "* ]] && [[ " $rows " != *" completed "* ]]; then
        # No history row to alternate with: the base's own rounds, one after another.
        road_began=$(date +%s%N)
        for i in $(seq 1 "$rounds"); do
          base_count=$((base_count + 1))
          base_lines+="$(base_road "$base_count")"$'\n'
        done
        new_road_s=$(seconds_since "$road_began")
      fi
      continue
      ;;
    prepared)
      start_own_daemon "$db" "$dir" repo_prepared
      warm_up "$db" "$dir" "$road_agents"
      "$build/bench/road_load" workflow --jobs "$prepared_jobs" --chain "$prepared_chain" \
        >"$dir/repo/history.json"
      python3 "$root/bench/run_steps.py" prepares "$socket" "$token_file" repo_prepared \
        history.json 1 >"$dir/prepares.out"
      if [ "$prepared_runs" -gt 1 ]; then
        psql_db "$db" -v repo=repo_prepared -v run="$(sed -n 's/.*run_ids=//p' "$dir/prepares.out")" \
          -v copies="$((prepared_runs - 1))" -f "$root/bench/sql/road_history_clone.sql" >/dev/null
      fi
      history_roads "$db" "$dir/repo" repo_prepared "$began"
      echo "row=prepared $history_line"
      ;;
    completed)
      start_own_daemon "$db" "$dir" repo_completed
      warm_up "$db" "$dir" "$road_agents"
      out=$(road "$dir/repo" repo_completed 8 "$template_jobs" 1 1800)
      template=$(awk '{print $2}' "$dir/repo/road.state" | head -n 1)
      copies=$((completed_jobs / template_jobs - 1))
      if [ "$copies" -gt 0 ]; then
        psql_db "$db" -v repo=repo_completed -v run="$template" -v copies="$copies" \
          -f "$root/bench/sql/road_history_clone.sql" >/dev/null
      fi
      history_roads "$db" "$dir/repo" repo_completed "$began"
      echo "row=completed $history_line"
      ;;
    run)
      start_own_daemon "$db" "$dir" repo_run_small
      warm_up "$db" "$dir" "$run_agents"
      add_repository "$db" "$dir/large" repo_run_large
      setup_s=$(seconds_since "$began")
      road_began=$(date +%s%N)
      small=$(road "$dir/repo" repo_run_small "$run_agents" "$run_small" 1)
      large=$(road "$dir/large" repo_run_large "$run_agents" "$run_large" 1 7200)
      echo "row=run small_jobs_per_s=$(field jobs_per_s "$small")" \
        "large_jobs_per_s=$(field jobs_per_s "$large")" \
        "small_claim_p50_ms=$(field claim_p50_ms "$small")" \
        "large_claim_p50_ms=$(field claim_p50_ms "$large")" \
        "small_ack_p50_ms=$(field ack_p50_ms "$small")" \
        "large_ack_p50_ms=$(field ack_p50_ms "$large")" \
        "setup_s=$setup_s road_s=$(seconds_since "$road_began")"
      ;;
    claim)
      start_own_daemon "$db" "$dir" repo_claim_small
      add_repository "$db" "$dir/large" repo_claim_large
      warm_up "$db" "$dir" 1
      sleep 1
      idle=$(rss_kib)
      for side in small large; do
        repo_dir="$dir/repo"
        [ "$side" = large ] && repo_dir="$dir/large"
        n=$claim_small
        [ "$side" = large ] && n=$claim_large
        "$build/bench/road_load" workflow --jobs "$n" >"$repo_dir/road.json"
        "$build/bench/road_load" setup --socket "$socket" --token-file "$token_file" \
          --repos "repo_claim_$side" --agents 1 --workflow road.json \
          --out "$repo_dir/road.state" >&2
      done
      sleep 1
      started=$(rss_kib)
      setup_s=$(seconds_since "$began")
      road_began=$(date +%s%N)
      small=$("$build/bench/road_load" work --socket "$socket" --token-file "$token_file" \
        --state "$dir/repo/road.state" --jobs "$claims")
      large=$("$build/bench/road_load" work --socket "$socket" --token-file "$token_file" \
        --state "$dir/large/road.state" --jobs "$claims")
      road_s=$(seconds_since "$road_began")
      sleep 1
      echo "row=claim small_claim_p50_ms=$(field claim_p50_ms "$small")" \
        "large_claim_p50_ms=$(field claim_p50_ms "$large")" \
        "idle_rss_kib=$idle started_rss_kib=$started after_rss_kib=$(rss_kib)" \
        "setup_s=$setup_s road_s=$road_s"
      ;;
    packet)
      sides="now"
      [ -z "$daemon_before" ] || sides="now before"
      declare -A side_pid side_socket side_token side_idle side_turns
      for side in $sides; do
        side_db=$db
        side_daemon=$daemon
        if [ "$side" = before ]; then side_db=${db}_before side_daemon=$daemon_before; fi
        daemon=$side_daemon start_own_daemon "$side_db" "$dir/$side" repo_packet
        packet_pids+=" $pid"
        warm_up "$side_db" "$dir/$side" 1
        sleep 1
        side_idle[$side]=$(rss_kib)
        "$build/bench/road_load" workflow --jobs "$packet_claims" --context-docs "$packet_docs" \
          >"$dir/$side/repo/road.json"
        "$build/bench/road_load" setup --socket "$socket" --token-file "$token_file" \
          --repos repo_packet --agents "$packet_agents" --workflow road.json \
          --out "$dir/$side/repo/road.state" >&2
        side_pid[$side]=$pid side_socket[$side]=$socket side_token[$side]=$token_file
        side_turns[$side]=""
        pid=""
      done
      setup_s=$(seconds_since "$began")
      road_began=$(date +%s%N)
      per_turn=$((packet_claims / packet_turns))
      for turn in $(seq 1 "$packet_turns"); do
        order=$sides
        [ $((turn % 2)) -eq 0 ] && [ "$sides" = "now before" ] && order="before now"
        for side in $order; do
          out=$("$build/bench/road_load" work --socket "${side_socket[$side]}" \
            --token-file "${side_token[$side]}" --state "$dir/$side/repo/road.state" \
            --jobs "$per_turn")
          side_turns[$side]+="$(field claim_p50_ms "$out")"$'\n'
        done
      done
      road_s=$(seconds_since "$road_began")
      sleep 1
      packet_kib=$(psql_db "$db" -c "SELECT max(octet_length(packet_json::text)) / 1024
        FROM corvaneld.work_packets WHERE repository_id = 'repo_packet'")
      line="row=packet packet_kib=$packet_kib"
      line+=" claim_p50_ms=$(median <<<"${side_turns[now]%$'\n'}")"
      line+=" idle_rss_kib=${side_idle[now]} after_rss_kib=$(rss_kib "${side_pid[now]}")"
      if [ -n "$daemon_before" ]; then
        line+=" before_claim_p50_ms=$(median <<<"${side_turns[before]%$'\n'}")"
        line+=" before_idle_rss_kib=${side_idle[before]}"
        line+=" before_after_rss_kib=$(rss_kib "${side_pid[before]}")"
      fi
      echo "$line setup_s=$setup_s road_s=$road_s"
      stop_packet
      ;;
  esac
  stop_daemon
done
if [ -n "$base_pid" ]; then
  # Its roads beside the history rows' count in their measured time too.
  [ -n "${new_road_s:-}" ] || new_road_s=$(awk -v n="$base_ns" 'BEGIN {printf "%.1f", n / 1e9}')
  echo "row=new $(road_medians "${base_lines%$'\n'}") setup_s=$new_setup_s road_s=$new_road_s"
  stop_base
fi
