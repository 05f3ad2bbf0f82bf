# A panel for the scheduling tests: 37 bivariate series of mixed lengths (one of them empty),
# instants and interval averages, three groups whose offsets differ per series (mostly fixed
# numbers, two free), extra variance by group and output times.
vm_panel37 <- function(outputTimes = c(0.5, 3, 7.5), ...) {
  vm_with_seed(20261220, {
    nS <- 37
    d <- do.call(rbind, lapply(0:(nS - 2), function(s) {
      m <- 1 + (s * 7) %% 13
      tt <- sort(runif(m, 0, 8))
      avg <- runif(m) < 0.3
      len <- ifelse(avg, runif(m, 0.2, 1.5), 0)
      data.frame(series = s, variable = sample(0:1, m, TRUE), start = tt, end = tt + len,
                 value = rnorm(m, 1), group = sample(-1:2, m, TRUE), w = runif(m, 0.5, 2))
    }))
    offsets <- matrix(as.list(round(rnorm(3 * nS, 0, 0.3), 3)), 3, nS)
    offsets[1, ] <- list(0)
    offsets[2, seq(1, nS, 3)] <- list("g1")
    offsets[3, seq(2, nS, 4)] <- list("g2")
    vm_model(
      n = 2, nSeries = nS, nGroups = 3,
      drift = matrix(c("a11", "a21", "a12", "a22"), 2), diffusion = c("s1", "r", "s2"),
      theta = c("m1", "m2"), groupOffset = offsets,
      extraVarAdd = c("v0", "v1", "v1"), extraVarMult = c(0.1, "k", 0.2),
      extraVarPow = c(1, 1.5, "p"), varCenter = c(1, 1.2, 0.9), indexByGroup = TRUE,
      par = c(m1 = 0.8, m2 = 1.1, g1 = 0.2, g2 = -0.3, a11 = 1.1, a21 = -0.2, a12 = 0.3,
              a22 = 0.7, s1 = 0.9, r = 0.2, s2 = 0.6, v0 = 0.05, v1 = 0.1, k = 0.3, p = 1.4),
      data = d, outputTimes = outputTimes, ...
    )
  })
}

# Every value the passes return at the model's point, from one handle.
vm_pass_values <- function(handle, par) {
  list(
    fun = vm_call("quorlet__fun", handle, par),
    grad = vm_call("quorlet__grad", handle, par),
    pgrad = vm_call("quorlet__parallelgrad", handle, par),
    hess = vm_call("quorlet__hess", handle, par),
    partial = vm_call("quorlet__partial", handle, par),
    hist = vm_call("quorlet__hist", handle, par)
  )
}

# Evaluates expr with the thread count of RcppParallel set to k, restoring the setting after.
vm_threads <- function(k, expr) {
  old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
          else Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old))
  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = k)
  force(expr)
}

# A bivariate panel of nSeries series of m irregular instants each: long passes for the
# interrupt tests and benchmarks.
vm_big_panel <- function(nSeries, m, ...) {
  vm_with_seed(11, {
    d <- data.frame(series = rep(seq_len(nSeries) - 1L, each = m),
                    variable = sample(0:1, nSeries * m, TRUE),
                    time = as.vector(apply(matrix(runif(nSeries * m, 0, 10), m), 2, sort)),
                    value = rnorm(nSeries * m), w = 0.3)
    vm_model(n = 2, nSeries = nSeries, drift = matrix(c("a11", "a21", "a12", "a22"), 2),
             diffusion = c("s1", "r", "s2"), theta = c("m1", "m2"),
             par = c(m1 = 0, m2 = 0, a11 = 1, a21 = -0.2, a12 = 0.3, a22 = 0.7, s1 = 0.9,
                     r = 0.2, s2 = 0.6), data = d, ...)
  })
}

# A simulated bivariate panel for the front end: n_series series of 4 to 4 + spread
# observations, a quarter of them interval averages, additive measurement error.
vm_front_panel <- function(n_series = 40, spread = 8, seed = 4) {
  model <- ou_model(2, series = n_series, groups = character(0), error = "add")
  par <- stats::setNames(c(0.8, -0.2, 0.3, 0.6, 1, 0.4, 0.7, 1, 2, 0.4, 0.3),
                         model$structure$par_names)
  req <- vm_with_seed(seed, do.call(rbind, lapply(seq_len(n_series), function(s) {
    m <- 4 + (s * 5) %% (spread + 1)
    t0 <- sort(runif(m, 0, 12))
    len <- ifelse(runif(m) < 0.25, runif(m, 0.3, 1.5), 0)
    data.frame(series = s, component = sample(c("x1", "x2"), m, TRUE), start = t0,
               end = t0 + len)
  })))
  list(model = model, par = par, data = ou_simulate(model, par, req, seed = seed))
}
