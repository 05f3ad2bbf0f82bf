#' Estimated parameters of a fit
#'
#' @param object an [ou_fit()].
#' @param ... unused.
#' @return The named vector of the estimated free parameters.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' coef(ou_fit(ou_model(1), lake))
#' @importFrom stats coef
#' @export
coef.ou_fit <- function(object, ...) object$par
