# One-step innovations of a fit at its estimate, per row of the prepared observations
# (fit$obs), and their spread back over the rows of the user's data.

vm_innovations <- function(fit) {
  if (!is.null(fit$by)) return(vm_by_obs(fit, fit$obs, function(f, o) vm_innovations(f)))
  r <- vm_call("velmora__innovations", vm_handle(fit), unname(fit$par))
  if (!is.finite(r$logLik)) {
    vm_stop("the filter cannot be run at the estimate (the log-likelihood is not finite), so ",
            "there are no innovations")
  }
  data.frame(v = r$v, S = r$S, predicted = r$predicted, degenerate = r$degenerate)
}

# The rows of the data the fit was given: prepared rows in place, dropped rows NA (as
# na.exclude would leave them).
vm_data_rows <- function(fit, x) {
  n <- vm_n_rows(fit)
  out <- rep(NA_real_, n)
  out[fit$obs$row] <- x
  out
}

# Rows of the data given to the fit: those used, dropped for missing values, and merged repeats.
vm_n_rows <- function(fit) fit$n_rows %||% (nrow(fit$obs) + (fit$dropped %||% 0))
