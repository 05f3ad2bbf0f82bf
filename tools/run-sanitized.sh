#!/usr/bin/env bash
# The C++ suite and the testthat suite under AddressSanitizer and UBSan. The C++ suite gets its
# own CMake build with VELMORA_SANITIZE; the package is built with the same flags into
# lib-sanitize/ and loaded into an ordinary R with the ASan runtime preloaded (R itself is not
# instrumented, so its own allocations are not checked for leaks). Any UBSan report ends the
# process, so it fails its test instead of scrolling by. Usage: run-sanitized.sh JOBS [cpp|r]
set -u
jobs=${1:-2}; only=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ "$only" != r ]; then
  build="$root/tests/cpp/build-sanitize"
  mkdir -p "$build"
  cmake -S "$root/tests/cpp" -B "$build" -DVELMORA_SANITIZE=ON >"$build/cmake-sanitize.log" 2>&1 \
    || { cat "$build/cmake-sanitize.log"; exit 1; }
  bash "$root/tools/run-tests.sh" "$build" "" "$jobs" cpp || status=1
fi

if [ "$only" != cpp ]; then
  lib="$root/lib-sanitize"
  mkdir -p "$lib"
  # built from a copy, so that the checkout's own object files stay those of `make install`
  src=$(mktemp -d)
  trap 'rm -rf "$src"' EXIT
  (cd "$root" && tar -cf - --exclude=./.git --exclude=./lib --exclude=./lib-sanitize \
     --exclude=./check --exclude='./tests/cpp/build*' --exclude='*.o' --exclude='*.so' .) |
    (cd "$src" && tar -xf -)
  R_MAKEVARS_USER="$root/tools/sanitize.mk" MAKEFLAGS=-j"$jobs" \
    R CMD INSTALL --no-multiarch --no-test-load -l "$lib" "$src" >"$lib/install.log" 2>&1 \
    || { tail -n 40 "$lib/install.log"; exit 1; }
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)" bash "$root/tools/run-tests.sh" "" "$lib" "$jobs" r \
    || status=1
fi
exit $status
