#!/usr/bin/env bash
# Builds the fuzz targets (Clang, libFuzzer, ASan + UBSan) in build-fuzz/ and runs each of them
# in turn for a while.
#   scripts/fuzz.sh              every target, 60 seconds each
#   scripts/fuzz.sh 600          every target, 10 minutes each
#   scripts/fuzz.sh 30 fuzz_sql_text
#   QEL_FUZZ_TESTS=ON scripts/fuzz.sh 5   the test programs are compiled too (never run here)
# Each target starts from its seeds (made by the build) and what earlier runs found
# (build-fuzz/fuzz/corpus/<target>/found). A crash, leak, undefined behaviour or broken property
# leaves the input in build-fuzz/fuzz/crash-<target>-* and makes the script fail; the whole
# output of each run is in build-fuzz/fuzz/<target>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
[ $# -gt 0 ] && shift
dir=${QEL_FUZZ_BUILD_DIR:-build-fuzz}

# With the tests, their programs are linked but not listed by running them (PRE_TEST): this
# build only compiles them.
CXX=${QEL_FUZZ_CXX:-clang++} cmake -S . -B "$dir" -G Ninja -DQEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DQEL_FUZZ=ON -DQEL_BUILD_TESTS="${QEL_FUZZ_TESTS:-OFF}" -DQEL_BUILD_BENCH=OFF \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$dir" -j "${QEL_JOBS:-$(nproc)}"

targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets <"$dir/fuzz/fuzzers.txt"
failed=0
for target in "${targets[@]}"; do
  corpus=$dir/fuzz/corpus/$target
  mkdir -p "$corpus/found"
  log=$dir/fuzz/$target.log
  # -timeout: one input that runs this long is a hang, reported like a crash.
  if (cd "$dir/fuzz" && "$root/$dir/bin/$target" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="crash-$target-" \
    "$root/$corpus/found" "$root/$corpus/seeds") >"$log" 2>&1; then
    outcome="no finding"
  else
    outcome="FINDING, see $log"
    failed=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
  echo "$target: ${runs:-?} runs in ${seconds}s, ${last:-no coverage line}, $outcome"
done
exit $failed
