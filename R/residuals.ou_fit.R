#' Residuals of a fit: one-step innovations
#'
#' The innovation of each observation is its value minus its one-step prediction
#' from the observations of its series that the filter meets before it (those at
#' earlier times), as the likelihood is computed. Standardized innovations
#' \eqn{v / \sqrt{S}}{v / sqrt(S)}, with \eqn{S} the variance of the prediction (state and
#' measurement noise), are independent standard normal when the model is right,
#' which is what [diagnose()] checks.
#'
#' @param object an [ou_fit()].
#' @param type `"standardized"` (\eqn{v / \sqrt{S}}{v / sqrt(S)}) or `"raw"` (\eqn{v}).
#' @param ... unused.
#' @return A numeric vector with one element per row of the data given to
#'   [ou_fit()], `NA` for rows dropped for missing values (as with
#'   `na.action = na.exclude`) and, for the standardized type, for observations
#'   with no prediction variance (a noise-free observation of a known state).
#' @seealso [fitted.ou_fit()], [diagnose()].
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake)
#' r <- residuals(fit)
#' Box.test(r, lag = 10, type = "Ljung-Box", fitdf = 2)
#' @importFrom stats residuals
#' @export
residuals.ou_fit <- function(object, type = c("standardized", "raw"), ...) {
  type <- match.arg(type)
  inn <- vm_innovations(object)
  x <- switch(type,
              standardized = ifelse(inn$degenerate, NA_real_, inn$v / sqrt(inn$S)),
              raw = inn$v)
  vm_data_rows(object, x)
}
