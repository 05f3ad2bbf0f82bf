#' Residual diagnostics of a fit
#'
#' For each component, three panels of the standardized one-step innovations
#' (see [residuals.ou_fit()]): against time (with lines at plus and minus two),
#' their autocorrelation by lag within series, and a normal QQ plot. When the
#' model is right the innovations are independent standard normal. A Ljung-Box
#' test per component is returned alongside.
#'
#' Lags count steps in the order of observation of one component within one
#' series: no pair of observations of different series is ever compared. With
#' \eqn{e_{s,t}} the innovations of series \eqn{s} in that order and \eqn{m}
#' their mean over all series, the autocorrelation at lag \eqn{k} pools the
#' series,
#' \deqn{r_k = \frac{\sum_s \sum_t (e_{s,t} - m)(e_{s,t+k} - m)}{\sum_s \sum_t (e_{s,t} - m)^2},}{r_k = sum_s sum_t (e[s,t] - m) (e[s,t+k] - m) / sum_s sum_t (e[s,t] - m)^2,}
#' so it does not depend on the order of the series; for one series it is
#' [stats::acf()]'s. \eqn{N_k} is the number of pairs at lag \eqn{k} and
#' \eqn{N} the number of innovations. Lags that no series reaches
#' (\eqn{N_k = 0}) are neither drawn nor tested. The dashed lines of the
#' panel are at \eqn{\pm 1.96 \sqrt{N_k} / N}{+-1.96 sqrt(N_k) / N}, the
#' approximate 95% limits of \eqn{r_k} for white noise.
#'
#' The Ljung-Box statistic is
#' \deqn{Q = N (N + 2) \sum_k r_k^2 / N_k}{Q = N (N + 2) sum_k r_k^2 / N_k}
#' over the tested lags \eqn{k \le} `lag.max`; for one series it is
#' [stats::Box.test()]'s (\eqn{N_k = N - k}). It is referred to a chi-squared
#' distribution whose degrees of freedom are the number of tested lags minus
#' `fitdf`, the number of fitted dynamic parameters (as `fitdf` of
#' [stats::Box.test()]): by default the free parameters of the drift, of the
#' left-hand side and of the diffusion factor, the ones that shape the
#' autocorrelation of the innovations. Components without innovations (never
#' observed, or observed without prediction variance only) are skipped with a
#' message.
#'
#' @param fit an [ou_fit()].
#' @param components which components to show (all by default).
#' @param lag.max largest lag of the autocorrelations and of the Ljung-Box test.
#' @param fitdf number of fitted parameters subtracted from the number of tested
#'   lags for the degrees of freedom of the Ljung-Box test; by default the free
#'   drift, left-hand-side and diffusion parameters (see Details).
#' @param plot draw the panels.
#' @param ... further graphical parameters for [graphics::plot()].
#' @return Invisibly, a list with `residuals` (the observations with their
#'   standardized innovation, see [as.data.frame.ou_fit()]), `acf` (a data
#'   frame with `component`, `lag`, `acf` and `pairs`, the number \eqn{N_k}
#'   of pairs, for the lags that some series reaches) and `ljung_box` (a data
#'   frame with `component`, `statistic`, `df` and `p.value`; `df`,
#'   `statistic` and `p.value` are `NA` where the tested lags do not exceed
#'   `fitdf`, as with series shorter than `fitdf + 2`).
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' d <- diagnose(ou_fit(ou_model(1), lake))
#' d$ljung_box
#' @export
diagnose <- function(fit, components = NULL, lag.max = 10, fitdf = NULL, plot = TRUE, ...) {
  if (!inherits(fit, "ou_fit")) vm_stop("fit must be an ou_fit")
  if (!vm_is_count(lag.max, 1)) vm_stop("lag.max must be a positive whole number")
  fitdf <- fitdf %||% vm_dynamic_df(fit)
  if (!vm_is_count(fitdf, 0) || fitdf >= lag.max) {
    vm_stop("fitdf must be a whole number from 0 to lag.max - 1 (lag.max is ", lag.max, ")")
  }
  comp <- vm_observed_names(fit$model)  # innovations belong to the observed variables
  components <- if (is.null(components)) comp else as.character(components)
  bad <- setdiff(components, comp)
  if (length(bad)) {
    vm_stop("unknown component ", vm_list(vm_quote(bad)), "; the model's components are ",
            vm_list(vm_quote(comp)))
  }
  obs <- as.data.frame(fit)
  obs <- obs[order(match(obs$series, fit$model$structure$series), obs$end, obs$start), ]
  seen <- vapply(components, function(k) any(obs$component == k & is.finite(obs$std_resid)),
                 logical(1))
  if (!all(seen)) {
    message("velmora: no innovations of component ", vm_list(vm_quote(components[!seen])),
            " (never observed, or observed without prediction variance); skipped")
  }
  components <- components[seen]
  per <- lapply(components, function(k) {
    o <- obs[obs$component == k & is.finite(obs$std_resid), , drop = FALSE]
    ac <- vm_pooled_acf(o$std_resid, o$series, lag.max)
    list(o = o, acf = ac, lb = vm_pooled_ljung_box(ac, length(o$std_resid), fitdf))
  })
  lb <- data.frame(component = components,
                   statistic = vapply(per, function(p) p$lb$statistic, numeric(1)),
                   df = vapply(per, function(p) p$lb$df, numeric(1)),
                   p.value = vapply(per, function(p) p$lb$p.value, numeric(1)),
                   stringsAsFactors = FALSE)
  acf <- do.call(rbind, c(list(data.frame(component = character(0), lag = integer(0),
                                          acf = numeric(0), pairs = integer(0))),
                          lapply(seq_along(per), function(i) {
                            cbind(component = rep(components[i], nrow(per[[i]]$acf)),
                                  per[[i]]$acf, stringsAsFactors = FALSE)
                          })))
  if (plot && length(components)) {
    # the panel titles sit two lines above the plot region
    old <- graphics::par(mfrow = c(length(components), 3), mar = c(3.2, 3.2, 3, 0.6),
                         mgp = c(2, 0.6, 0))
    on.exit(graphics::par(old))
    for (i in seq_along(components)) {
      k <- components[i]
      o <- per[[i]]$o
      # as.data.frame() gives the times in the kind of the data already
      graphics::plot(o$end, o$std_resid, pch = 16, cex = 0.7, xlab = "time",
                     ylab = "standardized innovation", main = paste0(k, ": innovations"), ...)
      graphics::abline(h = c(-2, 0, 2), lty = c(2, 1, 2), col = "grey50")
      if (nrow(o) > 1) {
        vm_plot_acf(per[[i]]$acf, nrow(o), paste0(k, ": autocorrelation within series"))
        stats::qqnorm(o$std_resid, main = paste0(k, ": normal QQ"), pch = 16, cex = 0.7)
        stats::qqline(o$std_resid, col = "grey40")
      } else {
        graphics::plot.new()
        graphics::plot.new()
      }
    }
  }
  rownames(acf) <- NULL
  invisible(list(residuals = obs, acf = acf, ljung_box = lb))
}

