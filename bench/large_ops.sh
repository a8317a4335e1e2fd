#!/usr/bin/env bash
# Large operations that hold a repository, or read a whole run, each row on a database and a
# daemon of its own on the bench's cluster (bench/large_ops.py drives the daemon):
#   cascade   a run.start of CASCADE_N independent jobs in one repository; then, in another,
#             recovery.cancel_job with cascade of a queued hub with CASCADE_N / 2 and then
#             CASCADE_N blocked dependents (each run prepared, started and checkpointed first, not
#             timed), in BENCH_CASCADE_ROUNDS rounds (default 3; the sizes in turns, the smaller
#             first in the first round, the larger in the second), each size's median taken.
#             Meanwhile an agent of another run of the same repository sends heartbeats of its
#             lease one after another; the longest wait of one and whether all were answered ok.
#             Targets: the CASCADE_N cascade within 2 times the start, within 2.2 times the
#             CASCADE_N / 2 cascade (linear), every heartbeat answered ok.
#   first     for each SHAPE:N of FIRST, in BENCH_CASCADE_ROUNDS rounds, each on a new database
#             and daemon: the first cascade of a new repository, recovery.cancel_job with cascade
#             of the head of its first run (hub: a queued hub and N blocked jobs that wait for it;
#             chain: N jobs in one chain, each waiting for the one before, the first queued),
#             timed once the run is started and jobs and job_dependencies analysed, with
#             heartbeats as above; then a run.start of N independent jobs in another repository;
#             each the median of the rounds. Targets: the cascade within 2 times the start,
#             every one answered, every heartbeat during them answered ok.
#   shapes    for each SHAPE:N of SHAPES, on a database and a daemon of its own, in
#             BENCH_CASCADE_ROUNDS rounds, each on a fresh run (prepared, started, then jobs and
#             job_dependencies vacuumed and analysed, and checkpointed): recovery.cancel_job of
#             its job r (plain: r queued with N blocked jobs k, each waiting for r and for a join
#             job f that waits for N blocked jobs t behind another queued job, 2N + 3 jobs; r
#             without cascade, which cancels r alone; join: r queued with N blocked jobs t, f
#             waiting for every t and N blocked jobs k, each waiting for its own t and for f,
#             2N + 2 jobs; r with cascade, which cancels them all; early: N jobs, r queued with a
#             chain of 10 behind it, 300 jobs waiting for r and the chain's last, a job e waiting
#             for r and another queued job, the rest in a chain behind e; r with cascade, which
#             cancels 311 and stops at e; shared: a chain c0 ... c(N-1), c0 queued, each c_i with
#             a blocked k_i waiting for c_i and for every job of a set S of N blocked jobs behind
#             a queued job q, 3N + 1 jobs, N (N + 1) + 2N - 1 dependency rows; c0 with cascade,
#             which cancels the chain and no k; shared_done: the same, with S and 10,000 more
#             independent jobs of the run completed by SQL once it is started, 3N + 10,001 jobs;
#             c0 with cascade, which cancels the chain and every k, level by level; crowd: a
#             queued hub h, N blocked jobs each waiting for h and for a gate y behind a queued
#             job, and a chain of 200 behind h, N + 203 jobs; h with cascade, which cancels the
#             chain), each answer checked (the cascade's order too for shared, shared_done and
#             crowd); then a run.start of as many independent jobs in another repository; each
#             the median of the rounds. Targets: every one answered; plain, join and early's
#             cancel within 2 times the start (shared, shared_done and crowd print their ratio
#             to the start with no target: a start of as many independent jobs has none of their
#             dependency rows; they are held to the build before alone).
#   cancels   recovery.cancel_job of single jobs in a run of SMALL and then of LARGE jobs in chains
#             of ten (both started, then vacuumed, analysed and checkpointed; the calls in the two
#             runs taken in turns): a chain's last job (nothing waits for it) without
#             and with cascade, the refused cancel of a chain's second job (its next job waits
#             only for it), the cascade from a chain's second job over its 8 later jobs; each the
#             median of 7 calls. Targets: the last job's cancel and the refusal in the LARGE run
#             within 2 times the same in the SMALL run. And what the row's database read of jobs,
#             job_dependencies and leases.
#   starts    two repositories, two runs of STARTS_N independent jobs prepared in each; the start
#             of one run of each, one after the other (alone), then the starts of the other two
#             sent at the same moment on two connections. Target: each start sent together within
#             1.5 times the same repository's start alone, and no "went on without analysing"
#             line in the daemon's log.
#   graph     run.graph of a started run of a hub and GRAPH_N jobs that wait for it, after one call
#             not timed: with the statistics of jobs set to count 3 rows over all its pages (as an
#             analysis leaves them that lands while a write fills the table; the database's own
#             analysis of jobs turned off), then after an analysis of jobs and job_dependencies;
#             each the median of up to three calls (one when the first takes 5 s or more).
#             Target: the first within 1.5 times the second.
# With BENCH_DAEMON_BEFORE naming another build's binary, the first, shapes and cancels rows run
# on it too, on a database of its own, both daemons up at once and their calls taken in turns
# (the first cascades and the shapes' cancels: one of each daemon a round, which goes first
# alternating from round to round); target: the median of each first cascade and each shape's
# cancel, and each single-job cancel, of the measured daemon within 1.5 times the same on that
# build. Unset, no such ratio is printed.
# Prints each row's table, its ratios against their targets and how long the row took. A timed
# call answered with an error (the daemon's statement time-out) is shown as failed with the time
# until then, its ratio a lower bound; a call with no answer after BENCH_LARGE_OPS_LIMIT seconds
# (default 300) stops its row, a timed one shown as failed (no_answer) and what follows as not run.
#
#   bench/large_ops.sh BUILD PGSOCKDIR PORT RUNDIR CASCADE_N STARTS_N GRAPH_N SMALL:LARGE
#                      [FIRST [SHAPES]]
# Each N is a whole number; 0 skips its row (CASCADE_N otherwise even, at least 2); so does a
# LARGE of 0. FIRST is a list of SHAPE:N (SHAPE hub or chain, N at least 2), e.g.
# "hub:20000 hub:40000 chain:20000"; SHAPES a list of SHAPE:N (SHAPE plain, join, shared,
# shared_done or crowd, N at least 1; or early, N at least 314), e.g. "plain:5000 join:5000
# early:30000 shared:300 shared_done:300 crowd:20000"; empty or left out, no such row runs. A
# row's database (large_ROW, large_first_SHAPE_N, large_shape_SHAPE_N) and its directory
# (RUNDIR/large/ROW, first_SHAPE_N, shape_SHAPE_N), and the build before's (the same with
# "_before" added), are dropped when the row (a first row: each of its rounds) begins, so a row
# can run again on the same cluster; they stay after it. The daemon is BUILD/corvaneld, or
# BENCH_DAEMON; e.g. the shapes rows alone, on a cluster of scripts/pg:
#   BENCH_DAEMON=... BENCH_DAEMON_BEFORE=... bench/large_ops.sh - DIR/sock PORT SCRATCH 0 0 0 0:0 \
#     "" "plain:5000 join:5000 early:30000 shared:300 shared_done:300 crowd:20000"
set -euo pipefail
usage() {
  [ $# -eq 0 ] || echo "bench/large_ops.sh: $*" >&2
  awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" >&2
  exit 2
}
{ [ $# -ge 8 ] && [ $# -le 10 ]; } || usage
build=$1 pgsock=$2 port=$3 rundir=$4 cascade_n=$5 starts_n=$6 graph_n=$7 cancels=$8
first=${9:-} shapes=${10:-}
for f in $first; do
  if ! [[ "$f" =~ ^(hub|chain):[0-9]+$ ]] || [ "${f#*:}" -lt 2 ]; then
    usage "FIRST must list SHAPE:N, SHAPE hub or chain and N at least 2, not \"$f\""
  fi
done
for s in $shapes; do
  if ! [[ "$s" =~ ^(plain|join|early|shared|shared_done|crowd):[0-9]+$ ]] ||
    [ "${s#*:}" -lt 1 ] || { [ "${s%%:*}" = early ] && [ "${s#*:}" -lt 314 ]; }; then
    usage "SHAPES must list SHAPE:N, SHAPE plain, join, shared, shared_done or crowd and N at" \
      "least 1, or early and N at least 314, not \"$s\""
  fi
done
[[ "$cancels" =~ ^[0-9]+:[0-9]+$ ]] || usage "SMALL:LARGE must be two whole numbers, not \"$cancels\""
cancel_small=${cancels%%:*} cancel_large=${cancels##*:}
root=$(cd "$(dirname "$0")/.." && pwd)
daemon="${BENCH_DAEMON:-$build/corvaneld}"
for v in "$cascade_n" "$starts_n" "$graph_n"; do
  [[ "$v" =~ ^[0-9]+$ ]] || usage "each N must be a whole number, not \"$v\""
done
[ "$cascade_n" = 0 ] || { [ $((cascade_n % 2)) -eq 0 ] && [ "$cascade_n" -ge 2 ]; } ||
  usage "CASCADE_N must be even, not $cascade_n"
[[ "$port" =~ ^[1-9][0-9]*$ ]] || usage "PORT must be a positive whole number, not \"$port\""
[ -d "$pgsock" ] || usage "PGSOCKDIR $pgsock is not a directory"
[ -x "$daemon" ] || usage "no daemon at $daemon"
rounds=${BENCH_CASCADE_ROUNDS:-3}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] ||
  usage "BENCH_CASCADE_ROUNDS must be a whole number of at least 1, not \"$rounds\""
daemon_before=${BENCH_DAEMON_BEFORE:-}
[ -z "$daemon_before" ] || [ -x "$daemon_before" ] ||
  usage "BENCH_DAEMON_BEFORE: no daemon at $daemon_before"

. "$root/bench/own_daemon.sh"

pid="" before_pid=""
# On the way out, whatever the row's daemons still running.
end_daemons() {
  local p
  for p in $pid $before_pid; do
    kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  true
}
trap end_daemons EXIT

# register ID ROOT: a second repository of the row's daemon.
register() {
  mkdir -p "$2"
  psql_db "$db" -c "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root,
    state_db_path, display_name, registered_at, last_schema_version, state)
    VALUES ('$1', 'identity:$1', '$2', '', '$1', now(), 10, 'active')" >/dev/null
}
stop_daemon() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
  if [ -n "$before_pid" ]; then
    kill -TERM "$before_pid"
    wait "$before_pid" || true
    before_pid=""
  fi
}
# start_before DB DIR REPOSITORY_ID: the build before's daemon, as start_own_daemon starts the
# measured one (whose pid, socket and token_file stay set); sets before_pid, before_socket and
# before_token.
start_before() {
  local keep_pid=$pid keep_socket=$socket keep_token=$token_file
  daemon=$daemon_before start_own_daemon "$@"
  before_pid=$pid before_socket=$socket before_token=$token_file
  pid=$keep_pid socket=$keep_socket token_file=$keep_token
}
# both_sides DB DIR REPOSITORY_ID NOW_FIRST: the measured daemon on DB and DIR, and the build
# before's (when given) on DB_before and DIR_before, each serving REPOSITORY_ID with a second
# repository REPOSITORY_ID_start registered beside it; sets sides, the arguments of a step of
# large_ops.py for both, the measured daemon's first where NOW_FIRST is 1.
both_sides() {
  local dir=$2 repo=$3 now_first=$4
  start_own_daemon "$1" "$dir" "$repo"
  db=$1 register "${repo}_start" "$dir/start"
  sides=(now "$socket" "$token_file" "$1" "$repo=$dir/repo" "${repo}_start=$dir/start")
  [ -n "$daemon_before" ] || return 0
  start_before "$1_before" "${dir}_before" "$repo"
  db=$1_before register "${repo}_start" "${dir}_before/start"
  local before=(before "$before_socket" "$before_token" "$1_before"
    "$repo=${dir}_before/repo" "${repo}_start=${dir}_before/start")
  if [ "$now_first" = 1 ]; then
    sides+=("${before[@]}")
  else
    sides=("${before[@]}" "${sides[@]}")
  fi
}
# reads TABLE: "N by scans, M index entries", what the row's database read of TABLE.
# A server process writes its reads to the statistics as it ends: once the daemon's have ended,
# they are all counted.
reads() {
  for _ in $(seq 1 100); do
    [ "$(psql_db postgres -c "SELECT count(*) FROM pg_stat_activity
      WHERE datname = '$db' AND backend_type = 'client backend'")" = 0 ] && break
    sleep 0.1
  done
  psql_db "$db" -c "SELECT t.seq_tup_read || ' by scans, ' || (SELECT coalesce(sum(idx_tup_read),
    0) FROM pg_stat_user_indexes i WHERE i.relid = t.relid) || ' index entries'
    FROM pg_stat_user_tables t WHERE t.relid = 'corvaneld.$1'::regclass"
}
# steps MODE ARGS...: the row's daemon calls; their key=value lines, or the script ends.
steps() {
  local out status=0
  out=$(python3 "$root/bench/large_ops.py" "$@" 2>"$dir/steps.err") || status=$?
  if [ "$status" = 3 ]; then
    # A timed call had no answer in time: its line says so, and the row stops there.
    echo "row=stopped"
  elif [ "$status" != 0 ]; then
    echo "bench/large_ops.sh: the $1 row failed (status $status):" >&2
    printf '%s\n' "$out" >&2
    cat "$dir/steps.err" >&2
    exit 1
  fi
  printf '%s\n' "$out"
}
# get(LINE, KEY) for the awk programs below: the value of KEY=VALUE in a row's line, or "".
awk_get='function get(line, key,   n, f, i) {
  n = split(line, f, " ")
  for (i = 1; i <= n; i++) if (index(f[i], key "=") == 1) return substr(f[i], length(key) + 2)
  return "" }'
