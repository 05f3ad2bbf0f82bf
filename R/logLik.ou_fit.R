#' Log-likelihood of a fit
#'
#' The maximised log-likelihood, with the number of free parameters as `df` and
#' the number of observations as `nobs`, so that [AIC()] and [BIC()] work.
#'
#' @param object an [ou_fit()].
#' @param ... unused.
#' @return An object of class `logLik`.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake)
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
#' @importFrom stats logLik
#' @export
logLik.ou_fit <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}
