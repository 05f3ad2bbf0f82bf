#' Fitted values of a fit
#'
#' `"one-step"` gives each observation's prediction from the observations of its
#' series at earlier times (its value minus its innovation, see
#' [residuals.ou_fit()]); `"smoothed"` gives the mean of the observation's signal
#' (state, or state average over its interval, plus offset and covariate effects,
#' without measurement noise) given all observations.
#'
#' @param object an [ou_fit()].
#' @param type `"one-step"` or `"smoothed"`.
#' @param ... unused.
#' @return A numeric vector with one element per row of the data given to
#'   [ou_fit()], `NA` for rows dropped for missing values.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake)
#' head(cbind(lake, one_step = fitted(fit), smoothed = fitted(fit, type = "smoothed")))
#' @importFrom stats fitted
#' @export
fitted.ou_fit <- function(object, type = c("one-step", "smoothed"), ...) {
  type <- match.arg(type)
  x <- switch(type,
              `one-step` = vm_innovations(object)$predicted,
              smoothed = vm_obs_predictive(object, object$obs)$signal)
  vm_data_rows(object, x)
}
