#' Summarise a fit
#'
#' Estimates with standard errors, z values and two-sided p values, the
#' log-likelihood, AIC and BIC, the state matrices at the estimate and the state
#' of the optimiser.
#'
#' @param object an [ou_fit()].
#' @param ... unused.
#' @return An object of class `summary.ou_fit` with elements `coefficients` (a
#'   matrix with columns `Estimate`, `Std. Error`, `z value`, `Pr(>|z|)`),
#'   `loglik`, `aic`, `bic`, `nobs`, `df`, `convergence`, `counts`, `drift`,
#'   `diffusion`, `theta` and `at_bound` (parameters at a bound, whose standard
#'   errors are not given), `checks` (the convergence checks of the fit),
#'   `failed_checks` (the checks it fails, in words) and `attempts`.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' summary(ou_fit(ou_model(1), lake))
#' @export
summary.ou_fit <- function(object, ...) {
  est <- object$par
  se <- object$se
  z <- est / se
  p <- 2 * stats::pnorm(-abs(z))
  coefs <- cbind(Estimate = est, `Std. Error` = se, `z value` = z, `Pr(>|z|)` = p)
  rownames(coefs) <- names(est)
  nat <- ou_matrices(object)
  # by groups: the matrices of each level
  if (!is.null(object$by)) {
    nat <- list(drift = lapply(nat, `[[`, "drift"), diffusion = lapply(nat, `[[`, "diffusion"),
                theta = lapply(nat, `[[`, "theta"))
  }
  at_bound <- object$at_bound
  if (is.null(at_bound)) {
    tol <- 1e-8 * pmax(1, abs(est))
    at_bound <- names(est)[abs(est - object$lower) <= tol | abs(est - object$upper) <= tol]
  }
  out <- list(call = object$call, coefficients = coefs, loglik = object$loglik,
              aic = stats::AIC(object), bic = stats::BIC(object), nobs = object$nobs,
              df = object$df, convergence = object$convergence, counts = object$counts,
              drift = nat$drift, diffusion = nat$diffusion, theta = nat$theta,
              at_bound = at_bound, hessian_pd = object$hessian_pd,
              checks = object$checks, attempts = object$attempts,
              failed_checks = if (!is.null(object$checks)) vm_failed_checks(object),
              null_direction = object$null_direction, known_start = object$known_start,
              dropped = object$dropped, n_events = object$n_events %||% 0L, n_series = length(object$model$structure$series))
  class(out) <- "summary.ou_fit"
  out
}
