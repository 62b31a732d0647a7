#!/usr/bin/env bash
# The test command: installs what is missing, starts a throwaway PostgreSQL cluster,
# builds and runs the whole suite, then again under AddressSanitizer + UndefinedBehaviorSanitizer.
#   scripts/test.sh            both builds
#   QEL_TEST_BUILDS=plain scripts/test.sh   only the normal build
#   QEL_TEST_BUILDS=tsan scripts/test.sh    ThreadSanitizer build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

source scripts/pg-cluster.sh
trap pg_cluster_stop EXIT
pg_cluster_start

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/qel-xdg.XXXXXX)}
chmod 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

run_build() {  # dir, cmake options...
  local dir=$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja -DQEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

for build in ${QEL_TEST_BUILDS:-plain asan}; do
  case $build in
    plain) run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan) run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQEL_ASAN=ON -DQEL_BUILD_BENCH=OFF ;;
    tsan) run_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TSAN=ON -DQEL_BUILD_BENCH=OFF ;;
    *) echo "unknown build $build"; exit 2 ;;
  esac
done
