# Before and after in one process. before_after(measure, goals) runs measure(lib, root) in fresh
# child R processes, rounds alternating between the baseline library (VELMORA_BASELINE_LIB, an
# installation of the code before a change) and the library under test (VELMORA_LIB), takes the
# median of each named figure and prints one row per goal with both values and whether the
# library under test meets it. Without a baseline only the values after are shown.
# A measure function runs in a child that has loaded the library with the models and timers
# below (bench_load).

before_after <- function(title, measure, goals, rounds = 3) {
  libs <- c(before = Sys.getenv("VELMORA_BASELINE_LIB"), after = Sys.getenv("VELMORA_LIB"))
  if (!nzchar(libs[["before"]]) || !dir.exists(file.path(libs[["before"]], "velmora")))
    libs <- libs["after"]
  runs <- list()
  for (r in seq_len(rounds)) for (w in names(libs))
    runs[[w]] <- rbind(runs[[w]], callr::r(function(measure, lib, root) {
      source(file.path(root, "bench", "support", "before-after.R"))
      bench_load(lib, root)
      measure(lib, root)
    }, list(measure = measure, lib = libs[[w]], root = getwd())))
  med <- lapply(runs, function(x) apply(x, 2, stats::median))
  base <- if (is.null(med$before)) NULL else med$before
  value <- function(g, fig) if (is.null(fig)) NA_real_ else g$value(fig, base)
  rows <- lapply(goals, function(g) {
    after <- value(g, med$after)
    data.frame(goal = g$label, before = signif(value(g, base), 3), after = signif(after, 3),
               target = paste(g$op, g$target),
               met = if (isTRUE(match.fun(g$op)(after, g$target))) "met" else "not met",
               check.names = FALSE)
  })
  cat(sprintf("\n%s (medians of %d rounds per library, load average %s)\n", title, rounds,
              tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1],
                       error = function(e) "unknown")))
  print(do.call(rbind, rows), row.names = FALSE)
  cat("figures (seconds):\n")
  print(signif(do.call(rbind, med), 3))
  invisible(med)
}

# --- in the child -------------------------------------------------------------------------

bench_load <- function(lib, root) {
  source(file.path(root, "bench", "helpers", "setup.R"))
  bench_start(lib, models = TRUE, root = root)
}

# n states with every drift and diffusion entry free (and the means), observed at `times`
# (one component each); start: that many free start entries.
bench_full_model <- function(n, times, nSeries = 1, start = 0) {
  drift <- matrix(sprintf("a%d_%d", row(diag(n)), col(diag(n))), n)
  diffusion <- unlist(lapply(seq_len(n), function(r) sprintf("l%d_%d", r, seq_len(r))))
  par <- c(setNames(rep(0.1, n), paste0("m", seq_len(n))),
           setNames(ifelse(row(diag(n)) == col(diag(n)), 1.2, 0.15 * sin(seq_len(n * n))),
                    drift),
           setNames(ifelse(sub("l(\\d+)_(\\d+)", "\\1", diffusion) ==
                             sub("l(\\d+)_(\\d+)", "\\2", diffusion), 0.8, 0.1), diffusion))
  st <- NULL
  if (start > 0) {
    st <- c(as.list(paste0("x", seq_len(start))), as.list(rep(0.1, n - start)))
    par <- c(par, setNames(rep(0.2, start), paste0("x", seq_len(start))))
  }
  series <- rep_len(seq_len(nSeries) - 1L, length(times))
  data <- data.frame(series = sort(series), variable = sample(0:(n - 1), length(times), TRUE),
                     time = times, value = rnorm(length(times)), group = -1, w = 0.1)
  vm_model(n = n, nSeries = nSeries, drift = drift, diffusion = as.list(diffusion),
           theta = paste0("m", seq_len(n)), start = st, par = par, data = data,
           level = -1, grainSize = 0L)
}

# n = 1 at unit steps, an AR(1) with phi = exp(-a) plus noise of variance w, as the model and as
# stats::KalmanLike's equivalent (the state-space list `kalman` for the series y).
bench_ar1 <- function(N, a = 0.7, s = 1.1, w = 0.3) {
  phi <- exp(-a)
  q <- s^2 * (1 - phi^2) / (2 * a)
  y <- as.numeric(stats::filter(rnorm(N, sd = sqrt(q)), phi, method = "recursive")) +
    rnorm(N, sd = sqrt(w))
  list(y = y,
       model = vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu",
                        par = c(a = a, s = s, mu = 0),
                        data = data.frame(series = 0, variable = 0, time = seq_len(N), value = y,
                                          group = -1, w = w), level = -1),
       kalman = list(T = matrix(phi), Z = 1, h = w, V = matrix(q), a = 0,
                     P = matrix(q / (1 - phi^2)), Pn = matrix(q / (1 - phi^2))))
}

# One entry point at the model's values, as a function of nothing.
bench_call <- function(model, name) {
  h <- new_handle(model)
  p <- vm_par(h, model$par)
  function() vm_call(name, h, p)
}
