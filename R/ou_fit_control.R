# The settings of a fit: its control list, its output times and the limits it keeps to.

# Each start is a whole optimisation; more than this is a slip, not a search.
vm_max_starts <- 1000

# The peak memory of a large fit is its data plus the garbage of the steps over all observations
# (preparation, scaling, starting values): collected before the next one allocates beside it.
vm_collect <- function(prep) if (length(prep$value) >= 1e5) invisible(gc(FALSE))

vm_fit_control <- function(control) {
  if (!is.list(control)) vm_stop("control must be a list")
  known <- c("maxeval", "xtol_rel", "ftol_rel", "parallel", "grain_size", "deriv_step",
             "worker_timeout")
  bad <- setdiff(names(control), known)
  if (length(bad)) {
    vm_stop("unknown control setting ", vm_list(vm_quote(bad)), "; the settings are ",
            vm_list(known))
  }
  out <- list(maxeval = 2000, xtol_rel = 1e-10, ftol_rel = 1e-12, grain_size = NULL,
              deriv_step = 0)
  if ("parallel" %in% names(control)) {
    vm_warn("control$parallel is deprecated and has no effect: every pass splits the series ",
            "over the threads (see threads and control$grain_size)")
    control$parallel <- NULL
  }
  out[names(control)] <- control
  if (!vm_is_count(out$maxeval, 1)) vm_stop("control$maxeval must be a positive whole number")
  for (tol in c("xtol_rel", "ftol_rel")) {
    x <- out[[tol]]
    if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x < 0 || x >= 1) {
      vm_stop("control$", tol, " must be one number from 0 to below 1 (a relative tolerance)")
    }
  }
  if (!is.null(out$grain_size) && !vm_is_count(out$grain_size, 1)) {
    vm_stop("control$grain_size must be a positive whole number")
  }
  wt <- out$worker_timeout
  if (!is.null(wt) && (!is.numeric(wt) || length(wt) != 1 || !is.finite(wt) || wt <= 0)) {
    vm_stop("control$worker_timeout must be one positive number of seconds (the longest wait ",
            "for a cluster worker's reply)")
  }
  # Richardson extrapolation needs a step well above round-off and well below the scale on
  # which the likelihood bends; parameters are of order 1 on the internal scale of the fit.
  step <- out$deriv_step
  if (!is.numeric(step) || length(step) != 1 || !is.finite(step) ||
      !(step == 0 || (step >= 1e-8 && step <= 1e-1))) {
    vm_stop("control$deriv_step must be 0 (analytic derivatives) or a step from 1e-8 to 0.1 ",
            "of the parameter scale, where Richardson-extrapolated differences are accurate ",
            "(the fit's parameters are of order 1 on its internal scale)")
  }
  out
}

vm_output_times <- function(times, info, what = "output_times") {
  if (is.null(times) || length(times) == 0) return(numeric(0))
  t <- vm_to_model_time(times, info, what)
  if (anyNA(t) || any(!is.finite(t))) vm_stop(what, " must be finite times without NA")
  sort(unique(t))
}
