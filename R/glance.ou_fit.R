#' @rdname tidy.ou_fit
#' @return `glance`: a one-row data frame with `logLik`, `AIC`, `BIC`, `nobs`,
#'   `df` (free parameters), `n_series` and `converged` (whether the fit passed its
#'   convergence checks).
#' @importFrom generics glance
#' @export
glance.ou_fit <- function(x, ...) {
  data.frame(logLik = x$loglik, AIC = stats::AIC(x), BIC = stats::BIC(x), nobs = x$nobs,
             df = x$df, n_series = length(x$model$structure$series),
             converged = isTRUE(x$checks$passed))
}
