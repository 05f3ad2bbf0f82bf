#' The observations of a fit as a data frame
#'
#' One row per observation the fit used, in the order of the data, with its
#' one-step prediction and innovation.
#'
#' @param x an [ou_fit()].
#' @param row.names,optional unused (for the generic).
#' @param ... unused.
#' @return A data frame with columns `row` (row of the data given to
#'   [ou_fit()]), `series`, `component`, `time` (`NA` for interval averages),
#'   `start`, `end` (times of the kind of the data), `value`, `group`,
#'   `variance`, the covariates, `fitted` (one-step prediction), `resid`
#'   (innovation) and `std_resid` (standardized innovation).
#' @seealso [residuals.ou_fit()], [augment.ou_fit()].
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' head(as.data.frame(ou_fit(ou_model(1), lake)))
#' @export
as.data.frame.ou_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  obs <- x$obs
  inn <- vm_innovations(x)
  to_time <- function(t) vm_from_model_time(t, x$time_info)
  out <- data.frame(row = obs$row, series = obs$series, component = obs$component,
                    time = to_time(ifelse(obs$start == obs$end, obs$end, NA_real_)),
                    start = to_time(obs$start), end = to_time(obs$end), value = obs$value,
                    group = obs$group, variance = obs$variance, stringsAsFactors = FALSE)
  z <- x$model$covariates
  # a formula's column of the time (~ time * Diet) is the time column already
  if (!is.null(x$model$covariate_formula)) z <- setdiff(z, names(out))
  if (length(z)) out <- cbind(out, obs[z])
  out$fitted <- inn$predicted
  out$resid <- inn$v
  out$std_resid <- ifelse(inn$degenerate, NA_real_, inn$v / sqrt(inn$S))
  rownames(out) <- NULL
  out
}
