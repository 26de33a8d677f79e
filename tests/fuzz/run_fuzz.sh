#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in a build directory of their own and runs each from its seed corpus.
#
#   tests/fuzz/run_fuzz.sh [--build DIR] [--seconds N] [--jobs N] [--target NAME]...
#
# --seconds is per target (default 4, as ctest runs it). Inputs the fuzzer finds are kept in
# DIR/corpus/<target>, so a longer run goes on from where the last one stopped; a crash leaves its
# input as DIR/crash-<target>-* and the script fails. A long run of one target:
#
#   tests/fuzz/run_fuzz.sh --seconds 3600 --target macho
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build="$source_dir/build/fuzz"
seconds=4
jobs=4
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --target) targets+=("$2"); shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(plist_xml plist_binary usbmuxd lockdown afc pairing_file macho tlv8 opack rppairing_frame)
fi

mkdir -p "$build"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -Wno-deprecated-declarations"
cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DPALOMIRE_TESTS=OFF -DPALOMIRE_FUZZ=ON -DPALOMIRE_WERROR=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=20 \
      -print_final_stats=1 -artifact_prefix="$build/crash-$target-" \
      "$corpus" "$here/corpus/$target" >"$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log"
    status=1
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$build/$target.log" | tr '\n' ' '
    echo
  fi
done
exit "$status"
