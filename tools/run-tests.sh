#!/usr/bin/env bash
# Runs the C++ suite (GoogleTest) and/or the testthat suite and prints one closing line
# "N passed, N failed" that sums both. Usage: run-tests.sh CPP_BUILD_DIR R_LIB JOBS [cpp|r]
set -u
build=$1; lib=$2; jobs=${3:-2}; only=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd)
passed=0; failed=0; status=0

if [ "$only" != r ]; then
  mkdir -p "$build"
  cmake -S "$root/tests/cpp" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/cmake.log" 2>&1 \
    || { cat "$build/cmake.log"; echo "0 passed, 1 failed"; exit 1; }
  make -C "$build" -j"$jobs" >"$build/make.log" 2>&1 \
    || { grep -E -B2 -A6 'error|Error' "$build/make.log" | head -n 80; echo "0 passed, 1 failed"; exit 1; }
  for exe in "$build"/test_*; do
    [ -x "$exe" ] || continue
    out=$("$exe" --gtest_brief=1 2>&1); rc=$?
    echo "$out" | grep -E '^\[  (PASSED|FAILED) |FAILED TEST|Failure|^\S+:[0-9]+: ' | head -n 40
    # Brief output lists each failed test once, as "[  FAILED  ] Suite.Name (N ms)".
    p=$(echo "$out" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' | tail -n 1)
    f=$(echo "$out" | grep -cE '^\[  FAILED  \] [^ ]+\.[^ ]+ \(')
    p=${p:-0}; f=${f:-0}
    if [ $rc -ne 0 ] && [ "$f" = 0 ]; then f=1; fi
    echo "C++ $(basename "$exe"): $p passed, $f failed"
    passed=$((passed + p)); failed=$((failed + f))
  done
fi

if [ "$only" != cpp ]; then
  counts=$(cd "$root" && Rscript -e '
    .libPaths(c(commandArgs(TRUE)[1], .libPaths()))
    suppressPackageStartupMessages({library(testthat); library(velmora)})
    res <- as.data.frame(testthat::test_dir("tests/testthat", package = "velmora",
      load_package = "installed", reporter = testthat::SummaryReporter$new(show_praise = FALSE),
      stop_on_failure = FALSE))
    bad <- res$failed > 0 | res$error
    cat(sprintf("\nRCOUNTS %d %d %d\n", sum(!bad & !res$skipped), sum(bad), sum(res$skipped & !bad)))
  ' "$lib" 2>&1)
  rc=$?
  echo "$counts" | grep -v '^RCOUNTS'
  line=$(echo "$counts" | grep '^RCOUNTS' | tail -n 1)
  if [ -n "$line" ]; then
    set -- $line
    echo "testthat: $2 passed, $3 failed, $4 skipped"
    passed=$((passed + $2)); failed=$((failed + $3))
  else
    failed=$((failed + 1))
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