# ratio_line LABEL NUMERATOR_LINE DENOMINATOR_LINE [TARGET]: "LABEL: r (target at most T) holds", or
# "LABEL: r (no target)" without one.
ratio_line() {
  awk -v label="$1" -v a="$2" -v b="$3" -v t="$4" "$awk_get"'
    BEGIN {
      if (a == "" || b == "") { printf "%s: not known, the row stopped before it\n", label; exit }
      r = get(a, "call_ms") / (get(b, "call_ms") > 0 ? get(b, "call_ms") : 1)
      bound = get(a, "call_failed") != "" ? ">= " : ""
      if (get(b, "call_failed") != "") { printf "%s: not known, the call it is measured against failed\n", label; exit }
      if (t == "") { printf "%s: %s%.3f (no target)\n", label, bound, r; exit }
      printf "%s: %s%.3f (target at most %s) %s\n", label, bound, r, t,
        (bound == "" && r <= t) ? "holds" : "missed" }'
}
# ratio_of NUMERATOR_LINE DENOMINATOR_LINE: their calls' milliseconds divided, to two places.
ratio_of() {
  awk -v a="$(field call_ms "$1")" -v b="$(field call_ms "$2")" \
    'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }'
}
# median_of LINES: one line for a size's rounds: its calls' median milliseconds (the mean of the
# middle two of an even count), each round's as each_ms, the heartbeats of all, their longest
# wait, whether every one was answered ok, and the first failure of a call or a heartbeat.
median_of() {
  [ -n "$1" ] || return 0
  awk "$awk_get"'
    { ms[NR] = get($0, "call_ms") + 0; each = each (NR > 1 ? "," : "") get($0, "call_ms")
      beats += get($0, "heartbeats"); w = get($0, "heartbeat_ms") + 0; if (w > longest) longest = w
      if (get($0, "heartbeats_ok") != "yes") ok = "no"
      if (failed == "") failed = get($0, "call_failed")
      if (beat_failed == "") beat_failed = get($0, "heartbeat_failure")
      row = get($0, "row"); jobs = get($0, "jobs") }
    END {
      for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (ms[j] < ms[i]) {
        t = ms[i]; ms[i] = ms[j]; ms[j] = t }
      m = NR % 2 ? ms[(NR + 1) / 2] : (ms[NR / 2] + ms[NR / 2 + 1]) / 2
      printf "row=%s jobs=%s call_ms=%.0f each_ms=%s heartbeats=%d heartbeat_ms=%.0f heartbeats_ok=%s",
        row, jobs, m, each, beats, longest, ok == "" ? "yes" : "no"
      if (failed != "") printf " call_failed=%s", failed
      if (beat_failed != "") printf " heartbeat_failure=%s", beat_failed
      printf "\n" }' <<<"$1"
}
# pick PATTERN: the row's line that matches, or nothing.
pick() { grep "$1" <<<"$out" || true; }
# ms_of LINE: the call's milliseconds, "not run" when the row stopped before it.
ms_of() {
  if [ -z "$1" ]; then echo "not run"; else field call_ms "$1"; fi
}
# failed_of LINE: "  (failed: CODE:MESSAGE)" when the call failed.
failed_of() {
  local f
  f=$(field call_failed "$1")
  [ -z "$f" ] || echo "  (failed: $f)"
}
field() {
  awk -v key="$1" -v line="$2" 'BEGIN { n = split(line, f, " ")
    for (i = 1; i <= n; i++) if (index(f[i], key "=") == 1) print substr(f[i], length(key) + 2) }'
}

