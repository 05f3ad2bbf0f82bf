# Cost per observation of the objective and of the gradient (reverse mode) of a series of 2,000
# instants driven by a held input that changes at every fifth point, against the same series
# without the input. Goal: within 1.3 for both. Run by `make bench`; not a test.
#
#   Rscript bench/bench_inputs.R
# VELMORA_LIB: library folder holding velmora (default: the normal library).
# Every figure is the median of several runs of a loop of calls, measured in this one process.

source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start(models = TRUE)
source(file.path("tests", "testthat", "helper-inputs.R"))

set.seed(17)
N <- 2000
d <- data.frame(series = 0L, variable = 0L, time = seq_len(N) * 0.5, value = rnorm(N))
change <- seq(1, N, by = 5)
events <- data.frame(series = 0L, time = d$time[change], u = rnorm(length(change)))
par <- c(a = 0.7, q = 0.5, mu = 0.2, b = 0.4)
plain <- vm_model(1, drift = "a", diffusion = "q", theta = "mu", data = d,
                  parNames = names(par), par = par)
driven <- vm_with_inputs(plain, matrix("b"), 0L, events)
rows <- list()
for (kind in c("driven", "plain")) {
  m <- if (kind == "driven") driven else plain
  h <- new_handle(m, control = c(0L, 0L, 0L, 0L))
  label <- if (kind == "driven") "held input, changes every fifth point" else "no input"
  rows[[kind]] <- cost_row(label, h, vm_par(h, m$par), N)
}
print_cost_ratio(rows, "input / plain (goal: within 1.3)")
