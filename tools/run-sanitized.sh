#!/usr/bin/env bash
# The C++ suite and the testthat suite under AddressSanitizer and UBSan. The C++ suite gets its
# own CMake build with VELMORA_SANITIZE; the package is built with the same flags into
# lib-sanitize/ and loaded into an ordinary R with the ASan runtime preloaded (R itself is not
# instrumented, so leaks are checked in the C++ suite only). Any UBSan report ends the process, so
# it fails its test instead of scrolling by. Like run-tests.sh, the run ends with one line
# "N passed, N failed" that sums the suites (a build that fails counts as one failure).
# Usage: run-sanitized.sh JOBS [cpp|r]
set -u
jobs=${1:-2}; only=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
passed=0; failed=0
out=$(mktemp); src=$(mktemp -d)
trap 'rm -rf "$out" "$src"' EXIT
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs a command that ends with a suite's "N passed, N failed" and adds that line to the sums.
suite() {
  "$@" | tee "$out"
  local counted
  counted=$(tail -n 1 "$out")
  if [[ $counted =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    passed=$((passed + BASH_REMATCH[1])); failed=$((failed + BASH_REMATCH[2]))
  else
    failed=$((failed + 1))
  fi
}

if [ "$only" != r ]; then
  build="$root/tests/cpp/build-sanitize"
  mkdir -p "$build"
  if cmake -S "$root/tests/cpp" -B "$build" -DVELMORA_SANITIZE=ON >"$build/cmake-sanitize.log" 2>&1; then
    suite env ASAN_OPTIONS=detect_leaks=1 bash "$root/tools/run-tests.sh" "$build" "" "$jobs" cpp
  else
    cat "$build/cmake-sanitize.log"; failed=$((failed + 1))
  fi
fi

if [ "$only" != cpp ]; then
  lib="$root/lib-sanitize"
  mkdir -p "$lib"
  # built from a copy, so that the checkout's own object files stay those of `make install`
  (cd "$root" && tar -cf - --exclude=./.git --exclude=./lib --exclude=./lib-sanitize \
     --exclude=./check --exclude='./tests/cpp/build*' --exclude='*.o' --exclude='*.so' .) |
    (cd "$src" && tar -xf -)
  if R_MAKEVARS_USER="$root/tools/sanitize.mk" MAKEFLAGS=-j"$jobs" \
       R CMD INSTALL --no-multiarch --no-test-load -l "$lib" "$src" >"$lib/install.log" 2>&1; then
    suite env ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
      bash "$root/tools/run-tests.sh" "" "$lib" "$jobs" r
  else
    tail -n 40 "$lib/install.log"; failed=$((failed + 1))
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
