#' Tidy summaries of a fit
#'
#' Methods for the generics of the \pkg{generics} package (re-exported by
#' \pkg{broom}), with \pkg{broom}'s column names. `tidy` gives one row per free
#' parameter, `glance` one row per fit, and `augment` the observations with their
#' one-step predictions and innovations (or predictions for `newdata`).
#'
#' @param x an [ou_fit()].
#' @param conf.int add Wald confidence limits `conf.low` and `conf.high`.
#' @param conf.level their level.
#' @param ... unused.
#' @return `tidy`: a data frame with columns `term`, `estimate`, `std.error`,
#'   `statistic` (z value), `p.value` and, with `conf.int`, `conf.low` and
#'   `conf.high`.
#' @seealso [summary.ou_fit()], [glance.ou_fit()], [augment.ou_fit()].
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake)
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit))
#' @importFrom generics tidy
#' @export
tidy.ou_fit <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  co <- summary(x)$coefficients
  out <- data.frame(term = rownames(co), estimate = co[, 1], std.error = co[, 2],
                    statistic = co[, 3], p.value = co[, 4], stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    ci <- stats::confint(x, level = conf.level)
    out$conf.low <- ci[, 1]
    out$conf.high <- ci[, 2]
  }
  rownames(out) <- NULL
  out
}

#' @export
generics::tidy

#' @export
generics::glance

#' @export
generics::augment
