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

# A bivariate fit of 2,000 instants (both components at 1,000 irregular times) with standard
# errors, against the continuous-time state-space fit of OpenMx on the same data in the same
# process (skipped when OpenMx is not installed; it is an optional benchmark dependency only).
bivariate <- function(nTimes = 1000) {
  s <- setup(2)
  t0 <- sort(runif(nTimes, 0, nTimes / 10))
  req <- data.frame(component = rep(s$comp, each = nTimes), time = rep(t0, 2))
  sim <- ou_simulate(s$model, s$par, req)
  time <- system.time(fit <- suppressWarnings(ou_fit(s$model, sim)))[["elapsed"]]
  rows <- data.frame(method = "velmora ou_fit", observations = nrow(sim),
                     seconds = round(time, 3), loglik = round(fit$loglik, 2),
                     se_available = all(is.finite(fit$se)))
  if (requireNamespace("OpenMx", quietly = TRUE)) {
    wide <- data.frame(time = t0, y1 = sim$value[sim$component == "a"],
                       y2 = sim$value[sim$component == "b"])
    tOmx <- system.time(omx <- openmx_fit(wide))[["elapsed"]]
    rows <- rbind(rows, data.frame(method = "OpenMx SSCT", observations = nrow(sim),
                                   seconds = round(tOmx, 3), loglik = round(omx$loglik, 2),
                                   se_available = omx$se_available))
    rows$speedup <- round(rows$seconds[2] / rows$seconds, 1)
  }
  rows
}

# dx = A x dt + dW (Var Q dt), y = C x + D + e (Var R), x the deviation from the mean D: the
# same model as ou_model's with A = -drift, Q = sigma sigma'.
openmx_fit <- function(wide) {
  suppressPackageStartupMessages(requireNamespace("OpenMx"))
  mx <- function(...) OpenMx::mxMatrix(...)
  xn <- c("x1", "x2")
  model <- OpenMx::mxModel(
    "ct",
    mx("Full", 2, 2, free = TRUE, values = c(-1, 0, 0, -1), labels = c("a11", "a21", "a12", "a22"),
       name = "A", dimnames = list(xn, xn)),
    mx("Zero", 2, 1, name = "B"),
    mx("Iden", 2, 2, name = "C", dimnames = list(c("y1", "y2"), xn)),
    mx("Full", 2, 1, free = TRUE, values = c(1, 2), labels = c("d1", "d2"), name = "D"),
    mx("Symm", 2, 2, free = TRUE, values = c(1, 0, 1), labels = c("q11", "q21", "q22"),
       name = "Q"),
    mx("Diag", 2, 2, free = TRUE, values = 0.2, labels = c("r1", "r2"), lbound = 1e-6,
       name = "R"),
    mx("Zero", 2, 1, name = "x0"),
    mx("Diag", 2, 2, values = 1, name = "P0"),
    mx("Unit", 1, 1, name = "u"),
    mx("Full", 1, 1, labels = "data.time", name = "time"),
    OpenMx::mxExpectationSSCT(A = "A", B = "B", C = "C", D = "D", Q = "Q", R = "R", x0 = "x0",
                              P0 = "P0", u = "u", t = "time"),
    OpenMx::mxFitFunctionML(),
    OpenMx::mxData(wide, type = "raw")
  )
  fit <- suppressMessages(OpenMx::mxRun(model, silent = TRUE))
  se <- summary(fit)$parameters$Std.Error
  list(loglik = -0.5 * fit$output$Minus2LogLikelihood,
       se_available = length(se) > 0 && all(is.finite(se)))
}

set.seed(11)
cat("\nBivariate fit of instants with standard errors\n")
print(bivariate(), row.names = FALSE)
cat("Goals: the 2-component, 1,000-observation fit in under 1 s; velmora >= 20 times faster",
    "than OpenMx.\n")
