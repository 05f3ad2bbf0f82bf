#' Residual diagnostics of a fit
#'
#' For each component, three panels of the standardized one-step innovations
#' (see [residuals.ou_fit()]): against time (with lines at plus and minus two),
#' their autocorrelation by lag in the order of observation within each series,
#' and a normal QQ plot. When the model is right the innovations are independent
#' standard normal. A Ljung-Box test per component is returned alongside.
#'
#' The Ljung-Box statistic of `lag.max` autocorrelations of residuals from a
#' fitted model is referred to a chi-squared distribution with `lag.max` minus
#' the number of fitted dynamic parameters as degrees of freedom (as
#' [stats::Box.test()] does with `fitdf`): by default the free parameters of the
#' drift, of the left-hand side and of the diffusion factor, the ones that shape
#' the autocorrelation of the innovations.
#'
#' @param fit an [ou_fit()].
#' @param components which components to show (all by default).
#' @param lag.max largest lag of the autocorrelations and of the Ljung-Box test.
#' @param fitdf number of fitted parameters subtracted from `lag.max` for the
#'   degrees of freedom of the Ljung-Box test; by default the free drift,
#'   left-hand-side and diffusion parameters (see Details).
#' @param plot draw the panels.
#' @param ... further graphical parameters for [graphics::plot()].
#' @return Invisibly, a list with `residuals` (the observations with their
#'   standardized innovation, see [as.data.frame.ou_fit()]) and `ljung_box` (a
#'   data frame with `component`, `statistic`, `df` and `p.value`).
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
  comp <- fit$model$components
  components <- if (is.null(components)) comp else as.character(components)
  bad <- setdiff(components, comp)
  if (length(bad)) {
    vm_stop("unknown component ", vm_list(vm_quote(bad)), "; the model's components are ",
            vm_list(vm_quote(comp)))
  }
  obs <- as.data.frame(fit)
  obs <- obs[order(match(obs$series, fit$model$structure$series), obs$end, obs$start), ]
  per <- lapply(components, function(k) {
    r <- obs$std_resid[obs$component == k]
    r <- r[is.finite(r)]
    lb <- if (length(r) > lag.max + 1) stats::Box.test(r, lag = lag.max, type = "Ljung-Box",
                                                               fitdf = fitdf)
    list(r = r, lb = lb)
  })
  lb <- data.frame(component = components,
                   statistic = vapply(per, function(p) p$lb$statistic %||% NA_real_, numeric(1)),
                   df = lag.max - fitdf,
                   p.value = vapply(per, function(p) p$lb$p.value %||% NA_real_, numeric(1)),
                   stringsAsFactors = FALSE)
  if (plot) {
    # acf() writes its title two lines above the plot region.
    old <- graphics::par(mfrow = c(length(components), 3), mar = c(3.2, 3.2, 3, 0.6),
                         mgp = c(2, 0.6, 0))
    on.exit(graphics::par(old))
    for (i in seq_along(components)) {
      k <- components[i]
      o <- obs[obs$component == k & is.finite(obs$std_resid), , drop = FALSE]
      # as.data.frame() gives the times in the kind of the data already
      graphics::plot(o$end, o$std_resid, pch = 16, cex = 0.7, xlab = "time",
                     ylab = "standardized innovation", main = paste0(k, ": innovations"), ...)
      graphics::abline(h = c(-2, 0, 2), lty = c(2, 1, 2), col = "grey50")
      if (length(per[[i]]$r) > 1) {
        stats::acf(per[[i]]$r, lag.max = lag.max, main = paste0(k, ": autocorrelation"),
                   na.action = stats::na.pass)
        stats::qqnorm(per[[i]]$r, main = paste0(k, ": normal QQ"), pch = 16, cex = 0.7)
        stats::qqline(per[[i]]$r, col = "grey40")
      } else {
        graphics::plot.new()
        graphics::plot.new()
      }
    }
  }
  invisible(list(residuals = obs, ljung_box = lb))
}

# Free parameters of the dynamics: drift, left-hand side and diffusion factor.
vm_dynamic_df <- function(fit) {
  el <- fit$model$structure$elements
  length(unique(el$param[el$member %in% c("drift", "lhs", "sigma") & !is.na(el$param)]))
}
