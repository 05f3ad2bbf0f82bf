#!/usr/bin/env bash
# The verdict of `make check`: usage check-verdict.sh CHECK_STATUS CHECK_LOG TARBALL.
# Fails when R CMD check failed or reported an ERROR or WARNING, and when the vignette built into
# the tarball is missing or still holds raw \( delimiters (maths that a browser without a
# network shows as TeX).
set -u
status=$1; log=$2; tarball=$3
fail=0
if [ "$status" -ne 0 ] || ! grep -qE '^Status: ' "$log" || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "make check: R CMD check reports an ERROR or WARNING (or did not finish); see $log"
  fail=1
fi
if ! html=$(tar -xzOf "$tarball" velmora/inst/doc/velmora.html 2>/dev/null); then
  echo "make check: the tarball holds no built vignette (velmora/inst/doc/velmora.html)"
  fail=1
elif printf '%s' "$html" | grep -qF '\('; then
  echo "make check: the built vignette holds raw \\( delimiters: its maths is not rendered"
  fail=1
fi
exit $fail