echo
echo "Large operations, each row on a database and a daemon of its own"

if [ "$cascade_n" != 0 ]; then
  began=$(date +%s)
  db=large_cascade
  dir="$rundir/large/cascade"
  start_own_daemon "$db" "$dir" repo_cascade
  register repo_cascade_start "$dir/start"
  out=$(steps cascade "$socket" "$token_file" "repo_cascade=$dir/repo" \
    "repo_cascade_start=$dir/start" "$cascade_n" "$rounds" "$pgsock" "$port" "$db")
  stop_daemon
  start=$(pick '^row=start ')
  half=$(median_of "$(pick "^row=cascade jobs=$((cascade_n / 2)) ")")
  full=$(median_of "$(pick "^row=cascade jobs=$cascade_n ")")
  echo
  echo "Cancel cascade: recovery.cancel_job with cascade of a queued hub and its blocked"
  echo "dependents, beside a run.start of as many independent jobs in another repository; heartbeats"
  echo "of another run's lease in the same repository one after another meanwhile; each cascade's"
  echo "ms the median of its $rounds round(s), the sizes in turns"
  printf '%-20s %8s %10s %10s %10s %6s\n' operation jobs ms heartbeats "longest ms" "all ok"
  for row in "run.start|$cascade_n|$start" "cancel_job cascade|$((cascade_n / 2))|$half" \
    "cancel_job cascade|$cascade_n|$full"; do
    IFS='|' read -r op jobs line <<<"$row"
    printf '%-20s %8s %10s %10s %10s %6s%s\n' "$op" "$jobs" "$(ms_of "$line")" \
      "$(field heartbeats "$line")" "$(field heartbeat_ms "$line")" \
      "$(field heartbeats_ok "$line")" "$(failed_of "$line")"
  done
  for line in "$half" "$full"; do
    [ -z "$line" ] ||
      echo "cascade of $(field jobs "$line"), each round in order (ms): $(field each_ms "$line" |
        sed 's/,/, /g')"
  done
  for line in "$start" "$half" "$full"; do
    f=$(field heartbeat_failure "$line")
    [ -z "$f" ] || echo "a heartbeat failed during $(field row "$line") of $(field jobs "$line"): $f"
  done
  ratio_line "cascade of $cascade_n over run.start of $cascade_n" "$full" "$start" 2
  ratio_line "cascade of $cascade_n over cascade of $((cascade_n / 2))" "$full" "$half" 2.2
  all_ok=yes
  for line in "$half" "$full"; do [ "$(field heartbeats_ok "$line")" = yes ] || all_ok=no; done
  echo "every heartbeat during the cascades answered ok: $all_ok (target yes)" \
    "$([ $all_ok = yes ] && echo holds || echo missed)"
  echo "rows read over the row (its preparations, start and cascades): job_dependencies" \
    "$(reads job_dependencies); jobs $(reads jobs)"
  echo "(the row took $(($(date +%s) - began)) s)"
