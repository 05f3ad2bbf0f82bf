#' Plot a fit: smoothed histories or residual diagnostics
#'
#' `which = "histories"` draws one panel per series and component: the smoothed
#' state with its band, the observations at instants as points and the interval
#' averages as horizontal segments over their intervals, each panel over its own
#' series' data (dotted vertical lines mark the impulses of inputs, where the
#' state jumps). Observations are shown on the state scale, that is minus their
#' group offset and covariate effects. With random levels the line and band are
#' those of the state plus the series' smoothed level, \eqn{x(t) + b_s}{x(t) + b_s}, the
#' signal the observations scatter around (the band is the state's, not widened
#' by the level's uncertainty); [predict.ou_fit()] gives \eqn{x(t)}{x(t)} and the level
#' apart. With `loadings`, an observed variable that loads on one component alone
#' is drawn on that component's panel divided by its loading (so on the state's
#' scale, its noise scaled alike), when that loading is more than a tenth of the
#' largest on the component (a smaller one would blow the points up); variables
#' that load on several components are not drawn. Without `series`, the first `max_series`
#' series are drawn, with a message saying how many are not. Panels that do not
#' fit on one page (of a size set by the device, at most `per_page` panels) go
#' on to further pages. `which = "residuals"` draws the residual diagnostics of
#' [diagnose()].
#'
#' @param x an [ou_fit()].
#' @param which `"histories"` or `"residuals"`.
#' @param series,components which series and components to show.
#' @param times times at which the histories are drawn; by default `n_grid`
#'   equally spaced times over the span of each series' data.
#' @param draws,level passed to [predict.ou_fit()] for the bands.
#' @param n_grid number of times of the default grid of each series.
#' @param max_series number of series drawn when `series` is not given.
#' @param per_page largest number of panels on one page.
#' @param legend draw a legend in the first panel of each page.
#' @param col_band,col_line,col_obs colours of the band, the smoothed mean and the
#'   observations.
#' @param cex_obs size of the observation points.
#' @param ... further graphical parameters for [graphics::plot()].
#' @return The data frame of [predict.ou_fit()] that was drawn (for
#'   `"residuals"`, that of [diagnose()]), invisibly.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake[-(30:50), ])
#' plot(fit)
#' plot(fit, which = "residuals")
#' @importFrom graphics plot
#' @importFrom grDevices grey
#' @export
plot.ou_fit <- function(x, which = c("histories", "residuals"), series = NULL,
                        components = NULL, times = NULL, draws = 0, level = 0.95,
                        n_grid = 200, max_series = 6, per_page = 12, legend = TRUE,
                        col_band = grDevices::grey(0.85), col_line = "black",
                        col_obs = "firebrick", cex_obs = 0.9, ...) {
  which <- match.arg(which)
  if (which == "residuals") return(invisible(diagnose(x, components = components, ...)))
  st <- x$model$structure
  series <- vm_plot_series(st$series, series, max_series)
  components <- if (is.null(components)) x$model$components else as.character(components)
  obs <- x$obs
  panels_of <- vm_plot_panels(x, obs)
  obs$adjusted <- (obs$value - vm_obs_shift(x)) * panels_of$scale
  obs$panel <- panels_of$panel
  panels <- expand.grid(component = components, series = series, stringsAsFactors = FALSE)
  own_span <- is.null(times)
  if (!vm_is_count(n_grid, 2)) vm_stop("n_grid must be a whole number of at least 2")
  vm_check_size(as.numeric(n_grid) * length(series) * length(components), "n_grid",
                "history points to draw")
  if (own_span) times <- vm_plot_grid(x, series, n_grid)
  pr <- stats::predict(x, times = times, series = series, components = components,
                       draws = draws, level = level)
  layout <- vm_plot_layout(nrow(panels), per_page)
  old <- graphics::par(mfrow = layout, mar = c(3.2, 3.2, 2, 0.6), mgp = c(2, 0.6, 0),
                       ask = grDevices::dev.interactive() && nrow(panels) > prod(layout))
  on.exit(graphics::par(old))
  for (i in seq_len(nrow(panels))) {
    s <- panels$series[i]
    k <- panels$component[i]
    o <- obs[obs$series == s & obs$panel %in% k, , drop = FALSE]
    span <- range(c(obs$start[obs$series == s], obs$end[obs$series == s]))
    h <- vm_plot_signal(pr[pr$series == s & pr$component == k, , drop = FALSE])
    if (own_span) {
      th <- vm_to_model_time(h$time, x$time_info, "times")
      h <- h[th >= span[1] & th <= span[2], , drop = FALSE]
    }
    main <- if (length(st$series) > 1) paste0(k, " (series ", s, ")") else k
    vm_plot_panel(x, h, o, main, k, col_band, col_line, col_obs, cex_obs, ...)
    # impulse times, where the state jumps
    jumps <- vm_impulse_times(x, s)
    if (length(jumps)) graphics::abline(v = jumps, col = "grey55", lty = 3)
    if (legend && (i - 1) %% prod(layout) == 0) {
      vm_plot_legend(level, any(o$start == o$end), any(o$start < o$end), col_band, col_line,
                     col_obs, cex_obs)
    }
  }
  invisible(pr)
}

