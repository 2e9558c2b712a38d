#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/CMakeLists.txt) with clang and runs each
# for FUZZ_SECONDS (default 60), starting from the committed seeds in
# fuzz/corpus/<target>/.  New inputs go to build/fuzz/corpus/<target>/ (the
# committed seeds stay as they are), crash inputs to build/fuzz/artifacts/;
# fuzz/<target>.dict, when present, is the target's dictionary of tokens.
# FUZZ_TARGETS picks targets (default: all).
# Exits non-zero when any target finds a crash.  clang is installed from the
# distribution's packages when it is missing (needs root, as on CI).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"csv_parse dates"}
build=$root/build/fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  echo "=== clang++ not found: installing clang"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
fi
# The fuzzer runtime ships with clang on most releases, in libclang-rt-<ver>-dev on newer ones.
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
  version=$(clang++ -dumpversion | cut -d. -f1)
  echo "=== libFuzzer runtime missing: installing libclang-rt-$version-dev"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "libclang-rt-$version-dev" >/dev/null
fi

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j 2 >/dev/null

status=0
for target in $targets; do
  work=$build/corpus/$target
  artifacts=$build/artifacts/$target
  rm -rf "$artifacts" && mkdir -p "$work" "$artifacts"
  echo "=== fuzz_$target: ${seconds} s"
  log=$build/$target.log
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  set +e
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${dict[@]}" -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$target" \
    >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?')
  crashes=$(find "$artifacts" -type f | wc -l)
  echo "    executions: $runs, crash inputs: $crashes, exit: $rc"
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | sed 's/^/    /' || true
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    status=1
    grep -E -A12 'ERROR: |runtime error: |invariant broken' "$log" | head -40 || true
    echo "    crash inputs in $artifacts, full log in $log"
  fi
done
if [ $status -ne 0 ]; then echo "make fuzz: FAILED"; else echo "=== make fuzz: no crashes"; fi
exit $status
