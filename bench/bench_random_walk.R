# Cost per observation of the objective and of the gradient (reverse mode) for a random walk
# beside a stationary component, from a free start, against the same model with a small
# positive rate in place of the walk's zero (closed-form steps). Irregular instants. Run by
# `make bench`; not a test.
#
#   Rscript bench/bench_random_walk.R
# VELMORA_LIB: library folder holding velmora (default: the normal library).
# Every figure is the median of several runs of a loop of calls, measured in this one process.

source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start(models = TRUE)

set.seed(12)
N <- 4000
d <- data.frame(series = 0, variable = sample(0:1, N, TRUE), time = cumsum(rexp(N, 1)),
                value = rnorm(N), group = -1, w = 0.1)
model <- function(walk_rate) {
  vm_model(n = 2, drift = matrix(list(walk_rate, 0, 0, "a"), 2), diffusion = c("s1", "r", "s2"),
           theta = c(0, "m2"), start = c("x1", "x2"),
           par = c(x1 = 0.1, x2 = 0.2, m2 = -0.1, a = 0.9, s1 = 0.6, r = 0.2, s2 = 0.5), data = d)
}
rows <- list()
for (kind in c("walk", "stationary")) {
  m <- model(if (kind == "walk") 0 else 0.5)
  h <- new_handle(m, control = c(0L, 0L, 0L, 0L))
  label <- if (kind == "walk") "random walk beside OU" else "two OU components"
  rows[[kind]] <- cost_row(label, h, vm_par(h, m$par), N)
}
print_cost_ratio(rows, "walk / stationary")
