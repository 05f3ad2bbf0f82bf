#' Wald confidence intervals for the parameters of a fit
#'
#' @param object an [ou_fit()].
#' @param parm parameter names or indices (all by default).
#' @param level confidence level.
#' @param ... unused.
#' @return A matrix with one row per parameter and the lower and upper limits.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' confint(ou_fit(ou_model(1), lake))
#' @importFrom stats confint
#' @export
confint.ou_fit <- function(object, parm, level = 0.95, ...) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1) {
    vm_stop("level must be a number between 0 and 1")
  }
  est <- object$par
  if (missing(parm)) parm <- names(est)
  if (is.numeric(parm)) parm <- names(est)[parm]
  bad <- setdiff(parm, names(est))
  if (length(bad) || anyNA(parm)) {
    vm_stop("unknown parameter ", vm_list(vm_quote(bad)), "; the parameters are ",
            vm_list(names(est), 12))
  }
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  q <- stats::qnorm(1 - a)
  out <- cbind(est[parm] - q * object$se[parm], est[parm] + q * object$se[parm])
  dimnames(out) <- list(parm, pct)
  out
}
