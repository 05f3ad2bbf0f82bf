#' Covariance matrix of the estimate
#'
#' The inverse of the Hessian of minus the log-likelihood at the estimate; `NA`
#' when that Hessian is not positive definite (a warning said so at fitting).
#'
#' @param object an [ou_fit()].
#' @param ... unused.
#' @return A square matrix named by the free parameters.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' vcov(ou_fit(ou_model(1), lake))
#' @importFrom stats vcov
#' @export
vcov.ou_fit <- function(object, ...) object$vcov
