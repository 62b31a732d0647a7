#!/usr/bin/env bash
# The test command: installs what is missing, starts a throwaway PostgreSQL cluster and Redis,
# builds and runs the whole suite (and checks the Debian packages), then again under AddressSanitizer + UndefinedBehaviorSanitizer,
# then builds every library, program and test program with Clang (Release, with the fuzz
# targets) and runs each fuzz target for a few seconds. That Clang build also checks the lock
# annotations (-Wthread-safety, an error like every warning): a guarded member touched without
# its lock fails it, in the tests as well.
#   scripts/test.sh            the three builds: plain asan fuzz
#   QEL_TEST_BUILDS=plain scripts/test.sh   only the normal build
#   QEL_TEST_BUILDS=tsan scripts/test.sh    ThreadSanitizer build only
#   QEL_FUZZ_SECONDS=60 scripts/test.sh     longer fuzz runs (default 5 s per target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

source scripts/pg-cluster.sh
source scripts/redis-server.sh
own_xdg=""
cleanup() {
  redis_server_stop
  pg_cluster_stop
  [ -z "$own_xdg" ] || rm -rf "$own_xdg"
}
trap cleanup EXIT
pg_cluster_start
redis_server_start

# Qt warns on standard error in every process without a runtime folder (a CI shell has none);
# the window tests and the client's tests would all carry that line. The offscreen platform is
# set by the test helpers in tests/CMakeLists.txt, for the tests that open windows.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  own_xdg=$(mktemp -d /tmp/qel-xdg.XXXXXX)
  chmod 0700 "$own_xdg"
  export XDG_RUNTIME_DIR=$own_xdg
fi
jobs=$(nproc)

run_build() {  # dir, cmake options...
  local dir=$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja -DQEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

for build in ${QEL_TEST_BUILDS:-plain asan fuzz}; do
  case $build in
    # The plain build also makes the two Debian packages and checks them.
    plain)
      run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
      scripts/check-packages.sh build
      ;;
    asan) run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQEL_ASAN=ON -DQEL_BUILD_BENCH=OFF ;;
    tsan) run_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TSAN=ON -DQEL_BUILD_BENCH=OFF ;;
    # Clang in Release over every library and program, instrumented for libFuzzer. The test
    # programs are compiled too, so their sources meet Clang's checks, but they already ran
    # twice above: only the fuzz targets run here.
    fuzz)
      echo "== build-fuzz"
      QEL_FUZZ_TESTS=ON QEL_JOBS=$jobs scripts/fuzz.sh "${QEL_FUZZ_SECONDS:-5}"
      ;;
    *) echo "unknown build $build"; exit 2 ;;
  esac
done
