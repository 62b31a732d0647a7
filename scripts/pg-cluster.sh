#!/usr/bin/env bash
# Throwaway PostgreSQL cluster on 127.0.0.1 in a temporary folder, for the tests.
#   source scripts/pg-cluster.sh; pg_cluster_start; ...; pg_cluster_stop
# pg_cluster_start exports QEL_TEST_PG, the connection string the database tests use.

pg_cluster_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$dir" ] && echo "$dir"
}

# Runs a command as the cluster's owner: postgres when we are root (initdb refuses root).
pg_cluster_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_cluster_start() {
  local bin
  bin=$(pg_cluster_bin) || { echo "PostgreSQL is not installed: database tests will skip it"; return 0; }
  PG_CLUSTER_DIR=$(mktemp -d /tmp/qel-pg.XXXXXX)
  [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_CLUSTER_DIR"
  pg_cluster_as_owner "$bin/initdb" -D "$PG_CLUSTER_DIR/data" -U qeltiko --auth=trust -E UTF8 \
    --no-locale >"$PG_CLUSTER_DIR/initdb.log" 2>&1 || { cat "$PG_CLUSTER_DIR/initdb.log"; return 1; }
  local port
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((40000 + RANDOM % 20000))
    if pg_cluster_as_owner "$bin/pg_ctl" -D "$PG_CLUSTER_DIR/data" -l "$PG_CLUSTER_DIR/server.log" -w \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $PG_CLUSTER_DIR -c fsync=off" start >/dev/null; then
      pg_cluster_as_owner "$bin/createdb" -h 127.0.0.1 -p "$port" -U qeltiko qeltiko_test
      export QEL_TEST_PG="postgresql://host=127.0.0.1 port=$port dbname=qeltiko_test user=qeltiko"
      export PG_CLUSTER_BIN=$bin PG_CLUSTER_DIR
      echo "PostgreSQL test cluster on 127.0.0.1:$port"
      return 0
    fi
  done
  echo "could not start the PostgreSQL test cluster"; cat "$PG_CLUSTER_DIR/server.log"; return 1
}

pg_cluster_stop() {
  [ -n "${PG_CLUSTER_DIR:-}" ] || return 0
  pg_cluster_as_owner "$PG_CLUSTER_BIN/pg_ctl" -D "$PG_CLUSTER_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_CLUSTER_DIR"
  unset PG_CLUSTER_DIR QEL_TEST_PG
}

# Restarts the cluster of PG_CLUSTER_DIR with the options it was started with, or starts it
# again after pg_cluster_halt. Mode: fast (default) or immediate (as after a crash).
pg_cluster_restart() {
  pg_cluster_as_owner "$PG_CLUSTER_BIN/pg_ctl" -D "$PG_CLUSTER_DIR/data" \
    -l "$PG_CLUSTER_DIR/server.log" -w -m "${1:-fast}" restart >/dev/null
}

# Stops the cluster of PG_CLUSTER_DIR and keeps it, for pg_cluster_restart.
pg_cluster_halt() {
  pg_cluster_as_owner "$PG_CLUSTER_BIN/pg_ctl" -D "$PG_CLUSTER_DIR/data" -w -m fast stop >/dev/null
}
