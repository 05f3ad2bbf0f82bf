#' @rdname tidy.ou_fit
#' @param data the data frame given to [ou_fit()]; its columns are kept and the
#'   new ones added in its rows (`NA` in rows the fit dropped). By default the
#'   observations as [as.data.frame.ou_fit()] lays them out.
#' @param newdata new observations (see [predict.ou_fit()]); then `.fitted` is
#'   the predicted observation given all fitted data, `.se.fit` its standard
#'   deviation without measurement noise, and, when `newdata` has the value
#'   column, `.resid` the value minus `.fitted`.
#' @return `augment`: the data with `.fitted` (one-step prediction), `.resid`
#'   (innovation) and `.std.resid` (standardized innovation).
#' @importFrom generics augment
#' @export
augment.ou_fit <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    p <- stats::predict(x, newdata, type = "observation", interval = "confidence")
    out <- newdata
    out$.fitted <- p$mean
    out$.se.fit <- p$sd
    cols <- vm_columns(x$columns)
    if (cols$value %in% names(newdata)) out$.resid <- newdata[[cols$value]] - p$mean
    return(out)
  }
  obs <- as.data.frame(x)
  if (is.null(data)) {
    out <- obs[setdiff(names(obs), c("fitted", "resid", "std_resid"))]
    out$.fitted <- obs$fitted
    out$.resid <- obs$resid
    out$.std.resid <- obs$std_resid
    return(out)
  }
  if (!is.data.frame(data) || nrow(data) != vm_n_rows(x)) {
    vm_stop("data must be the data frame given to ou_fit() (", vm_n_rows(x),
            " rows)")
  }
  data$.fitted <- vm_data_rows(x, obs$fitted)
  data$.resid <- vm_data_rows(x, obs$resid)
  data$.std.resid <- vm_data_rows(x, obs$std_resid)
  data
}
