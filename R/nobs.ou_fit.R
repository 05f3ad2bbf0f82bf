#' Number of observations of a fit
#'
#' @param object an [ou_fit()].
#' @param ... unused.
#' @return The number of observations used (rows with missing values excluded).
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' nobs(ou_fit(ou_model(1), lake))
#' @importFrom stats nobs
#' @export
nobs.ou_fit <- function(object, ...) object$nobs