fi

if [ -n "$first" ]; then
  k=0
  for f in $first; do
    began=$(date +%s)
    shape=${f%%:*} n=${f#*:}
    # Each round the first cascade of a new repository: new databases, new daemons.
    out="" firsts=()
    for round in $(seq 1 "$rounds"); do
      db=large_first_${shape}_$n
      # Which daemon goes first alternates from round to round, and from row to row.
      dir="$rundir/large/first_${shape}_$n"
      both_sides "$db" "$dir" repo_first $(((k + round) % 2))
      if [ -n "$daemon_before" ]; then
        firsts+=("$([ $(((k + round) % 2)) -eq 1 ] && echo now || echo before)")
      fi
      round_out=$(steps first "$shape" "$n" "$pgsock" "$port" "${sides[@]}")
      stop_daemon
      out+="$round_out"$'\n'
      ! grep -q '^row=stopped' <<<"$round_out" || break
    done
    k=$((k + 1))
    if [ "$shape" = hub ]; then
      what="a queued hub and $n blocked jobs that wait for it"
      label="cascade of a hub of $n"
      downstream=$n
    else
      what="a chain of $n jobs, the first queued, each other blocked on the one before"
      label="cascade of a chain of $n"
      downstream=$((n - 1))
    fi
    echo
    echo "First cascade of a new repository: recovery.cancel_job with cascade of the head of its"
    echo "first run, $what;"
    echo "timed once the run was started and jobs and job_dependencies analysed, then a run.start"
    echo "of $n independent jobs in another repository; heartbeats of another run's lease in the"
    echo "same repository one after another meanwhile; each ms the median of $rounds round(s), each"
    echo "round on new databases and daemons"
    printf '%-7s %-20s %8s %10s %10s %10s %6s\n' daemon operation jobs ms heartbeats \
      "longest ms" "all ok"
    declare -A median=()
    for d in now before; do
      [ "$d" = now ] || [ -n "$daemon_before" ] || continue
      for op in cascade start; do
        line=$(median_of "$(pick "^row=first shape=$shape jobs=$n daemon=$d op=$op ")")
        median[$d$op]=$line
        if [ "$op" = cascade ]; then
          opname="cancel_job cascade" jobs=$downstream
        else
          opname=run.start jobs=$n
        fi
        printf '%-7s %-20s %8s %10s %10s %10s %6s%s\n' "$d" "$opname" "$jobs" \
          "$(ms_of "$line")" "$(field heartbeats "$line")" "$(field heartbeat_ms "$line")" \
          "$(field heartbeats_ok "$line")" "$(failed_of "$line")"
        failure=$(field heartbeat_failure "$line")
        [ -z "$failure" ] || echo "a heartbeat failed during the $op on $d: $failure"
      done
    done
    for d in now before; do
      for op in cascade start; do
        line=${median[$d$op]:-}
        [ -z "$line" ] ||
          echo "$d $op, each round in order (ms): $(field each_ms "$line" | sed 's/,/, /g')"
      done
    done
    [ -z "$daemon_before" ] || echo "timed first, each round in order: ${firsts[*]}"
    cascade=${median[nowcascade]:-}
    ratio_line "$label (first of its repository) over run.start of $n" "$cascade" \
      "${median[nowstart]:-}" 2
    answered=$(pick "^row=first shape=$shape jobs=$n daemon=now op=cascade " |
      grep -vc ' call_failed=' || true)
    beats_ok=no
    [ "$(field heartbeats_ok "$cascade")" = yes ] && beats_ok=yes
    echo "cascades answered: $answered of $rounds; every heartbeat during them answered ok:" \
      "$beats_ok (target all, yes) $([ "$answered$beats_ok" = "${rounds}yes" ] && echo holds ||
        echo missed)"
    if [ -n "$daemon_before" ]; then
      ratio_line "$label (first of its repository) over the build before's" "$cascade" \
        "${median[beforecascade]:-}" 1.5
    fi
    echo "rows read over the row's last round (its preparations, analysis, cascade and start):" \
      "job_dependencies $(reads job_dependencies); jobs $(reads jobs)"
    if [ -n "$daemon_before" ]; then
      db=${db}_before
      echo "the same on the build before's database: job_dependencies" \
        "$(reads job_dependencies); jobs $(reads jobs)"
    fi
    unset median
    echo "(the row took $(($(date +%s) - began)) s)"
  done
