# Cost per observation of the objective and of the gradient (reverse mode) for random
# per-series levels on 2,000 series of 10 irregular observations (one component of two, some
# interval averages), against the same model without the levels. Run by `make bench`; not a
# test.
#
#   Rscript bench/bench_random_levels.R
# VELMORA_LIB: library folder holding velmora (default: the normal library).
# Every figure is the median of several runs of a loop of calls, measured in this one process.

source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start(models = TRUE)

d <- bench_effects_panel()
N <- nrow(d)
S <- length(unique(d$series))
par <- c(m1 = 0.1, m2 = -0.1, a1 = 0.9, a21 = 0.2, a2 = 0.6, s1 = 0.6, r = 0.2, s2 = 0.5,
         p1 = 0.7, q = 0.1, p2 = 0.4)
model <- function(levels) {
  vm_model(n = 2, nSeries = S, drift = matrix(c("a1", "a21", 0, "a2"), 2),
           diffusion = c("s1", "r", "s2"), theta = c("m1", "m2"),
           levels = if (levels) c("p1", "q", "p2") else NULL,
           par = if (levels) par else par[1:8], data = d)
}
rows <- list()
for (kind in c("levels", "plain")) {
  m <- model(kind == "levels")
  h <- new_handle(m, control = c(0L, 0L, 0L, 0L))
  label <- if (kind == "levels") "random levels" else "no random levels"
  rows[[kind]] <- cost_row(label, h, vm_par(h, m$par), N)
}
print_cost_ratio(rows, "levels / plain (goal: within 1.5)")