# The line the observations scatter around: with random levels the state plus the level.
vm_plot_signal <- function(h) {
  if (is.null(h$level)) return(h)
  h[c("mean", "lower", "upper")] <- h[c("mean", "lower", "upper")] + h$level
  h
}

vm_plot_series <- function(all, series, max_series) {
  if (!is.null(series)) {
    series <- as.character(series)
    bad <- setdiff(series, all)
    if (length(bad)) {
      vm_stop("unknown series ", vm_list(vm_quote(bad)), "; the fit's series are ",
              vm_list(vm_quote(all)))
    }
    return(series)
  }
  if (length(all) > max_series) {
    message("velmora: showing the first ", max_series, " of ", length(all), " series (",
            length(all) - max_series, " not shown); choose them with series = ...")
    return(all[seq_len(max_series)])
  }
  all
}

# Equally spaced times over each shown series' data, with the observation times themselves.
vm_plot_grid <- function(x, series, n_grid) {
  obs <- x$obs
  t <- unlist(lapply(series, function(s) {
    o <- obs[obs$series == s, , drop = FALSE]
    span <- range(c(o$start, o$end))
    jumps <- vm_impulse_model_times(x, s)
    # just before each impulse too, so that the line shows the jump
    jumps <- jumps[jumps > span[1] & jumps <= span[2]]
    c(seq(span[1], span[2], length.out = n_grid), o$end, jumps,
      jumps - 1e-6 * max(diff(span), 1))
  }))
  vm_from_model_time(sort(unique(t)), x$time_info)
}

# The times of the impulses of series s of a fit: on the data's scale, and in model time.
vm_impulse_times <- function(x, s) {
  t <- vm_impulse_model_times(x, s)
  if (!length(t)) return(t)
  vm_from_model_time(t, x$time_info)
}

vm_impulse_model_times <- function(x, s) {
  ev <- vm_fit_input_events(x)
  st <- x$model$structure
  if (is.null(ev)) return(numeric(0))
  imp <- which(st$inputs == "impulse")
  on <- ev$series == match(s, st$series) - 1L &
    rowSums(!is.na(ev$values[, imp, drop = FALSE]) & ev$values[, imp, drop = FALSE] != 0) > 0
  sort(unique(ev$time[on]))
}

# Panels per page: as many as the device holds at about 2 by 1.6 inches each, at most per_page.
vm_plot_layout <- function(n, per_page) {
  din <- grDevices::dev.size("in")
  fit <- max(1, floor(din[1] / 2)) * max(1, floor(din[2] / 1.6))
  grDevices::n2mfrow(max(1, min(n, per_page, fit)))
}

vm_plot_panel <- function(x, h, o, main, ylab, col_band, col_line, col_obs, cex_obs, ...) {
  a <- vm_from_model_time(o$start, x$time_info)
  b <- vm_from_model_time(o$end, x$time_info)
  inst <- o$start == o$end
  ylim <- range(c(h$lower, h$upper, o$adjusted), finite = TRUE)
  xlim <- range(c(h$time, a, b), finite = TRUE)
  graphics::plot(h$time, h$mean, type = "n", xlim = xlim, ylim = ylim, xlab = "time",
                 ylab = ylab, main = main, ...)
  graphics::polygon(c(h$time, rev(h$time)), c(h$lower, rev(h$upper)), col = col_band,
                    border = NA)
  graphics::lines(h$time, h$mean, col = col_line, lwd = 1.5)
  if (any(inst)) graphics::points(b[inst], o$adjusted[inst], pch = 16, cex = cex_obs, col = col_obs)
  if (any(!inst)) {
    graphics::segments(a[!inst], o$adjusted[!inst], b[!inst], o$adjusted[!inst], col = col_obs,
                       lwd = 2.5)
  }
}

vm_plot_legend <- function(level, points, averages, col_band, col_line, col_obs, cex_obs) {
  lab <- c("smoothed state", paste0(format(100 * level), "% band"),
           if (points) "observation", if (averages) "interval average")
  graphics::legend("topright", legend = lab, bg = grDevices::adjustcolor("white", 0.8),
                   col = c(col_line, col_band, if (points) col_obs, if (averages) col_obs),
                   lwd = c(1.5, 8, if (points) NA, if (averages) 2.5),
                   pch = c(NA, NA, if (points) 16, if (averages) NA),
                   pt.cex = cex_obs, cex = 0.75, box.col = "grey60", inset = 0.01)
}
