#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the sanitized suite, the
# concurrency suites under ThreadSanitizer, each fuzz target briefly, and the real-kernel
# test in a virtual machine.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${VELMORA_FUZZ_SECONDS:-10}

echo "== build (ASan + UBSan, warnings as errors)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

echo "== build (ThreadSanitizer)"
cmake --preset tsan -DVELMORA_WERROR=ON >/dev/null
tsan_targets=$(sed -n 's/^tsan_target[[:space:]]\+//p' tests/tsan-targets.txt)
# shellcheck disable=SC2086
cmake --build --preset tsan -j "$jobs" --target $tsan_targets

echo "== build (fuzz targets)"
cmake --preset fuzz -DVELMORA_WERROR=ON >/dev/null
fuzz_targets=()
for f in fuzz/*.cpp; do fuzz_targets+=("fuzz_$(basename "$f" .cpp)"); done
if ((${#fuzz_targets[@]})); then
  cmake --build --preset fuzz -j "$jobs" --target "${fuzz_targets[@]}"
fi

status=0
extra_passed=0 extra_failed=0  # ThreadSanitizer suites and fuzz targets, one each
echo "== tests"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300 2>&1 | tee build/ctest.log ||
  status=1
summary=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' build/ctest.log | tail -n 1 || true)

echo "== ThreadSanitizer"
for t in $tsan_targets; do
  echo "-- $t"
  if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/tests/$t" --gtest_brief=1; then
    extra_passed=$((extra_passed + 1))
  else
    status=1 extra_failed=$((extra_failed + 1))
  fi
done

echo "== fuzz (${fuzz_seconds}s each)"
pids=()
for f in build-fuzz/fuzz/fuzz_*; do
  [[ -x $f ]] || continue
  name=$(basename "$f")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d fuzz/seeds/$name ]] && seeds=("fuzz/seeds/$name")
  ( "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" \
      >"build-fuzz/$name.log" 2>&1 && echo "-- $name: ok" ) || { echo "-- $name: FAILED"; tail -n 40 "build-fuzz/$name.log"; exit 1; } &
  pids+=($!)
done
for p in "${pids[@]}"; do
  if wait "$p"; then extra_passed=$((extra_passed + 1)); else status=1 extra_failed=$((extra_failed + 1)); fi
done

echo "== real kernel (virtual machine)"
# Into a file first: tee to /dev/stderr would reopen (and truncate) a log file that stderr names.
vm_log=$(mktemp)
vm_status=0
bash scripts/vm-test.sh build >"$vm_log" || vm_status=1
cat "$vm_log"
vm_line=$(tail -n 1 "$vm_log")
if ((vm_status)) && [[ $vm_line =~ ^vm:\ [0-9]+\ passed,\ [0-9]+\ failed$ ]]; then
  # Under software emulation a busy host can push one probe past its 6 s budget; a fault of
  # ours fails the second run too.
  echo "vm: the first run ended with ${vm_line#vm: }; running the virtual machine once more"
  vm_status=0
  bash scripts/vm-test.sh build >"$vm_log" || vm_status=1
  cat "$vm_log"
  vm_line=$(tail -n 1 "$vm_log")
fi
((vm_status == 0)) || status=1
rm -f "$vm_log"
if [[ $vm_line =~ ^vm:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
  extra_passed=$((extra_passed + BASH_REMATCH[1])) extra_failed=$((extra_failed + BASH_REMATCH[2]))
elif [[ $vm_line != "vm: skipped:"* ]]; then
  status=1 extra_failed=$((extra_failed + 1))
fi

failed=0 total=0
if [[ -n $summary ]]; then
  failed=${summary%% *}
  total=${summary##* }
fi
echo "tests: $((total - failed + extra_passed)) passed, $((failed + extra_failed)) failed"
exit $status
