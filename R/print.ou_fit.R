#' Print a fit
#'
#' @param x an [ou_fit()].
#' @param digits significant digits.
#' @param ... unused.
#' @return `x`, invisibly.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' print(ou_fit(ou_model(1), lake))
#' @export
print.ou_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  st <- x$model$structure
  cat("Ornstein-Uhlenbeck state-space fit: ", st$d, " component",
      if (st$d > 1) "s", ", ", length(st$series), " series, ", x$nobs, " observations\n",
      sep = "")
  if (!is.null(x$by)) {
    n <- table(factor(x$by$series_level, x$by$levels))
    cat("Parameters by ", vm_quote(x$by$column), ": ", vm_list(x$by$members, 20), " (levels ",
        vm_list(paste0(names(n), " with ", n, " series")), ")\n", sep = "")
  }
  cat("\nEstimates:\n")
  print(x$par, digits = digits)
  cat("\nlog-likelihood ", format(x$loglik, digits = digits + 3), " (", x$df, " parameters); ",
      "AIC ", format(stats::AIC(x), digits = digits + 3), "\n", sep = "")
  vm_print_trust(x)
  invisible(x)
}

# What a reader must know before reading estimates: failed checks, missing standard errors.
vm_print_trust <- function(x) {
  if (!is.null(x$checks) && !isTRUE(x$checks$passed)) {
    cat("Warning: the fit failed its convergence checks (",
        if (is.null(x$attempts)) 1 else nrow(x$attempts), " attempts); the estimate may not ",
        "be the maximum: see fit$attempts\n", sep = "")
  } else if (!x$convergence$converged) {
    cat("The optimiser did not converge: ", x$convergence$message, "\n", sep = "")
  }
  if (isFALSE(x$hessian_pd)) {
    cat("The Hessian is not positive definite",
        if (length(x$null_direction)) paste0(" (singular in the direction of ",
                                             vm_list(names(x$null_direction)), ")"),
        ": no standard errors.\n", sep = "")
  }
  lines <- if (length(x$checks$on_bound)) vm_bound_lines(x) else if (length(x$at_bound)) {
    paste0("At a bound (no standard error): ", vm_list(x$at_bound))
  }
  cat(paste0(lines, "\n"), sep = "")
  if (length(x$known_start)) {
    cat("Known from exact first observations (not estimated): ",
        vm_list(paste0(names(x$known_start), " = ", format(x$known_start))), "\n", sep = "")
  }
  invisible()
}
