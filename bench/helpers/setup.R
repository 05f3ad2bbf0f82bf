# The start of every benchmark script, which runs from the repository root (`make bench`) or in a
# child process started there: velmora from the library folder VELMORA_LIB (the normal library
# when it is unset), the timing helpers, and with models = TRUE the model builder of the R tests,
# which turns natural terms into the 27 constructor arguments.
bench_start <- function(lib = Sys.getenv("VELMORA_LIB"), models = FALSE, root = getwd()) {
  suppressPackageStartupMessages(library(velmora, lib.loc = if (nzchar(lib)) lib else NULL))
  # tables of goals stay on one line each instead of wrapping their last columns
  options(width = max(getOption("width"), 160))
  source(file.path(root, "bench", "helpers", "timing.R"))
  if (models) source(file.path(root, "tests", "testthat", "helper-model.R"))
  invisible(lib)
}

# The panel of the random-effect benchmarks: S series of `per` irregular observations of one of
# two components, every fifth an interval average.
bench_effects_panel <- function(S = 2000, per = 10, seed = 13) {
  set.seed(seed)
  N <- S * per
  d <- data.frame(series = rep(seq_len(S) - 1L, each = per), variable = sample(0:1, N, TRUE))
  d$end <- ave(rexp(N, 1), d$series, FUN = cumsum)
  d$start <- ifelse(seq_len(N) %% 5 == 0, d$end - 0.4, d$end)
  d$value <- rnorm(N)
  d$group <- -1
  d$w <- 0.1
  d
}
