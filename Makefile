# One entry point for people and CI. Every target that needs dependencies depends on deps, so each
# command works on a fresh Debian machine.
SHELL := /bin/bash
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/lib
CPP_BUILD := $(CURDIR)/tests/cpp/build
DEBS := r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-rcppparallel r-cran-nloptr \
  r-cran-generics r-cran-callr r-cran-broom r-cran-nlme r-cran-testthat r-cran-numderiv r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown pandoc \
  qpdf libgtest-dev cmake make g++
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps install test test-cpp test-r check demo bench docs clean test-sanitize

deps:
	@missing=$$(for p in $(DEBS); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing missing Debian packages:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi

# The package is installed again only when its sources changed since the last installation
# (a stamp inside the installed package); `make -B install` forces it. The vignette is built
# with the installed package and installed beside it.
# The README's pictures under man/figures are not part of the package.
PKG_SOURCES := DESCRIPTION NAMESPACE $(shell find R src demo man vignettes -type f \
  ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -path 'man/figures/README*' 2>/dev/null)
STAMP := $(LIB)/velmora/.installed-sources

install: $(STAMP)

$(STAMP): $(PKG_SOURCES) | deps
	@mkdir -p $(LIB)
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch --preclean -l $(LIB) . >$(LIB)/install.log 2>&1 \
	  || { cat $(LIB)/install.log; exit 1; }
	$(RSCRIPT) tools/install-vignette.R $(LIB) >>$(LIB)/install.log 2>&1 \
	  || { tail -n 30 $(LIB)/install.log; exit 1; }
	@touch $@
	@echo "velmora installed into $(LIB), with its vignette"

# C++ suite, then testthat; the last line sums both suites.
test: $(STAMP)
	@bash tools/run-tests.sh "$(CPP_BUILD)" "$(LIB)" "$(JOBS)"

test-cpp: deps
	@bash tools/run-tests.sh "$(CPP_BUILD)" "" "$(JOBS)" cpp

test-r: $(STAMP)
	@bash tools/run-tests.sh "" "$(LIB)" "$(JOBS)" r

# Both suites under AddressSanitizer and UBSan, in build folders of their own (tools/run-sanitized.sh).
# Their runtimes (libasan, libubsan) come with g++ in DEBS, through gcc's libgcc-dev.
test-sanitize: deps
	@bash tools/run-sanitized.sh "$(JOBS)"

# The CRAN check (no network here: the incoming checks that need one are off); the verdict
# (tools/check-verdict.sh) fails on an ERROR or WARNING and on a vignette with unrendered maths.
check: deps
	@rm -rf check && mkdir -p check
	cd check && MAKEFLAGS=-j$(JOBS) $(R) CMD build .. >build.log 2>&1 || { cat build.log; exit 1; }
	cd check && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  _R_CHECK_SYSTEM_CLOCK_=false \
	  MAKEFLAGS=-j$(JOBS) $(R) CMD check --as-cran --no-manual velmora_*.tar.gz >check.log 2>&1; \
	  status=$$?; tail -n 30 check.log; \
	  bash ../tools/check-verdict.sh $$status check.log velmora_*.tar.gz \
	    || { cat velmora.Rcheck/00install.out 2>/dev/null | tail -n 40; exit 1; }

demo: $(STAMP)
	cd $(CURDIR) && $(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); demo("velmora", package = "velmora", ask = FALSE, echo = TRUE)'

# VELMORA_BASELINE_LIB=<library folder with an earlier installation> adds the "before" column
# of the goal tables.
bench: $(STAMP)
	@for f in bench/*.R; do echo "== $$f"; VELMORA_LIB=$(LIB) $(RSCRIPT) $$f || exit 1; done

docs: $(STAMP)
	$(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); roxygen2::roxygenise(".", load_code = roxygen2::load_installed)'

clean:
	rm -rf lib check tests/cpp/build src/*/*.o src/*.o src/*.so
