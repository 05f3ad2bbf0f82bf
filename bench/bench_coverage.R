# Coverage of the Wald intervals of ou_fit: 40 data sets simulated from a two-component model
# with interval averages, two groups (offset and extra variance each) and two series; the share
# of 95% intervals that contain the true value, per parameter. With 40 replications a
# coverage between 0.85 and 1 is within about two binomial standard errors of 0.95.
lib <- Sys.getenv("VELMORA_LIB")
suppressPackageStartupMessages(library(velmora, lib.loc = if (nzchar(lib)) lib else NULL))

model <- ou_model(c("a", "b"), groups = c("g1", "g2"), error = "add", series = c("s1", "s2"))
truth <- c("drift[a,a]" = 1, "drift[b,a]" = -0.4, "drift[a,b]" = 0.2, "drift[b,b]" = 0.6,
           "sigma[a,a]" = 1, "sigma[b,a]" = 0.3, "sigma[b,b]" = 0.8, "theta[a]" = 5,
           "theta[b]" = -2, "offset[g2]" = 1.5, "var_add[g1]" = 0.05, "var_add[g2]" = 0.2)
n_rep <- 40
n_obs <- 400

design <- function(n) {
  t0 <- sort(runif(n, 0, 100))
  req <- data.frame(series = sample(c("s1", "s2"), n, TRUE),
                    component = sample(c("a", "b"), n, TRUE),
                    group = sample(c("g1", "g2"), n, TRUE), start = t0, end = t0)
  avg <- sample(n, n %/% 4)
  req$end[avg] <- req$start[avg] + runif(length(avg), 0.5, 3)
  req
}

set.seed(2024)
started <- proc.time()[["elapsed"]]
hits <- matrix(NA, n_rep, length(truth), dimnames = list(NULL, names(truth)))
est <- hits
failed <- 0
for (r in seq_len(n_rep)) {
  sim <- ou_simulate(model, truth, design(n_obs))
  fit <- tryCatch(suppressWarnings(ou_fit(model, sim)), error = function(e) NULL)
  if (is.null(fit) || !fit$convergence$converged || !isTRUE(fit$hessian_pd)) {
    failed <- failed + 1
    next
  }
  ci <- confint(fit)[names(truth), ]
  hits[r, ] <- ci[, 1] <= truth & truth <= ci[, 2]
  est[r, ] <- coef(fit)[names(truth)]
}
elapsed <- proc.time()[["elapsed"]] - started

table <- data.frame(truth = truth, mean_estimate = colMeans(est, na.rm = TRUE),
                    coverage = colMeans(hits, na.rm = TRUE))
cat(sprintf("Coverage of 95%% Wald intervals, %d replications of %d observations (%d failed)\n",
            n_rep, n_obs, failed))
print(round(table, 3))
cat(sprintf("overall coverage %.3f; %.1f s\n", mean(hits, na.rm = TRUE), elapsed))
