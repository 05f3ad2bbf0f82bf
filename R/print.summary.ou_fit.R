#' Print the summary of a fit
#'
#' @param x a `summary.ou_fit` from [summary.ou_fit()].
#' @param digits significant digits.
#' @param ... passed to [stats::printCoefmat()].
#' @return `x`, invisibly.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' print(summary(ou_fit(ou_model(1), lake)))
#' @export
print.summary.ou_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Ornstein-Uhlenbeck state-space fit\n")
  cat(x$nobs, " observations", if (isTRUE(x$n_events > 0)) paste0(" and ", x$n_events,
      " input events"), " in ", x$n_series, " series",
      if (x$dropped) paste0(" (", x$dropped, " rows with missing values dropped)"), "\n\n",
      sep = "")
  trusted <- is.null(x$checks) || isTRUE(x$checks$passed)
  if (!trusted) {
    cat("Warning: the fit failed its convergence checks; significance is not shown\n\n")
  }
  stats::printCoefmat(x$coefficients, digits = digits,
                      signif.stars = trusted && getOption("show.signif.stars"), ...)
  cat("\nlog-likelihood ", format(x$loglik, digits = digits + 3), " on ", x$df,
      " parameters; AIC ", format(x$aic, digits = digits + 3), ", BIC ",
      format(x$bic, digits = digits + 3), "\n", sep = "")
  vm_print_optimiser(x)
  vm_print_trust(x)
  cat("\nDrift A at the estimate:\n")
  vm_print_levels(x$drift, digits)
  cat("\nDiffusion Sigma at the estimate:\n")
  vm_print_levels(x$diffusion, digits)
  invisible(x)
}

# A matrix, or (parameters by group) one matrix per level under its name.
vm_print_levels <- function(m, digits) {
  if (!is.list(m)) return(print(m, digits = digits))
  for (l in names(m)) {
    cat(l, ":\n", sep = "")
    print(m[[l]], digits = digits)
  }
}

# The winning attempt: its algorithm and start, its own status, and the verdict of the checks.
vm_print_optimiser <- function(x) {
  conv <- x$convergence
  n_att <- if (is.null(x$attempts)) 1L else max(1L, nrow(x$attempts))
  verdict <- if (is.null(x$checks) || isTRUE(x$checks$passed)) "checks passed" else
    paste0("failed check", if (length(x$failed_checks) > 1) "s", ": ",
           paste(x$failed_checks %||% "see fit$checks", collapse = "; "))
  cat("Optimiser: ", conv$algorithm, if (!is.null(conv$attempt))
    paste0(", attempt ", conv$attempt, " of ", n_att, " (start: ", conv$start, ")"),
    ", status ", conv$status, " (", conv$message, "), ", conv$iterations, " iterations; ",
    x$counts[["objective"]], " objective and ", x$counts[["gradient"]],
    " gradient evaluations in all; ", verdict, "\n", sep = "")
}