fi

if [ -n "$shapes" ]; then
  k=0
  for s in $shapes; do
    began=$(date +%s)
    shape=${s%%:*} n=${s#*:}
    db=large_shape_${shape}_$n
    # Which daemon goes first alternates from round to round (large_ops.py), and the first
    # round's from row to row.
    dir="$rundir/large/shape_${shape}_$n"
    both_sides "$db" "$dir" repo_shape $(((k + 1) % 2))
    k=$((k + 1))
    out=$(steps shapes "$shape" "$n" "$rounds" "$pgsock" "$port" "${sides[@]}")
    stop_daemon
    case $shape in
      plain)
        jobs=$((2 * n + 3)) canceled=1
        title="Plain cancel over a join job: recovery.cancel_job without cascade of a queued job r
whose $n blocked dependents k each wait for a join job f too (f waits for $n blocked jobs t
behind another queued job s); it cancels r alone"
        label="plain cancel of r over a join of $n" ;;
      join)
        jobs=$((2 * n + 2)) canceled=$((2 * n + 2))
        title="Cascade over a join job: recovery.cancel_job with cascade of a queued job r with
$n blocked jobs t behind it, a join job f waiting for every t, and $n blocked jobs k, each
waiting for its own t and for f; it cancels the whole run"
        label="cascade from r over a join of $n" ;;
      early)
        jobs=$n canceled=311
        title="Early stop: recovery.cancel_job with cascade of a queued job r with a chain of 10
