#!/usr/bin/env bash
# Long fuzz campaign over the harnesses under tests/fuzz/ (each is linked with the project's own
# mutation driver, see tests/fuzz/driver.cpp), in an AddressSanitizer and UndefinedBehaviorSanitizer
# build of its own (build-fuzz/).
#
#   scripts/fuzz-campaign.sh [-t SECONDS] [-j JOBS] [HARNESS...]
#
#   -t SECONDS  time per harness (default 300)
#   -j JOBS     harnesses run at the same time (default 2; the machine may be shared)
#   HARNESS     framing, message, uri, rewrite, records (default: every harness in tests/fuzz/)
#
# Each harness runs with random seeds until its time is up; a run that finds a crash or a failed
# property saves the input as build-fuzz/crashes/<harness>/crash-<hash> and the campaign goes on
# with a new seed. At the end it prints the executions per harness and the inputs it saved.
# Replay a saved input with: build-fuzz/fuzz_<harness> build-fuzz/crashes/<harness>/crash-<hash>
# Inputs worth keeping as regression seeds go into tests/fuzz/corpus/<harness>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
jobs=2
while getopts "t:j:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) echo "usage: $0 [-t SECONDS] [-j JOBS] [HARNESS...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$f" _fuzz.cpp)
    harnesses+=("$name")
  done
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_SANITIZE=ON -DTL_BUILD_BENCH=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
run_harness() {
  local h="$1" seconds="$2"
  local dir="build-fuzz/crashes/$h" log="build-fuzz/campaign-$h.log"
  mkdir -p "$dir"
  : >"$log"
  local deadline=$(( $(date +%s) + seconds ))
  while :; do
    local left=$(( deadline - $(date +%s) ))
    [ "$left" -gt 0 ] || break
    local seed=$(( (RANDOM << 30) ^ (RANDOM << 15) ^ RANDOM ))
    echo "seed $seed" >>"$log"
    build-fuzz/fuzz_"$h" --runs 1000000000000 --seconds "$left" --seed "$seed" --crash-dir "$dir" \
      "tests/fuzz/corpus/$h" >>"$log" 2>&1 || echo "run with seed $seed failed" >>"$log"
  done
  local total
  total=$(awk '/^executions:/ { n += $2 } END { print n + 0 }' "$log")
  echo "$h: $total executions, $(find "$dir" -type f | wc -l) saved inputs (log: $log)"
}
export -f run_harness

printf '%s\n' "${harnesses[@]}" | xargs -P "$jobs" -I{} bash -c 'run_harness "$@"' _ {} "$seconds"
