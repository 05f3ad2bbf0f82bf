#' Log-likelihood of a fit
#'
#' The maximised log-likelihood, with the number of free parameters as `df` and
#' the number of observations as `nobs`, so that [AIC()] and [BIC()] work; or,
#' given `par`, the log-likelihood of the fitted model and data at other values
#' of the parameters.
#'
#' @param object an [ou_fit()].
#' @param par `NULL` for the maximum, or parameter values on the scale of the
#'   data: a full unnamed vector in the order of [coef()], or a named vector of
#'   some or all of the free parameters (the others stay at the estimate).
#' @param gradient with `par`, attach the gradient of the log-likelihood with
#'   respect to the parameters as the attribute `"gradient"`.
#' @param ... unused.
#' @return An object of class `logLik`; minus infinity where the model rejects
#'   `par` (a drift without mean reversion, for instance). Names given twice,
#'   names that are not free parameters and values outside the parameter space
#'   (a negative variance term) are errors that name them.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake)
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
#' # a profile of the decay rate by hand
#' logLik(fit, par = c("drift[x1,x1]" = 0.5), gradient = TRUE)
#' @importFrom stats logLik
#' @export
logLik.ou_fit <- function(object, par = NULL, gradient = FALSE, ...) {
  out <- function(v) structure(v, df = object$df, nobs = object$nobs, class = "logLik")
  if (is.null(par)) return(out(object$loglik))
  if (!isTRUE(gradient) && !isFALSE(gradient)) vm_stop("gradient must be TRUE or FALSE")
  p <- vm_par_at(object, par)
  h <- vm_handle(object)
  if (!gradient) return(out(-vm_backend_call(h, "quorlet__fun", unname(p))))
  r <- vm_backend_call(h, "velmora__fungrad", unname(p))
  g <- if (is.finite(r$objective)) -as.vector(r$gradient) else rep(NA_real_, length(p))
  structure(out(-r$objective), gradient = stats::setNames(g, names(p)))
}

# A full parameter vector from `par`: unnamed and complete, or named and filled from the estimate.
# Names must be free parameters, once each, and values inside the parameter space: a variance
# term or the diagonal of a factor below 0 is no model (the filter would read it as another).
vm_par_at <- function(fit, par) {
  est <- fit$par
  if (!is.numeric(par) || anyNA(par) || any(!is.finite(par))) {
    vm_stop("par must be a vector of finite numbers")
  }
  if (is.null(names(par)) || any(names(par) == "")) {
    est <- vm_match_par(unname(par), names(est), "par")
  } else {
    twice <- unique(names(par)[duplicated(names(par))])
    if (length(twice)) {
      vm_stop("par names ", vm_list(vm_quote(twice)), " more than once; give each parameter ",
              "one value")
    }
    bad <- setdiff(names(par), names(est))
    if (length(bad)) {
      vm_stop("par names ", vm_list(vm_quote(bad)), " that are not free parameters; they are ",
              vm_list(names(est), 12))
    }
    est[names(par)] <- par
  }
  st <- fit$model$structure
  member <- st$elements$member[match(seq_len(st$n_par), st$elements$param)]
  out <- est < st$lower & member != "drift"
  if (any(out)) {
    vm_stop("par gives ", vm_list(vm_quote(names(est)[out])), " values below ",
            if (sum(out) > 1) "their" else "its", " lower limit (",
            vm_list(format(st$lower[out])), "), outside the parameter space")
  }
  est
}