behind it, 300 jobs waiting for r and the chain's last job, and a job e waiting for r and a
queued job q, with $((n - 313)) jobs in one chain behind e; it cancels 311 jobs and stops at e"
        label="cascade from r stopping early in a run of $n" ;;
      shared)
        jobs=$((3 * n + 1)) canceled=$n
        title="Cascade down a chain beside shared joins: recovery.cancel_job with cascade of the
queued head c0 of a chain of $n jobs, each c_i with a blocked dependent k_i that waits for c_i
and for every job of a set S of $n blocked jobs behind a queued job q
($((n * (n + 1) + 2 * n - 1)) dependency rows); it cancels the chain, in its order, and no k"
        label="cascade down a chain of $n beside shared joins" ;;
      shared_done)
        jobs=$((3 * n + 10001)) canceled=$((2 * n))
        title="Cascade down a chain over finished shared joins: the same run as shared:$n, with
every job of S and 10000 more independent jobs of the run completed by SQL once it is started;
the cascade from c0 cancels the chain and every k, level by level (c1, k0, c2, k1, ...)"
        label="cascade down a chain of $n over finished shared joins" ;;
      crowd)
        jobs=$((n + 203)) canceled=201
        title="Cascade beside a crowd: recovery.cancel_job with cascade of a queued hub h with $n
