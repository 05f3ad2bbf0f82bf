# Cost of observation predictions as the rows grow: a series of N interval averages, each
# predicted given all the others (predict(type = "observation") of the fitted rows), at 400 and
# at 4,000 averages. Run by `make bench`; not a test. Before and after in one process (VELMORA_BASELINE_LIB: a library
# with the code before a change; without it only the figures after).
#
#   Rscript bench/bench_predict.R

source(file.path("bench", "helpers", "setup.R"))
source(file.path("bench", "support", "before-after.R"))
bench_start()

before_after("observation predictions of N interval averages", function(lib, root) {
  set.seed(8)
  # every parameter fixed: the fit is one pass, and the prediction is what is timed
  averages <- function(N) {
    end <- cumsum(runif(N, 0.5, 1.5))
    data.frame(start = end - 0.8, end = end, value = rnorm(N))
  }
  plain <- ou_model(1, error = "add", fixed = c("drift[x1,x1]" = 0.5, "sigma[x1,x1]" = 1,
                                                "theta[x1]" = 0, "var_add[x1]" = 0.3))
  out <- numeric(0)
  for (N in c(400, 4000)) {
    fit <- ou_fit(plain, averages(N))
    out[[paste0("avg", N)]] <- best_of(function() {
      predict(fit, type = "observation")
    }, 1)[[1]]
  }
  out
}, list(
  list(label = "4,000 averages / 400 averages", op = "<=", target = 12,
       value = function(f, b) f[["avg4000"]] / f[["avg400"]]),
  list(label = "seconds for 4,000 averages", op = "<=", target = Inf,
       value = function(f, b) f[["avg4000"]])
), rounds = 2)
