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
#                                     end names them), each as often
#   CANCEL_COMPARE_COST=1             what each cancel costs, beside its answer (below)
#   CANCEL_COMPARE_DROP_MS=5,15,40    each cascade sent while another session drops the kept index
#                                     of dependency rows by upstream job that many milliseconds
#                                     after it (each cascade the next of the list, the same on
#                                     both sides); the index built again before the next cancel.
#                                     With CANCEL_COMPARE_SHAPES=chain_beside_crowd (a chain of
#                                     hundreds beside tens of thousands of jobs at a gate, drawn
#                                     only when named), a walk of tens of milliseconds
#   CANCEL_COMPARE_TIME_SLACK_MS=25   the cost mode's time flag: the milliseconds a side may take
#                                     beyond 1.5 times the other's before it is flagged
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
# and every cancel's costs (and flags) are in RUNDIR/cancel/costs.tsv. The answers are compared
# as without it, and the flags leave the status as it is. Preparing the runs weighs most in a
# case, so the cost mode's copies make a run about three times as long as one without it.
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
mkdir -p "$rundir"
rundir=$(cd "$rundir" && pwd)

. "$root/bench/own_daemon.sh"

# start_side DB DIR: start_own_daemon DB DIR repo_cancel, the database in the ICU locale when
# one is given.
start_side() {
  local create=""
  [ -z "$icu" ] ||
    create="TEMPLATE template0 LOCALE 'C.utf8' LOCALE_PROVIDER icu ICU_LOCALE '$icu'"
  own_database_options=$create start_own_daemon "$1" "$2" repo_cancel
}

pid="" before_pid="" after_pid="" cluster=""
stop_daemons() {
  local p
  for p in "$before_pid" "$after_pid" "$pid"; do
    [ -z "$p" ] || { kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null; } || true
  done
  before_pid="" after_pid="" pid=""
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

began=$(date +%s)
rm -rf "${rundir:?}/cancel"
mkdir -p "$rundir/cancel"
[ -z "$cost" ] || start_cluster
daemon=$before
start_side "${prefix}_before" "$rundir/cancel/before"
before_pid=$pid before_socket=$socket before_token=$token_file pid=""
daemon=$after
start_side "${prefix}_after" "$rundir/cancel/after"
after_pid=$pid after_socket=$socket after_token=$token_file pid=""

measured=", with the buffers each cancel reads, the temporary blocks it writes and its time"
measured+=" (the median of 3 calls, each on a copy of the run; flagged past 1.5 times the"
measured+=" other side's plus $slack ms)"
echo "recovery.cancel_job compared: before $before, after $after, $graphs graphs, seed" \
  "$seed${icu:+ (databases in the ICU locale $icu)}${cost:+$measured}"
status=0
CANCEL_COMPARE_COST=${cost:+1} CANCEL_COMPARE_TIME_SLACK_MS=$slack \
  python3 "$root/bench/cancel_compare.py" \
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
echo "(the comparison took $(($(date +%s) - began)) s)"
exit "$status"