blocked jobs that each wait for h and for a gate y (y behind a queued job), and a chain of 200
blocked jobs behind h; it cancels the chain, in its order, and none of the $n"
        label="cascade from a hub of $n beside a chain of 200" ;;
    esac
    echo
    echo "$title;"
    echo "a run of $jobs jobs, each round a fresh one, started, vacuumed, analysed and"
    echo "checkpointed; then a run.start of $jobs independent jobs in another repository; each ms"
    echo "the median of $rounds round(s), the daemons in turns"
    printf '%-7s %-12s %9s %10s  %s\n' daemon operation jobs ms "each round (ms)"
    declare -A median=()
    for d in now before; do
      [ "$d" = now ] || [ -n "$daemon_before" ] || continue
      for op in cancel start; do
        lines=$(pick "^row=shape shape=$shape n=$n jobs=$jobs daemon=$d op=$op ")
        line=$(median_of "$lines")
        median[$d$op]=$line
        if [ "$op" = cancel ]; then
          opname=cancel_job count=$canceled
        else
          opname=run.start count=$jobs
        fi
        printf '%-7s %-12s %9s %10s  %s%s\n' "$d" "$opname" "$count" "$(ms_of "$line")" \
          "$(field each_ms "$line" | sed 's/,/, /g')" "$(failed_of "$line")"
      done
    done
    [ -z "$daemon_before" ] || echo "timed first, each round in order: $(awk "$awk_get"'
      / op=cancel / && !seen[get($0, "round")]++ {
        printf "%s%s", n++ ? " " : "", get($0, "daemon") }' <<<"$out")"
    cancel=${median[nowcancel]:-}
    # The rows of the cancel's own shapes are held to the build before alone: a start of as many
    # independent jobs has none of their dependency rows.
    case $shape in
      plain | join | early) start_bound=2 ;;
      *) start_bound= ;;
    esac
    ratio_line "$label over run.start of $jobs" "$cancel" "${median[nowstart]:-}" "$start_bound"
    if [ -n "$daemon_before" ]; then
      ratio_line "$label over the build before's" "$cancel" "${median[beforecancel]:-}" 1.5
    fi
    answered=$(pick "^row=shape shape=$shape n=$n jobs=$jobs daemon=now op=cancel " |
      grep -vc ' call_failed=' || true)
    echo "cancels answered (each checked): $answered of $rounds (target all)" \
      "$([ "$answered" = "$rounds" ] && echo holds || echo missed)"
    unset median
    echo "(the row took $(($(date +%s) - began)) s)"
  done
fi

if [ "$cancel_large" != 0 ]; then
  began=$(date +%s)
  db=large_cancels
  dir="$rundir/large/cancels"
  start_own_daemon "$db" "$dir" repo_cancels
  sides=("$socket" "$token_file" "repo_cancels=$dir/repo" "$cancel_small" "$cancel_large"
    "$pgsock" "$port" "$db")
  if [ -n "$daemon_before" ]; then
    start_before "${db}_before" "${dir}_before" repo_cancels
    sides+=("$before_socket" "$before_token" "repo_cancels=${dir}_before/repo" "${db}_before")
  fi
  out=$(steps cancels "${sides[@]}")
  stop_daemon
  echo
  echo "Single-job cancels (recovery.cancel_job) in a run of $cancel_small and one of $cancel_large"
  echo "jobs in chains of ten, each the median of its calls, each call on a chain of its own"
  if [ -n "$daemon_before" ]; then
    echo "(and on the build before, on a database of its own, the calls of both taken in turns)"
    printf '%-34s %10s %10s %7s %13s %13s\n' cancel "$cancel_small ms" "$cancel_large ms" ratio \
      "before $cancel_small" "before $cancel_large"
  else
    printf '%-34s %10s %10s %7s\n' cancel "$cancel_small ms" "$cancel_large ms" ratio
  fi
  kinds=("leaf|a chain's last job" "leaf_cascade|a chain's last job, with cascade"
    "refusal|refused: a chain's second job" "chain_cascade|cascade over one chain (8 jobs)")
  for kind in "${kinds[@]}"; do
    IFS='|' read -r k label <<<"$kind"
    small=$(pick "^row=cancels jobs=$cancel_small kind=$k ")
    large=$(pick "^row=cancels jobs=$cancel_large kind=$k ")
    r=$(ratio_of "$large" "$small")
    before_cols=""
    if [ -n "$daemon_before" ]; then
      before_cols=$(printf ' %13s %13s' \
        "$(ms_of "$(pick "^row=cancels daemon=before jobs=$cancel_small kind=$k ")")" \
        "$(ms_of "$(pick "^row=cancels daemon=before jobs=$cancel_large kind=$k ")")")
    fi
    printf '%-34s %10s %10s %7s%s%s%s\n' "$label" "$(ms_of "$small")" "$(ms_of "$large")" "$r" \
      "$before_cols" "$(failed_of "$small")" "$(failed_of "$large")"
  done
  ratio_line "cancel of a chain's last job, $cancel_large over $cancel_small" \
    "$(pick "^row=cancels jobs=$cancel_large kind=leaf ")" \
    "$(pick "^row=cancels jobs=$cancel_small kind=leaf ")" 2
  ratio_line "refused cancel, $cancel_large over $cancel_small" \
    "$(pick "^row=cancels jobs=$cancel_large kind=refusal ")" \
    "$(pick "^row=cancels jobs=$cancel_small kind=refusal ")" 2
  if [ -n "$daemon_before" ]; then
    for kind in "${kinds[@]}"; do
      IFS='|' read -r k label <<<"$kind"
      for jobs in "$cancel_small" "$cancel_large"; do
        ratio_line "$label, run of $jobs, over the build before's" \
          "$(pick "^row=cancels jobs=$jobs kind=$k ")" \
          "$(pick "^row=cancels daemon=before jobs=$jobs kind=$k ")" 1.5
      done
    done
  fi
  echo "rows read over the row (its preparations, starts, analyses and cancels): jobs" \
    "$(reads jobs); job_dependencies $(reads job_dependencies); leases $(reads leases)"
  if [ -n "$daemon_before" ]; then
    db=${db}_before
    echo "the same on the build before's database: jobs $(reads jobs); job_dependencies" \
      "$(reads job_dependencies); leases $(reads leases)"
  fi
  echo "(the row took $(($(date +%s) - began)) s)"
