# Cost per observation of the objective and of the gradient (reverse mode) for one factor seen
# by three instruments (three loadings, two of them free), against the same data read as three
# independent components (a diagonal drift, three rates and diffusions). Irregular instants,
# one instrument per time, each with its own noise. Run by `make bench`; not a test.
#
#   Rscript bench/bench_loadings.R
# VELMORA_LIB: library folder holding velmora (default: the normal library).
# Every figure is the median of several runs of a loop of calls, measured in this one process.

source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start(models = TRUE)

set.seed(21)
N <- 4000
d <- data.frame(series = 0, variable = sample(0:2, N, TRUE), time = cumsum(rexp(N, 1)),
                value = rnorm(N))
d$group <- d$variable
noise <- list(nGroups = 3, extraVarAdd = c("r1", "r2", "r3"), extraVarMult = c(1, 1, 1),
              extraVarPow = c(1, 1, 1), varCenter = c(1, 1, 1))
factor_model <- do.call(vm_model, c(list(
  n = 1, drift = matrix("a"), diffusion = matrix("s"), theta = 0,
  groupOffset = c("o1", "o2", "o3"), loadings = matrix(list(1, "l2", "l3"), 3, 1),
  par = c(a = 0.7, s = 0.9, o1 = 0.1, o2 = -0.2, o3 = 0.3, r1 = 0.2, r2 = 0.3, r3 = 0.25,
          l2 = -0.8, l3 = 1.4), data = d), noise))
diagonal <- function(x) {
  m <- matrix(list(0), length(x), length(x))
  diag(m) <- as.list(x)
  m
}
independent <- do.call(vm_model, c(list(
  n = 3, drift = diagonal(c("a1", "a2", "a3")), diffusion = diagonal(c("s1", "s2", "s3")),
  theta = c(0, 0, 0), groupOffset = c("o1", "o2", "o3"),
  par = c(a1 = 0.7, a2 = 0.5, a3 = 0.9, s1 = 0.9, s2 = 0.7, s3 = 1.1, o1 = 0.1, o2 = -0.2,
          o3 = 0.3, r1 = 0.2, r2 = 0.3, r3 = 0.25), data = d), noise))
rows <- list()
for (kind in c("factor", "independent")) {
  m <- if (kind == "factor") factor_model else independent
  h <- new_handle(m, control = c(0L, 0L, 0L, 0L))
  par <- vm_par(h, m$par)
  rows[[kind]] <- data.frame(
    model = if (kind == "factor") "one factor, three loadings" else "three independent components",
    objective_us_per_obs = signif(us_per_obs(function() vm_call("quorlet__fun", h, par), N), 3),
    gradient_us_per_obs = signif(us_per_obs(function() vm_call("quorlet__grad", h, par), N), 3))
}
out <- do.call(rbind, rows)
rownames(out) <- NULL
print(out, row.names = FALSE)
cat(sprintf("factor / independent: objective %.2f, gradient %.2f\n",
            out$objective_us_per_obs[1] / out$objective_us_per_obs[2],
            out$gradient_us_per_obs[1] / out$gradient_us_per_obs[2]))
