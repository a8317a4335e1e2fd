#!/usr/bin/env bash
# recovery.cancel_job of two daemon binaries side by side on random graphs: each binary on a
# database and a daemon of its own on the bench's cluster (bench/cancel_compare.py drives both).
# For each of GRAPHS cases (default 300), drawn from SEED (default 1) so that a run reproduces, the
# same workflow is written into both repositories, a run of it prepared and started on both, the
# same job states, messages and leases set by SQL on both (the two sides at once), and then the
# same cancels sent to both; the answers (or refusals) and afterwards the run's jobs, messages,
# leases and new events are compared by workflow job id. A difference prints the seed, the case and
# both sides, and the script ends with status 1; otherwise it ends with
#   cancel comparison: N graphs, M cancels, all equal
#
#   bench/cancel_compare.sh BEFORE_BINARY AFTER_BINARY PGSOCKDIR PORT RUNDIR [GRAPHS] [SEED]
#
# The databases (PREFIX_before and PREFIX_after) and RUNDIR/cancel are dropped when the script
# begins, so it can run again on the same cluster; they stay after it, with both sides of each
# difference in RUNDIR/cancel/differences. From the environment:
#   CANCEL_COMPARE_DATABASES=PREFIX   the databases' prefix (default cancel), so that comparisons
#                                     in other RUNDIRs can run at the same time
#   CANCEL_COMPARE_CASES=3,17         only those cases of the seed, each drawn as in the whole run
#   CANCEL_COMPARE_VERBOSE=1          a line for each cancel: what was sent, what the before side
#                                     answered, how long each side took; and how long each case's
#                                     runs took to set up
#   CANCEL_COMPARE_NO_KEPT_INDEXES=1  the daemons' kept indexes of dependency rows by upstream job
#                                     and of expired leases by job dropped once they are built, so
#                                     that the cancels read without them
#   CANCEL_COMPARE_ICU_LOCALE=en-US   both databases created with that ICU locale as their
#                                     collation, in which workflow job ids do not sort as their
#                                     bytes do (the bench's cluster sorts by bytes)
#   CANCEL_COMPARE_LIMIT=SECONDS      how long a call waits for its answer (default 600); a call
#                                     with none stops the comparison
#   CANCEL_COMPARE_SHAPES=early_stop,deep_chain
#                                     only graphs of those shapes (as the line "shapes:" at the
#                                     end names them), each as often. Two are drawn only when
#                                     named, small runs: small_chain, a chain of 25 to 1,600 jobs
#                                     alone in its run, and small_wide, a queued hub with 25 to
#                                     1,600 jobs in a level or a few behind it (its dependents,
#                                     dependents with one or two of their own, or a layer or two
#                                     of diamonds), each case's one cancel the cascade from the
#                                     head or the hub
#   CANCEL_COMPARE_COST=1             what each cancel costs, beside its answer (below)
#   CANCEL_COMPARE_DROP_MS=5,15,40    each cascade sent while another session drops the kept index
#                                     of dependency rows by upstream job that many milliseconds
#                                     after it (each cascade the next of the list, the same on
#                                     both sides); the index built again before the next cancel.
#                                     The session (a psql on each side) is connected before the
#                                     cascades and the drop written to it at its time, so that it
#                                     reaches the server within a fraction of a millisecond of
#                                     it. Each such cascade prints a line
#                                       drop SIDE, case C cancel K (JOB): planned 15 ms, sent
#                                       15.1 ms after the call, during the call (the answer at
#                                       40.2 ms, the drop returned at 41.0 ms)
#                                     "during the call" where the drop was sent after the call and
#                                     before its answer came back, "after the answer" where it
#                                     was sent later, "before the call" where it had returned
#                                     before the call was sent; a drop that met the cancel's
#                                     transaction on the table waits for it to end before it
#                                     returns. The run ends with a line a side:
#                                       SIDE: drops: N during the call, M after it, K before it
#                                     With CANCEL_COMPARE_SHAPES=chain_beside_crowd (a chain of
#                                     hundreds beside tens of thousands of jobs at a gate, drawn
#                                     only when named), a walk of tens of milliseconds.
#                                     For the run the server logs every statement, each line
#                                     with its database (ALTER SYSTEM: log_min_duration_statement
#                                     0, log_line_prefix '%m [%p] %d ', reloaded; set back as
#                                     they were when the script ends), and each drop's line tells
#                                     too where it was sent against the cancel's walk of the
#                                     cascade, read from the server's log (PGSOCKDIR's parent's
#                                     log, as scripts/pg keeps it): "before the walk", "during
#                                     the walk (after statement k of n of the walk)" or "after
#                                     the walk", and the side's line counts those instead:
#                                       SIDE: drops: N during the walk, M after it, K before it
#                                     (where no such log is found, a line says the walk's span is
#                                     unknown, and the drops are placed against the call alone)
#   CANCEL_COMPARE_TIME_SLACK_MS=25   the cost mode's time flag: the milliseconds a side may take
#                                     beyond 1.5 times the other's before it is flagged
#   CANCEL_COMPARE_TIME_BOUND=1.5,5   the cost mode's time bound, RATIO,SLACK_MS: a cancel is
#                                     within it where after's time is at most the larger of RATIO
#                                     times before's and before's plus SLACK_MS (below)
#   CANCEL_COMPARE_LINK_MS=0.5        each daemon (both, so that the comparison stays fair)
#                                     reaches PostgreSQL through a link that holds every chunk it
#                                     sends to the server that many milliseconds (below); unset,
#                                     none. The script's own statements go straight to the server
#
# The cost mode runs on a cluster of its own, RUNDIR/cancel-pg, which scripts/pg creates on PORT
# in its own socket directory (PGSOCKDIR is not used: "-" will do) with pg_stat_statements loaded
# and counting nested statements too, and autovacuum off; the script stops it when it ends, and
# the next run starts it again. Each case's run is prepared and started three times on each side,
# its states set in each copy, the tables vacuumed (so that pages are marked visible alike on
# both sides; not analysed, so the statistics stay as the case left them, the same on both
# sides), and each cancel sent to the three copies (the sides in turns), so that its time is
# the median of three calls of the same cancel, each on a copy of the state; the first copy's
# answer, rows and events are compared as without the cost mode, and the other copies' answers
# must equal their side's first (or the case ends with a difference). For each call the counts
# are reset right before it and read right after it (both through the postgres database, so
# that neither is counted), and the shared buffers the top-level statements of that side's
# database hit and read, and the temporary blocks they wrote, are summed (a nested statement's
# are in its caller's too), in the call whose buffers are the median of the three. A cancel is flagged on buffers where one
# side reads more than 3 times the other's buffers, and 1,000 or more; on time where one side's
# median passes 1.5 times the other's plus CANCEL_COMPARE_TIME_SLACK_MS and is 50 ms or more; on
# temporary files where one side writes 1 MiB or more of them and the other less than a third of
# that. Each flag names the side that costs more ("after": this build, AFTER; "before": the
# other). A flagged cancel is printed with its flags, both sides' buffers, temporary blocks and
# times (each call's), how each side read the cascade where a statement's text tells it
# ("reach": the blocked jobs reached from the job, read where the walk stopped early; "run's
# blocked jobs": the run's blocked jobs read whole) and the side's statements that read most (or
# wrote the most temporary blocks). The run ends with the costs by shape, the flagged cancels a
# line each and
#   cost: M cancels, F flagged (B where after reads more, B' where before does; time: T where
#   after takes longer, ...; temporary files: ...); buffers before B, after A (after/before R);
#   the largest ...; time before ..., after ...; temporary blocks written ...
# then the time bound (CANCEL_COMPARE_TIME_BOUND) for each shape and over all, with the cancels
# past it (at most 30) between:
#   small_chain    within: W of N cancels (largest ratio R, shape S case C cancel K)
#   time bound: within: W of N cancels (largest ratio R, shape S case C cancel K)
# and every cancel's costs (and flags, and whether it is within the bound) are in
# RUNDIR/cancel/costs.tsv. The answers are compared as without it, and the flags and the bound
# leave the status as it is. Preparing the runs weighs most in a case, so the cost mode's copies
# make a run about three times as long as one without it.
#
# The link (CANCEL_COMPARE_LINK_MS) is bench/delay_link.py, started after the cluster and
# stopped with the daemons: it listens on RUNDIR/cancel/link/.s.PGSQL.PORT, where each daemon's
# URL sends it, and forwards each connection to the server's socket, every chunk from the daemon
# held the given milliseconds (each connection's in order, no connection waiting for another's)
# and the server's chunks sent back at once; a round trip of the daemon's so costs that much
# more, as where the server is on another machine. The script ends with the link's count of what
# it forwarded and how late the held chunks went (RUNDIR/cancel/link.log). Measured with pgbench
# (one client, SELECT 1, 5 s each, three times) on this 8-core machine beside others' work: a
# round trip took 0.038 to 0.042 ms straight to the server and 0.088 to 0.099 ms through the link
# holding 0 ms, so the link itself adds about 0.05 ms a round trip; holding 0.5 ms, 0.65 to
# 0.68 ms; 1 ms, 1.16 to 1.26 ms; 2 ms, 2.22 to 2.32 ms. A held round trip so costs the delay and
# 0.1 to 0.2 ms more than one through the link at 0 ms, while the held chunks went on 2 to 4 us
# past their due time on average (the link's count): the rest is most likely the wake-ups of the
# client, the server and the link, each idle through the delay. In a cost-mode run of 12 small
# runs at 1 ms the held chunks went on 8 us past their due time on average. One link (one
# thread) serves both daemons: while connections stream large answers, another's held chunks can
# go on late (two clients reading 5 MB answers at once raised a third's 1 ms round trip to
# 2.7 ms); only the runs' set-up sends both sides' statements at once, the cancels go to one side
# at a time.
set -euo pipefail
usage() {
  [ $# -eq 0 ] || echo "bench/cancel_compare.sh: $*" >&2
  awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" >&2
  exit 2
}
[ $# -ge 5 ] && [ $# -le 7 ] || usage
before=$1 after=$2 pgsock=$3 port=$4 rundir=$5 graphs=${6:-300} seed=${7:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$before" ] || usage "no daemon at $before"
[ -x "$after" ] || usage "no daemon at $after"
[[ "$port" =~ ^[1-9][0-9]*$ ]] || usage "PORT must be a positive whole number, not \"$port\""
cost=${CANCEL_COMPARE_COST:-}
[ "$cost" != 0 ] || cost=""
[ -n "$cost" ] || [ -d "$pgsock" ] || usage "PGSOCKDIR $pgsock is not a directory"
[[ "$graphs" =~ ^[1-9][0-9]*$ ]] || usage "GRAPHS must be a positive whole number, not \"$graphs\""
[[ "$seed" =~ ^[0-9]+$ ]] || usage "SEED must be a whole number, not \"$seed\""
prefix=${CANCEL_COMPARE_DATABASES:-cancel}
icu=${CANCEL_COMPARE_ICU_LOCALE:-}
[[ "$icu" =~ ^[A-Za-z0-9@=_-]*$ ]] || usage "CANCEL_COMPARE_ICU_LOCALE: not a locale \"$icu\""
[[ "$prefix" =~ ^[a-z_][a-z0-9_]*$ ]] ||
  usage "CANCEL_COMPARE_DATABASES must be a lower-case SQL name, not \"$prefix\""
slack=${CANCEL_COMPARE_TIME_SLACK_MS:-25}
[[ "$slack" =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
  usage "CANCEL_COMPARE_TIME_SLACK_MS must be a number of milliseconds, not \"$slack\""
bound=${CANCEL_COMPARE_TIME_BOUND:-1.5,5}
[[ "$bound" =~ ^[0-9]+(\.[0-9]+)?,[0-9]+(\.[0-9]+)?$ ]] ||
  usage "CANCEL_COMPARE_TIME_BOUND must be RATIO,SLACK_MS (two numbers), not \"$bound\""
link_ms=${CANCEL_COMPARE_LINK_MS:-}
[[ "$link_ms" =~ ^([0-9]+(\.[0-9]+)?)?$ ]] ||
  usage "CANCEL_COMPARE_LINK_MS must be a number of milliseconds, not \"$link_ms\""
mkdir -p "$rundir"
rundir=$(cd "$rundir" && pwd)
link_dir=""
[ -z "$link_ms" ] || link_dir=$rundir/cancel/link
# A Unix socket's path holds 107 bytes at most.
[ ${#link_dir} -le 90 ] || usage "RUNDIR too long for the link's socket: $rundir"

. "$root/bench/own_daemon.sh"

# own_daemon.sh's psql_db, on the server's own socket directory (direct_sock) where pgsock names
# the link's: the script's statements go straight to the server, the daemons' through the link.
psql_db() {
  local db=$1
  shift
  psql -X -q -At -h "${direct_sock:-$pgsock}" -p "$port" -U postgres -d "$db" \
    -v ON_ERROR_STOP=1 "$@"
}

# start_side DB DIR: start_own_daemon DB DIR repo_cancel, the database in the ICU locale when
# one is given, the daemon on the link when there is one.
start_side() {
  local create="" direct_sock=$pgsock pgsock=${link_dir:-$pgsock}
  [ -z "$icu" ] ||
    create="TEMPLATE template0 LOCALE 'C.utf8' LOCALE_PROVIDER icu ICU_LOCALE '$icu'"
  own_database_options=$create start_own_daemon "$1" "$2" repo_cancel
}

# The drop mode's statement logging: the statements that set the two settings back as they
# were, run as the script ends.
logging_back=()
log_statements() {
  local line
  while IFS= read -r line; do
    logging_back+=("$line")
  done < <(psql_db postgres -c "SELECT CASE WHEN sourcefile LIKE '%/postgresql.auto.conf'
      THEN format('ALTER SYSTEM SET %s = %L', name, setting)
      ELSE 'ALTER SYSTEM RESET ' || name END
    FROM pg_settings WHERE name IN ('log_min_duration_statement', 'log_line_prefix')")
  psql_db postgres -c "ALTER SYSTEM SET log_min_duration_statement = 0" \
    -c "ALTER SYSTEM SET log_line_prefix = '%m [%p] %d '" -c "SELECT pg_reload_conf()" >/dev/null
  # A reload reaches the other sessions at their next statements; a new one shows it taken.
  for _ in $(seq 1 50); do
    [ "$(psql_db postgres -c "SHOW log_line_prefix")" != "%m [%p] %d " ] || return 0
    sleep 0.1
  done
}
unlog_statements() {
  local statement
  [ ${#logging_back[@]} -gt 0 ] || return 0
  for statement in "${logging_back[@]}"; do
    psql_db postgres -c "$statement" >/dev/null || true
  done
  psql_db postgres -c "SELECT pg_reload_conf()" >/dev/null || true
  logging_back=()
}

pid="" before_pid="" after_pid="" cluster="" link_pid=""
stop_daemons() {
  local p
  unlog_statements
  for p in "$before_pid" "$after_pid" "$pid" "$link_pid"; do
    [ -z "$p" ] || { kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null; } || true
  done
  before_pid="" after_pid="" pid="" link_pid=""
  [ -z "$cluster" ] || "$root/scripts/pg" stop "$cluster" || true
  cluster=""
}
trap 'stop_daemons || true' EXIT

# The cost mode's own cluster, with pg_stat_statements loaded and counting every statement
# (restarted the first time: once to load it, once more for its settings, which the server knows
# only once it is loaded), and without autovacuum: each case vacuums its tables itself, and an
# automatic analyse that came by one side's database and not yet the other's would give the two
# different statistics, and their shared statements (a lease's, an event's) different plans.
start_cluster() {
  cluster=$rundir/cancel-pg
  "$root/scripts/pg" start "$cluster" "$port" >/dev/null
  pgsock=$(cd "$cluster" && pwd -P)/sock
  local name value
  while read -r name value; do
    [ "$(psql_db postgres -c "SHOW $name" 2>/dev/null || true)" != "$value" ] || continue
    psql_db postgres -c "ALTER SYSTEM SET $name = '$value'" >/dev/null
    "$root/scripts/pg" stop "$cluster"
    "$root/scripts/pg" start "$cluster" "$port" >/dev/null
  done <<EOF
shared_preload_libraries pg_stat_statements
pg_stat_statements.track all
pg_stat_statements.max 10000
autovacuum off
EOF
  psql_db postgres -c "SET client_min_messages = warning" \
    -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null
}

# The link between the daemons and the server (bench/delay_link.py), listening in link_dir on
# the server's port; what it forwarded and how late goes to RUNDIR/cancel/link.log as it ends.
start_link() {
  mkdir -p "$link_dir"
  python3 "$root/bench/delay_link.py" "$link_dir" "$pgsock" "$port" "$link_ms" \
    2>"$rundir/cancel/link.log" &
  link_pid=$!
  for _ in $(seq 1 300); do
    [ -S "$link_dir/.s.PGSQL.$port" ] && return
    kill -0 "$link_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$rundir/cancel/link.log" >&2
  echo "bench/cancel_compare.sh: the link did not start" >&2
  exit 1
}

began=$(date +%s)
rm -rf "${rundir:?}/cancel"
mkdir -p "$rundir/cancel"
[ -z "$cost" ] || start_cluster
[ -z "$link_ms" ] || start_link
[ -z "${CANCEL_COMPARE_DROP_MS:-}" ] || log_statements
daemon=$before
start_side "${prefix}_before" "$rundir/cancel/before"
before_pid=$pid before_socket=$socket before_token=$token_file pid=""
daemon=$after
start_side "${prefix}_after" "$rundir/cancel/after"
after_pid=$pid after_socket=$socket after_token=$token_file pid=""

measured=", with the buffers each cancel reads, the temporary blocks it writes and its time"
measured+=" (the median of 3 calls, each on a copy of the run; flagged past 1.5 times the"
measured+=" other side's plus $slack ms; within the time bound where after's is at most the"
measured+=" larger of ${bound%,*} times before's and before's plus ${bound#*,} ms)"
linked="; the daemons reach PostgreSQL through a link that holds what they send $link_ms ms"
echo "recovery.cancel_job compared: before $before, after $after, $graphs graphs, seed" \
  "$seed${icu:+ (databases in the ICU locale $icu)}${cost:+$measured}${link_ms:+$linked}"
status=0
CANCEL_COMPARE_COST=${cost:+1} CANCEL_COMPARE_TIME_SLACK_MS=$slack \
  CANCEL_COMPARE_TIME_BOUND=$bound python3 "$root/bench/cancel_compare.py" \
  "before=$before_socket,$before_token,$rundir/cancel/before/repo,${prefix}_before" \
  "after=$after_socket,$after_token,$rundir/cancel/after/repo,${prefix}_after" \
  "$pgsock" "$port" repo_cancel "$graphs" "$seed" "$rundir/cancel/differences" || status=$?
for side in before after; do
  # A daemon that ended on its own during the comparison has its log's last lines shown.
  p=${side}_pid
  if ! kill -0 "${!p}" 2>/dev/null; then
    echo "the $side daemon is no longer running; its log ends:" >&2
    tail -n 20 "$rundir/cancel/$side/daemon.log" >&2
    status=1
  fi
done
stop_daemons
[ -z "$link_ms" ] || echo "($(tail -n 1 "$rundir/cancel/link.log"))"
echo "(the comparison took $(($(date +%s) - began)) s)"
exit "$status"