fi

if [ "$starts_n" != 0 ]; then
  began=$(date +%s)
  db=large_starts
  dir="$rundir/large/starts"
  start_own_daemon "$db" "$dir" repo_starts_a
  register repo_starts_b "$dir/b"
  out=$(steps starts "$socket" "$token_file" "repo_starts_a=$dir/repo" "repo_starts_b=$dir/b" \
    "$starts_n")
  stop_daemon
  skipped=$(grep -c "went on without analysing" "$dir/daemon.log" || true)
  echo
  echo "Two starts of $starts_n independent jobs in two repositories: each alone, one after the"
  echo "other, then both sent at the same moment"
  printf '%-14s %10s %12s %7s\n' repository "alone ms" "together ms" ratio
  worst="" worst_ratio=-1
  for repo in repo_starts_a repo_starts_b; do
    alone=$(pick "^row=alone repository=$repo ")
    together=$(pick "^row=together repository=$repo ")
    r=$(ratio_of "$together" "$alone")
    printf '%-14s %10s %12s %7s%s%s\n' "$repo" "$(ms_of "$alone")" "$(ms_of "$together")" "$r" \
      "$(failed_of "$alone")" "$(failed_of "$together")"
    # The worse of the two repositories' ratios is the row's.
    if awk -v x="$r" -v y="$worst_ratio" 'BEGIN { exit !(x > y) }'; then
      worst_ratio=$r
      worst=$(ratio_line "the worse start sent together over its start alone" "$together" \
        "$alone" 1.5)
    fi
  done
  echo "$worst"
  echo "\"went on without analysing\" lines in the daemon's log: $skipped (target 0)" \
    "$([ "$skipped" = 0 ] && echo holds || echo missed)"
  echo "(the row took $(($(date +%s) - began)) s)"
fi

if [ "$graph_n" != 0 ]; then
  began=$(date +%s)
  db=large_graph
  dir="$rundir/large/graph"
  start_own_daemon "$db" "$dir" repo_graph
  out=$(steps graph "$socket" "$token_file" "repo_graph=$dir/repo" "$graph_n" "$pgsock" "$port" \
    "$db")
  stop_daemon
  wrong=$(pick '^row=graph statistics=3_rows ')
  right=$(pick '^row=graph statistics=right ')
  echo
  echo "run.graph of a started run of a hub and $graph_n jobs that wait for it ($((graph_n + 1)) jobs),"
  echo "after one call not timed, with the statistics of jobs counting 3 rows, then right"
  printf '%-12s %14s %10s %6s\n' statistics "jobs counted" ms calls
  printf '%-12s %14s %10s %6s%s\n' "3 rows" "$(field counted_jobs "$wrong")" "$(ms_of "$wrong")" \
    "$(field calls "$wrong")" "$(failed_of "$wrong")"
  printf '%-12s %14s %10s %6s%s\n' right "$(field counted_jobs "$right")" "$(ms_of "$right")" \
    "$(field calls "$right")" "$(failed_of "$right")"
  [ -z "$wrong" ] || [ "$(field counted_after "$wrong")" = 3 ] ||
    echo "(the statistics counted $(field counted_after "$wrong") rows once the call was answered)"
  ratio_line "run.graph with jobs counting 3 rows over right statistics" "$wrong" "$right" 1.5
  echo "(the row took $(($(date +%s) - began)) s)"
fi
