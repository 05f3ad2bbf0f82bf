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
  cat("\nEstimates:\n")
  print(x$par, digits = digits)
  cat("\nlog-likelihood ", format(x$loglik, digits = digits + 3), " (", x$df, " parameters); ",
      "AIC ", format(stats::AIC(x), digits = digits + 3), "\n", sep = "")
  if (!x$convergence$converged) {
    cat("The optimiser did not converge: ", x$convergence$message, "\n", sep = "")
  }
  invisible(x)
}
