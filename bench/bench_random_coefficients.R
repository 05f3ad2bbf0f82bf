# Cost per observation of the objective and of the gradient (reverse mode) for random intercepts
# and slopes (a design of 1 and the mid-time per component, q = 4) on 2,000 series of 10
# irregular observations (one component of two, some interval averages), against random levels
# alone on the same data. Run by `make bench`; not a test.
#
#   Rscript bench/bench_random_coefficients.R
# VELMORA_LIB: library folder holding velmora (default: the normal library).
# Every figure is the median of several runs of a loop of calls, measured in this one process.

source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start(models = TRUE)

d <- bench_effects_panel()
N <- nrow(d)
S <- length(unique(d$series))
base <- c(m1 = 0.1, m2 = -0.1, a1 = 0.9, a21 = 0.2, a2 = 0.6, s1 = 0.6, r = 0.2, s2 = 0.5)
# the factor of Psi over (x1:1, x1:t, x2:1, x2:t), row by row
coef_psi <- c(p1 = 0.7, c21 = 0.05, p2 = 0.1, c31 = 0.1, c32 = 0, p3 = 0.4, c41 = 0, c42 = 0.02,
              c43 = 0.03, p4 = 0.08)
model <- function(slopes) {
  vm_model(n = 2, nSeries = S, drift = matrix(c("a1", "a21", 0, "a2"), 2),
           diffusion = c("s1", "r", "s2"), theta = c("m1", "m2"),
           levels = if (slopes) names(coef_psi) else c("p1", "q", "p2"),
           design = if (slopes) cbind(1, (d$start + d$end) / 2 - 5),
           par = if (slopes) c(base, coef_psi) else c(base, p1 = 0.7, q = 0.1, p2 = 0.4),
           data = d)
}
rows <- list()
for (kind in c("slopes", "levels")) {
  m <- model(kind == "slopes")
  h <- new_handle(m, control = c(0L, 0L, 0L, 0L))
  label <- if (kind == "slopes") "random intercepts and slopes" else "random levels"
  rows[[kind]] <- cost_row(label, h, vm_par(h, m$par), N)
}
print_cost_ratio(rows, "intercepts and slopes / levels (goal: within 1.5)")
