# Panels of many series: one objective and one gradient on 10,000 bivariate series of 20
# irregular observations (a quarter of them interval averages) with 1, 2 and 4 threads, and
# whole fits serially, with threads and on a 2-worker local PSOCK cluster. Ratios are measured
# in this process; the machine's load shows in them.
source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start()
n_series <- as.integer(Sys.getenv("VELMORA_BENCH_SERIES", "10000"))
reps <- 3

# The series are independent, so they are simulated in small chunks (the simulator's grid is
# shared by the series of a call). The pass timings do not depend on the values, so the large
# panel takes plain normal values around the means (simulate = FALSE) instead.
panel <- function(n_series, m, seed = 1, chunk = 10, simulate = TRUE) {
  model <- ou_model(2, series = n_series, groups = character(0), error = "add")
  par <- stats::setNames(c(0.8, -0.2, 0.3, 0.6, 1, 0.4, 0.7, 1, 2, 0.4, 0.3),
                         model$structure$par_names)
  set.seed(seed)
  parts <- lapply(seq(1, n_series, by = chunk), function(first) {
    k <- min(chunk, n_series - first + 1)
    t0 <- as.vector(apply(matrix(runif(k * m, 0, 20), m), 2, sort))
    req <- data.frame(series = rep(seq_len(k), each = m),
                      component = sample(c("x1", "x2"), k * m, TRUE), start = t0, end = t0)
    avg <- sample(nrow(req), nrow(req) %/% 4)
    req$end[avg] <- req$start[avg] + runif(length(avg), 0.2, 1)
    if (!simulate) return(transform(req, series = series + first - 1L,
                                    value = rnorm(k * m, ifelse(component == "x1", 1, 2))))
    sim <- ou_simulate(ou_model(2, series = k, groups = character(0), error = "add"), par, req)
    sim$series <- as.integer(as.character(sim$series)) + first - 1L
    sim
  })
  list(model = model, par = par, data = do.call(rbind, parts))
}

threads <- function(k) RcppParallel::setThreadOptions(numThreads = k)
best <- function(run) best_of(run, reps)

p <- panel(n_series, 20, chunk = n_series, simulate = FALSE)
prep <- velmora:::vm_prepare(p$model, p$data, NULL, "days")
handle <- velmora:::vm_new_handle(velmora:::vm_native_args(prep, level = -1, grain_size = 0L))
x <- unname(p$par)
call <- function(name) function() .Call(name, handle, x, PACKAGE = "velmora")

cores <- parallel::detectCores()
cat(sprintf("%d series, %d observations, %d cores, load average %s\n", n_series, nrow(p$data),
            cores, tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1],
                            error = function(e) "unknown")))
one <- NULL
rows <- list()
for (k in c(1, 2, 4)) {
  threads(k)
  f <- best(call("quorlet__fun"))
  g <- best(call("quorlet__grad"))
  if (k == 1) one <- c(f[1], g[1])
  rows[[length(rows) + 1]] <- data.frame(
    pass = c("objective", "gradient"), threads = k, seconds = round(c(f[1], g[1]), 3),
    cpu_seconds = round(c(f[2], g[2]), 3), speedup = round(one / c(f[1], g[1]), 2),
    goal = c(1, 1) * switch(as.character(k), "1" = 1, "2" = 1.8, "4" = 3.2))
}
print(do.call(rbind, rows), row.names = FALSE)

# Whole fits from the same start, each to the same number of evaluations (with the Hessian).
fit_p <- panel(as.integer(Sys.getenv("VELMORA_BENCH_FIT_SERIES", "2000")), 5, seed = 2)
ctl <- list(maxeval = 60)
fit_time <- function(...) {
  t <- system.time(fit <- suppressWarnings(ou_fit(fit_p$model, fit_p$data, init = fit_p$par,
                                                  columns = c(series = "series"),
                                                  control = ctl, ...)))[["elapsed"]]
  list(t = t, fit = fit)
}
threads(1)
serial <- fit_time()
threads(2)
two <- fit_time()
cl <- parallel::makePSOCKcluster(2)
remote <- fit_time(cluster = cl, threads = 1)
parallel::stopCluster(cl)
threads("auto")
rel <- function(a) signif(max(abs(a$fit$par - serial$fit$par) / pmax(abs(serial$fit$par), 1e-8)), 2)
fits <- data.frame(
  fit = c("serial", "2 threads", "2-worker PSOCK cluster"),
  seconds = round(c(serial$t, two$t, remote$t), 2),
  vs_2_threads = round(c(serial$t, two$t, remote$t) / two$t, 2),
  # native passes of every kind (objectives, fused objective-and-gradient passes, Hessians)
  passes = c(sum(serial$fit$counts), sum(two$fit$counts), sum(remote$fit$counts)),
  rel_diff_estimate = c(0, rel(two), rel(remote)),
  converged = c(serial$fit$convergence$converged, two$fit$convergence$converged,
                remote$fit$convergence$converged))
cat(sprintf("\nwhole fits: %d series, %d observations (goal: cluster within 1.3 x 2 threads)\n",
            length(unique(fit_p$data$series)), nrow(fit_p$data)))
print(fits, row.names = FALSE)

# The goals of the pool, before and after in one process (bench/support/before-after.R).
source(file.path("bench", "support", "before-after.R"))
before_after("panel of 2,000 series x 20 points (n = 2), threads", function(lib, root) {
  set.seed(3)
  ns <- 2000
  m <- 20
  panel <- bench_full_model(2, as.vector(apply(matrix(runif(ns * m, 0, 20), m), 2, sort)),
                            nSeries = ns)
  one <- bench_full_model(2, cumsum(rexp(ns * m, 2)))
  out <- numeric(0)
  for (k in c(1, 4, 8)) {
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = k)
    out[[paste0("fun", k)]] <- bench_seconds(bench_call(panel, "quorlet__fun"))
    out[[paste0("grad", k)]] <- bench_seconds(bench_call(panel, "quorlet__grad"))
  }
  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = 1)
  out[["one_fun"]] <- bench_seconds(bench_call(one, "quorlet__fun"))
  out
}, list(
  list(label = "objective speedup, 4 threads", op = ">=", target = 3.2,
       value = function(f, b) f[["fun1"]] / f[["fun4"]]),
  list(label = "objective speedup, 8 threads", op = ">=", target = 5.5,
       value = function(f, b) f[["fun1"]] / f[["fun8"]]),
  list(label = "gradient speedup, 4 threads", op = ">=", target = 3.2,
       value = function(f, b) f[["grad1"]] / f[["grad4"]]),
  list(label = "gradient speedup, 8 threads", op = ">=", target = 5.5,
       value = function(f, b) f[["grad1"]] / f[["grad8"]]),
  list(label = "panel / one series of 40,000 points, per observation", op = "<=", target = 2,
       value = function(f, b) f[["fun1"]] / f[["one_fun"]])
))
cat(sprintf("(%d cores; the speedups need free cores)\n", parallel::detectCores()))
