#!/usr/bin/env bash
# recovery.cancel_job of two daemon binaries side by side on random graphs: each binary on a
# database and a daemon of its own on the bench's cluster (bench/cancel_compare.py drives both).
# For each of GRAPHS cases (default 300), drawn from SEED (default 1) so that a run reproduces,
# the same workflow is written into both repositories, a run of it prepared and started on both,
# the same job states, messages and leases set by SQL on both, and then the same cancels sent to
# both; the answers (or refusals) and afterwards the run's jobs, messages, leases and new events
# are compared by workflow job id. A difference prints the seed, the case and both sides, and the
# script ends with status 1; otherwise it ends with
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
#                                     answered, how long each side took
#   CANCEL_COMPARE_NO_KEPT_INDEXES=1  the daemons' kept indexes of dependency rows by upstream job
#                                     and of expired leases by job dropped once they are built, so
#                                     that the cancels read without them
#   CANCEL_COMPARE_ICU_LOCALE=en-US   both databases created with that ICU locale as their
#                                     collation, in which workflow job ids do not sort as their
#                                     bytes do (the bench's cluster sorts by bytes)
#   CANCEL_COMPARE_LIMIT=SECONDS      how long a call waits for its answer (default 600); a call
#                                     with none stops the comparison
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
[ -d "$pgsock" ] || usage "PGSOCKDIR $pgsock is not a directory"
[[ "$graphs" =~ ^[1-9][0-9]*$ ]] || usage "GRAPHS must be a positive whole number, not \"$graphs\""
[[ "$seed" =~ ^[0-9]+$ ]] || usage "SEED must be a whole number, not \"$seed\""
prefix=${CANCEL_COMPARE_DATABASES:-cancel}
icu=${CANCEL_COMPARE_ICU_LOCALE:-}
[[ "$icu" =~ ^[A-Za-z0-9@=_-]*$ ]] || usage "CANCEL_COMPARE_ICU_LOCALE: not a locale \"$icu\""
[[ "$prefix" =~ ^[a-z_][a-z0-9_]*$ ]] ||
  usage "CANCEL_COMPARE_DATABASES must be a lower-case SQL name, not \"$prefix\""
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

pid="" before_pid="" after_pid=""
stop_daemons() {
  local p
  for p in "$before_pid" "$after_pid" "$pid"; do
    [ -z "$p" ] || { kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null; } || true
  done
  before_pid="" after_pid="" pid=""
}
trap 'stop_daemons || true' EXIT

began=$(date +%s)
rm -rf "${rundir:?}/cancel"
mkdir -p "$rundir/cancel"
daemon=$before
start_side "${prefix}_before" "$rundir/cancel/before"
before_pid=$pid before_socket=$socket before_token=$token_file pid=""
daemon=$after
start_side "${prefix}_after" "$rundir/cancel/after"
after_pid=$pid after_socket=$socket after_token=$token_file pid=""

echo "recovery.cancel_job compared: before $before, after $after, $graphs graphs, seed" \
  "$seed${icu:+ (databases in the ICU locale $icu)}"
status=0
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
