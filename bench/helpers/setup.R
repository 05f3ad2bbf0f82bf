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