# Autocorrelations of `e` within the groups `series` (each in its order), pooled: products at
# lag k summed over the pairs of each series, over the sum of squares about the common mean.
# Only lags with at least one pair.
vm_pooled_acf <- function(e, series, lag.max) {
  none <- data.frame(lag = integer(0), acf = numeric(0), pairs = integer(0))
  if (length(e) < 2) return(none)
  d <- e - mean(e)
  ss <- sum(d^2)
  by <- split(d, factor(series, levels = unique(series)))
  rows <- lapply(seq_len(lag.max), function(k) {
    long <- Filter(function(x) length(x) > k, by)
    if (!length(long)) return(NULL)
    prod <- sum(vapply(long, function(x) sum(x[-seq_len(k)] * x[seq_len(length(x) - k)]),
                       numeric(1)))
    data.frame(lag = k, acf = if (ss > 0) prod / ss else NA_real_,
               pairs = sum(vapply(long, length, integer(1)) - k))
  })
  out <- do.call(rbind, c(list(none), rows))
  rownames(out) <- NULL
  out
}

# Q = N (N + 2) sum_k r_k^2 / N_k, on (tested lags - fitdf) degrees of freedom.
vm_pooled_ljung_box <- function(ac, n, fitdf) {
  df <- nrow(ac) - fitdf
  if (df < 1 || anyNA(ac$acf)) {
    return(list(statistic = NA_real_, df = if (df < 1) NA_real_ else df, p.value = NA_real_))
  }
  q <- n * (n + 2) * sum(ac$acf^2 / ac$pairs)
  list(statistic = q, df = df, p.value = stats::pchisq(q, df, lower.tail = FALSE))
}

vm_plot_acf <- function(ac, n, main) {
  lim <- 1.96 * sqrt(ac$pairs) / n
  graphics::plot(c(0, ac$lag), c(1, ac$acf), type = "h", xlab = "lag (within series)",
                 ylab = "ACF", main = main, xlim = c(0, max(1, ac$lag) + 0.5),
                 ylim = range(c(-1, 1) * 0.2, ac$acf, lim, -lim, 1, finite = TRUE))
  graphics::abline(h = 0)
  # each lag's limits, from its own number of pairs
  graphics::segments(ac$lag - 0.4, c(lim, -lim), ac$lag + 0.4, c(lim, -lim), lty = 2,
                     col = "blue")
}

# Free parameters of the dynamics: drift, left-hand side and diffusion factor.
vm_dynamic_df <- function(fit) {
  el <- fit$model$structure$elements
  length(unique(el$param[el$member %in% c("drift", "lhs", "sigma") & !is.na(el$param)]))
}
