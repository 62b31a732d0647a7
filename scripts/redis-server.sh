#!/usr/bin/env bash
# Throwaway redis-server on 127.0.0.1 in a temporary folder, for the tests.
#   source scripts/redis-server.sh; redis_server_start; ...; redis_server_stop
# redis_server_start exports QEL_TEST_REDIS (redis://127.0.0.1:PORT), what the cluster tests use,
# and QEL_TEST_REDIS_SERVER, the program, for tests that start a Redis of their own.

redis_server_start() {
  local bin
  bin=$(command -v redis-server) || { echo "redis-server is not installed: cluster tests will skip"; return 0; }
  REDIS_SERVER_DIR=$(mktemp -d /tmp/qel-redis.XXXXXX)
  local port
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((40000 + RANDOM % 20000))
    # No snapshots: the test data lives as long as the test command.
    "$bin" --bind 127.0.0.1 --port "$port" --dir "$REDIS_SERVER_DIR" --save "" --appendonly no \
      --daemonize yes --pidfile "$REDIS_SERVER_DIR/redis.pid" --logfile "$REDIS_SERVER_DIR/redis.log" \
      >/dev/null 2>&1
    for _ in $(seq 50); do
      if redis-cli -p "$port" ping >/dev/null 2>&1; then
        export QEL_TEST_REDIS="redis://127.0.0.1:$port"
        export QEL_TEST_REDIS_SERVER=$bin REDIS_SERVER_DIR
        echo "Redis test server on 127.0.0.1:$port"
        return 0
      fi
      sleep 0.1
    done
    [ -f "$REDIS_SERVER_DIR/redis.pid" ] && kill "$(cat "$REDIS_SERVER_DIR/redis.pid")" 2>/dev/null
  done
  echo "could not start the Redis test server"; cat "$REDIS_SERVER_DIR/redis.log"; return 1
}

redis_server_stop() {
  [ -n "${REDIS_SERVER_DIR:-}" ] || return 0
  if [ -f "$REDIS_SERVER_DIR/redis.pid" ]; then
    local pid
    pid=$(cat "$REDIS_SERVER_DIR/redis.pid")
    kill "$pid" 2>/dev/null
    # It writes its last log lines as it goes: the folder is removed after that.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$REDIS_SERVER_DIR"
  unset REDIS_SERVER_DIR QEL_TEST_REDIS QEL_TEST_REDIS_SERVER
}
