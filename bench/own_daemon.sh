# Sourced by the bench's row scripts: a database and a daemon of its own for one row, on the
# bench's cluster. Needs pgsock, port and daemon set.

psql_db() {
  local db=$1
  shift
  psql -X -q -At -h "$pgsock" -p "$port" -U postgres -d "$db" -v ON_ERROR_STOP=1 "$@"
}

# start_own_daemon DB DIR REPOSITORY_ID: creates database DB, starts the daemon on it with its
# runtime directory in DIR/xdg and waits until it serves, then registers REPOSITORY_ID with its
# root at DIR/repo (the database created with own_database_options, when set, after CREATE
# DATABASE DB). Sets pid, socket and token_file. A database DB and a directory DIR left by an
# earlier run of the row are dropped first (the database stays after its row, for a look at its
# statistics, until the row runs again).
start_own_daemon() {
  local db=$1 dir=$2 id=$3
  rm -rf "${dir:?}"
  mkdir -p "$dir/repo"
  mkdir -m 700 "$dir/xdg"
  psql_db postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $db" \
    >/dev/null
  psql_db postgres -c "CREATE DATABASE $db ${own_database_options:-}" >/dev/null
  local url="postgres://postgres@/$db?host=$pgsock&port=$port"
  socket="$dir/xdg/corvanel/daemon.sock"
  token_file="$dir/xdg/corvanel/client-token"
  XDG_RUNTIME_DIR="$dir/xdg" "$daemon" --postgres-url "$url" --socket "$socket" \
    --sweep-interval-seconds 3600 >"$dir/daemon.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    [ -S "$socket" ] && [ -s "$token_file" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/daemon.log" >&2; exit 1; }
    sleep 0.1
  done
  psql_db "$db" -c "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root,
    state_db_path, display_name, registered_at, last_schema_version, state)
    VALUES ('$id', 'identity:$id', '$dir/repo', '', '$id', now(), 10, 'active')" >/dev/null
}
