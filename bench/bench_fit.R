# Wall time and evaluation counts of ou_fit on simulated data: two components with 1,000 and
# 10,000 observations and three components with 1,000 (a quarter of them interval averages,
# measurement error by component).
lib <- Sys.getenv("VELMORA_LIB")
suppressPackageStartupMessages(library(velmora, lib.loc = if (nzchar(lib)) lib else NULL))

setup <- function(d) {
  comp <- c("a", "b", "c")[seq_len(d)]
  model <- ou_model(comp, series = 1, groups = character(0), error = "add")
  A <- diag(seq(0.5, 1.5, length.out = d))
  A[lower.tri(A)] <- -0.2
  L <- diag(d)
  L[lower.tri(L)] <- 0.3
  values <- c(as.vector(A), t(L)[upper.tri(L, diag = TRUE)], seq_len(d), rep(0.1, d))
  list(model = model, par = stats::setNames(values, model$structure$par_names), comp = comp)
}

bench <- function(d, n) {
  s <- setup(d)
  t0 <- sort(runif(n, 0, n / 10))
  req <- data.frame(component = sample(s$comp, n, TRUE), start = t0, end = t0)
  avg <- sample(n, n %/% 4)
  req$end[avg] <- req$start[avg] + runif(length(avg), 0.2, 2)
  sim <- ou_simulate(s$model, s$par, req)
  time <- system.time(fit <- suppressWarnings(ou_fit(s$model, sim)))[["elapsed"]]
  data.frame(components = d, observations = n, parameters = length(fit$par),
             seconds = round(time, 2), objective_calls = fit$counts[["objective"]],
             gradient_calls = fit$counts[["gradient"]], parallel_gradient = fit$parallel,
             converged = fit$convergence$converged, hessian_pd = fit$hessian_pd)
}

set.seed(7)
out <- rbind(bench(2, 1000), bench(2, 10000), bench(3, 1000))
print(out, row.names = FALSE)
