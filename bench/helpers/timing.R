# Timing helpers of the benchmarks: figures are medians (or bests) of several timed loops of
# calls, measured in one process.

# Wall seconds per call over one loop of k calls of f. Sys.time() resolves microseconds, where
# proc.time() rounds to milliseconds and would time a fast single call as zero.
loop_seconds <- function(f, k) {
  t0 <- Sys.time()
  for (i in seq_len(k)) f()
  as.numeric(difftime(Sys.time(), t0, units = "secs")) / k
}

# Median seconds of one call of f over `runs` timed loops of `reps` calls each.
seconds_per_call <- function(f, reps, runs = 5) {
  f()
  stats::median(vapply(seq_len(runs), function(i) loop_seconds(f, reps), 0.0))
}

# Enough calls for about `loop` seconds per timed loop; `fastest` bounds the count where one call
# takes less than the clock resolves.
reps_for <- function(f, loop = 0.25, fastest = 1e-5) {
  max(1L, as.integer(loop / max(loop_seconds(f, 1), fastest)))
}

us_per_obs <- function(f, nObs) {
  1e6 * seconds_per_call(f, reps_for(f)) / nObs
}

# One row of a cost table: microseconds per observation of the objective and of the gradient
# (reverse mode) on a model handle at par.
cost_row <- function(label, handle, par, nObs) {
  cost <- function(entry) signif(us_per_obs(function() vm_call(entry, handle, par), nObs), 3)
  data.frame(model = label, objective_us_per_obs = cost("quorlet__fun"),
             gradient_us_per_obs = cost("quorlet__grad"))
}

# The rows of two models side by side and the ratio of the first to the second.
print_cost_ratio <- function(rows, what) {
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  print(out, row.names = FALSE)
  cat(sprintf("%s: objective %.2f, gradient %.2f\n", what,
              out$objective_us_per_obs[1] / out$objective_us_per_obs[2],
              out$gradient_us_per_obs[1] / out$gradient_us_per_obs[2]))
}

# Median seconds of one call of f, in batches of at least 20 ms.
bench_seconds <- function(f, batches = 5) {
  f()
  seconds_per_call(f, reps_for(f, 0.02, 1e-6), batches)
}

# Best of n runs of run(): c(elapsed, processor) seconds of the run with the least elapsed time
# (processor time that stays flat while elapsed time falls short of its goal means threads
# waited for cores, not for each other).
best_of <- function(run, n = 3) {
  times <- vapply(seq_len(n), function(i) {
    t <- system.time(run())
    c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]])
  }, numeric(2))
  times[, which.min(times[1, ])]
}
