# The table of fits: native passes and wall time of ou_fit for the kinds of data users bring, in
# this build and, when VELMORA_BASELINE_LIB names a library with another build, in that one too
# (interleaved child processes, medians of VELMORA_BENCH_REPS runs, so both share the machine's
# state). Passes are objective passes plus gradient passes plus Hessians, each Hessian counted as
# one pass (a build that does not count its Hessians shows them as 0). Each fit is compared with
# the best maximum of a multi-start reference (starts = 6) to 1e-6 relative. Then, per case, the
# cost of the exact second-order pass in gradient passes per pair of parameters, the ratio behind
# the Hessian policy of the fit (the pass it picks, "analytic" when cheaper than 2 P gradients).
source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start()
base_lib <- Sys.getenv("VELMORA_BASELINE_LIB")
reps <- as.integer(Sys.getenv("VELMORA_BENCH_REPS", "3"))

# demo: the data of demo("velmora"), built in this process (a baseline build may not have the
# function that builds it).
fit_cases <- function(demo) {
  set.seed(7)
  cases <- list()
  cases$demo <- list(model = ou_model(c("temp", "log_ozone"), drift = "diagonal",
                                      diffusion = "full", error = "add",
                                      fixed = c("var_add[log_ozone]" = 0)), data = demo)
  biv <- ou_model(c("a", "b"), error = "add")
  tb <- sort(runif(1000, 0, 100))
  cases$biv <- list(model = biv, data = ou_simulate(biv, c(1, -0.4, 0.2, 0.6, 1, 0.3, 0.8, 5, -2,
                                                           0.05, 0.2),
    data.frame(component = rep(c("a", "b"), each = 1000), time = rep(tb, 2)), seed = 1))
  cases$n1 <- list(model = ou_model(1), data = ou_simulate(ou_model(1), c(0.3, 1, 2),
                                                          times = 1:20000, seed = 2))
  cases$long_irregular <- list(model = ou_model(1), data = ou_simulate(
    ou_model(1), c(0.2, 1, 5), times = cumsum(rexp(3000)), seed = 1))
  cases$dates <- list(model = ou_model(1, error = "add"), data = data.frame(
    time = as.Date(paste0(1871:1970, "-07-01")), value = as.numeric(Nile)))
  ar <- ou_model(1, error = "add")
  ta <- sort(runif(300, 0, 100))
  cases$ar1_noise <- list(model = ar, data = ou_simulate(ar, c(0.5, 1, 3, 0.3), times = ta,
                                                         seed = 3))
  td <- sort(c(ta[1:150], ta[1:150]))
  cases$duplicated <- list(model = ar, data = ou_simulate(ar, c(0.5, 1, 3, 0.3), times = td,
                                                          seed = 4))
  tf <- sort(runif(300, 0, 60))
  req <- data.frame(component = sample(c("a", "b"), 300, TRUE), start = tf, end = tf)
  avg <- sample(300, 75)
  req$end[avg] <- req$start[avg] + runif(75, 0.5, 3)
  cases$full_drift <- list(model = biv, data = ou_simulate(biv, c(1, -0.4, 0.2, 0.6, 1, 0.3,
                                                                  0.8, 5, -2, 0.05, 0.2), req,
                                                           seed = 5))
  cases$groups <- list(model = ou_model(1), data = data.frame(
    series = as.character(ChickWeight$Chick), time = ChickWeight$Time,
    value = ChickWeight$weight, group = as.character(ChickWeight$Diet)))
  sb <- as.data.frame(datasets::Seatbelts)
  sb$time <- as.numeric(time(datasets::Seatbelts))
  cases$seatbelts <- list(model = ou_model(c("front", "rear"), error = "add",
                                           covariates = c("law", "PetrolPrice", "lkms")),
    data = rbind(data.frame(component = "front", time = sb$time, value = log(sb$front),
                            law = sb$law, PetrolPrice = sb$PetrolPrice, lkms = log(sb$kms)),
                 data.frame(component = "rear", time = sb$time, value = log(sb$rear),
                            law = sb$law, PetrolPrice = sb$PetrolPrice, lkms = log(sb$kms))))
  cases
}

