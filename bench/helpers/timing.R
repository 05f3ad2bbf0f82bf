# Timing helpers of the benchmarks: figures are medians of several timed loops of calls, measured
# in one process.

# Median seconds of one call of f over `runs` timed loops of `reps` calls each.
seconds_per_call <- function(f, reps, runs = 5) {
  f()
  times <- vapply(seq_len(runs), function(i) {
    t0 <- proc.time()[["elapsed"]]
    for (k in seq_len(reps)) f()
    proc.time()[["elapsed"]] - t0
  }, 0.0)
  stats::median(times) / reps
}

# Enough calls for about a quarter of a second per timed loop.
reps_for <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  f()
  one <- max(proc.time()[["elapsed"]] - t0, 1e-5)
  max(1L, as.integer(0.25 / one))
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
