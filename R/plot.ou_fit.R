#' Plot the smoothed histories of a fit
#'
#' One panel per component (rows) and series (columns): the smoothed state with
#' its band, the observations at instants as points and the interval averages as
#' horizontal segments over their intervals. Observations are shown on the state
#' scale, that is minus their group offset and covariate effects.
#'
#' @param x an [ou_fit()].
#' @param series,components which series and components to show (all by
#'   default).
#' @param times times at which the history is drawn; by default `n_grid` equally
#'   spaced times over the span of the data.
#' @param draws,level passed to [predict.ou_fit()] for the bands.
#' @param n_grid number of times of the default grid.
#' @param col_band,col_line,col_obs colours of the band, the smoothed mean and the
#'   observations.
#' @param ... further graphical parameters for [graphics::plot()].
#' @return The data frame of [predict.ou_fit()] that was drawn, invisibly.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake[-(30:50), ])
#' plot(fit)
#' @importFrom graphics plot
#' @importFrom grDevices grey
#' @export
plot.ou_fit <- function(x, series = NULL, components = NULL, times = NULL, draws = 0,
                        level = 0.95, n_grid = 200, col_band = grDevices::grey(0.85), col_line = "black",
                        col_obs = "firebrick", ...) {
  st <- x$model$structure
  series <- if (is.null(series)) st$series else as.character(series)
  components <- if (is.null(components)) x$model$components else as.character(components)
  if (is.null(times)) {
    span <- range(c(x$obs$start, x$obs$end))
    t_model <- sort(unique(c(seq(span[1], span[2], length.out = n_grid), x$obs$end)))
    times <- vm_from_model_time(t_model, x$time_info)
  }
  pr <- stats::predict(x, times = times, series = series, components = components, draws = draws,
                level = level)
  obs <- x$obs
  obs$adjusted <- obs$value - vm_obs_shift(x)
  old <- graphics::par(mfrow = c(length(components), length(series)),
                       mar = c(3.5, 3.5, 2, 0.5), mgp = c(2, 0.7, 0))
  on.exit(graphics::par(old))
  for (k in components) for (s in series) {
    h <- pr[pr$series == s & pr$component == k, , drop = FALSE]
    o <- obs[obs$series == s & obs$component == k, , drop = FALSE]
    a <- vm_from_model_time(o$start, x$time_info)
    b <- vm_from_model_time(o$end, x$time_info)
    inst <- o$start == o$end
    ylim <- range(c(h$lower, h$upper, o$adjusted), finite = TRUE)
    main <- if (length(st$series) > 1) paste0(k, " (series ", s, ")") else k
    graphics::plot(h$time, h$mean, type = "n", ylim = ylim, xlab = "time", ylab = k,
                   main = main, ...)
    graphics::polygon(c(h$time, rev(h$time)), c(h$lower, rev(h$upper)), col = col_band,
                      border = NA)
    graphics::lines(h$time, h$mean, col = col_line, lwd = 1.5)
    if (any(inst)) graphics::points(b[inst], o$adjusted[inst], pch = 16, cex = 0.6, col = col_obs)
    if (any(!inst)) {
      graphics::segments(a[!inst], o$adjusted[!inst], b[!inst], o$adjusted[!inst], col = col_obs,
                         lwd = 2.5)
    }
  }
  invisible(pr)
}