# One fit of every case in a child process with the given library: seconds, passes, loglik.
fit_table <- function(lib_path) {
  callr::r(function(lib_path, cases_fun, demo) {
    suppressPackageStartupMessages(library(velmora, lib.loc = lib_path))
    cs <- cases_fun(demo)
    do.call(rbind, lapply(names(cs), function(nm) {
      t <- system.time(f <- suppressMessages(suppressWarnings(
        ou_fit(cs[[nm]]$model, cs[[nm]]$data))))[["elapsed"]]
      cn <- f$counts
      data.frame(case = nm, parameters = length(f$par), observations = f$nobs, seconds = t,
                 passes = sum(cn), loglik = f$loglik, passed = f$checks$passed,
                 attempts = nrow(f$attempts))
    }))
  }, list(lib_path, fit_cases, demo_data))
}

demo_data <- velmora:::vm_airquality_data()
libs <- c(after = if (nzchar(lib)) lib else .libPaths()[1],
          before = if (nzchar(base_lib)) base_lib)
runs <- list()
for (r in seq_len(reps)) for (k in names(libs)) runs[[k]][[r]] <- fit_table(libs[[k]])
summarise <- function(tabs) {
  out <- tabs[[1]]
  out$seconds <- apply(sapply(tabs, `[[`, "seconds"), 1, stats::median)
  out
}
after <- summarise(runs$after)
cs <- fit_cases(demo_data)
after$reference_gap <- vapply(seq_len(nrow(after)), function(i) {
  ref <- suppressMessages(suppressWarnings(ou_fit(cs[[i]]$model, cs[[i]]$data, starts = 6,
                                                  hessian = FALSE)))$loglik
  (max(ref, after$loglik[i]) - after$loglik[i]) / max(1, abs(ref))
}, numeric(1))
after$at_maximum <- after$reference_gap <= 1e-6
cat("Table of fits (medians of", reps, "runs)\n")
if (!is.null(runs$before)) {
  before <- summarise(runs$before)
  tab <- data.frame(case = after$case, P = after$parameters, n = after$observations,
                    passes_before = before$passes, passes_after = after$passes,
                    seconds_before = round(before$seconds, 3),
                    seconds_after = round(after$seconds, 3),
                    speedup = round(before$seconds / after$seconds, 2),
                    loglik_change = signif(after$loglik - before$loglik, 3),
                    at_maximum = after$at_maximum, passed = after$passed)
  print(tab, row.names = FALSE)
  cat(sprintf("total: %d -> %d passes, %.2f -> %.2f s\n", sum(tab$passes_before),
              sum(tab$passes_after), sum(before$seconds), sum(after$seconds)))
} else {
  after$seconds <- round(after$seconds, 3)
  print(after, row.names = FALSE)
}
cat("Goals: the demo fit in at most 60 passes; every case at the reference maximum.\n\n")

# Cost of one exact Hessian in gradient passes per pair of parameters, at the estimate.
pair_cost <- function(case) {
  f <- suppressMessages(suppressWarnings(ou_fit(case$model, case$data, hessian = FALSE)))
  h <- velmora:::vm_handle(f)
  p <- unname(f$par)
  call <- function(name) .Call(name, h, p, PACKAGE = "velmora")
  fungrad <- function() call("velmora__fungrad")
  tg <- seconds_per_call(fungrad, reps_for(fungrad, 0.05, 1e-4))
  th <- stats::median(replicate(3, system.time(call("quorlet__hess"))[["elapsed"]]))
  n <- length(p)
  data.frame(P = n, hessian_over_gradient = round(th / tg, 1), gradient_differences = 2 * n,
             per_pair = round(th / tg / (n * (n + 1) / 2), 2),
             chosen = velmora:::vm_hessian_method(n))
}
cat("Exact Hessian against 2 P gradient passes\n")
costs <- do.call(rbind, lapply(cs, pair_cost))
print(cbind(case = names(cs), costs), row.names = FALSE)
cat(sprintf("median per-pair cost %.2f (the policy assumes %.2f)\n", stats::median(costs$per_pair),
            velmora:::vm_hessian_pair_cost))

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
cat("Goal: velmora at least 25 times faster than OpenMx.\n")
