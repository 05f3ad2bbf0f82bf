#' Likelihood-ratio tests of nested fits
#'
#' Compares fits of nested models to the same data: each fit against the one
#' before it, ordered by the number of free parameters, with the statistic twice
#' the difference of the log-likelihoods, referred to a chi-squared distribution
#' with the difference of the numbers of free parameters as degrees of freedom.
#' Fits to different data are refused. Nesting is checked through the names of
#' the free parameters (those of the smaller model must be free in the larger);
#' where they are not, a warning says so. A parameter tested at a bound of its
#' range (a variance at zero, say) makes the chi-squared reference conservative.
#'
#' @param object an [ou_fit()].
#' @param ... further fits.
#' @return An object of class `anova` (a data frame) with one row per fit:
#'   `Df` (free parameters), `logLik`, `AIC`, `BIC`, `Chisq`, `Chi Df` and
#'   `Pr(>Chisq)`; its heading names the models.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit0 <- ou_fit(ou_model(1), lake)
#' fit1 <- ou_fit(ou_model(1, error = "add"), lake)
#' anova(fit0, fit1)
#' @importFrom stats anova
#' @export
anova.ou_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2) vm_stop("anova needs at least two fits to compare")
  if (!all(vapply(fits, inherits, logical(1), "ou_fit"))) vm_stop("every argument must be an ou_fit")
  labels <- vapply(fits, function(f) paste(deparse(f$call, width.cutoff = 500), collapse = " "),
                   character(1))
  # The same observations in any row order are the same data.
  key <- function(f) {
    k <- f$obs[c("series", "component", "start", "end", "value")]
    k <- k[do.call(order, unname(as.list(k))), , drop = FALSE]
    rownames(k) <- NULL
    k
  }
  for (i in seq_along(fits)[-1]) {
    if (!isTRUE(all.equal(key(fits[[1]]), key(fits[[i]]), check.attributes = FALSE)) ||
        !identical(fits[[1]]$time_info, fits[[i]]$time_info)) {
      vm_stop("fit ", i, " is on different data from fit 1; likelihood-ratio tests need fits ",
              "to the same observations")
    }
  }
  ord <- order(vapply(fits, function(f) f$df, numeric(1)))
  fits <- fits[ord]
  labels <- labels[ord]
  df <- vapply(fits, function(f) f$df, numeric(1))
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  for (i in seq_along(fits)[-1]) {
    small <- names(fits[[i - 1]]$par)
    missing <- setdiff(small, names(fits[[i]]$par))
    if (df[i] == df[i - 1]) {
      vm_warn("models ", i - 1, " and ", i, " have the same number of free parameters, so ",
              "neither is nested in the other")
    } else if (length(missing)) {
      vm_warn("model ", i - 1, " may not be nested in model ", i, ": its parameters ",
              vm_list(vm_quote(missing)), " are not free in model ", i)
    }
  }
  stat <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  p <- ifelse(ddf > 0, stats::pchisq(pmax(stat, 0), ddf, lower.tail = FALSE), NA_real_)
  tab <- data.frame(Df = df, logLik = ll, AIC = -2 * ll + 2 * df,
                    BIC = -2 * ll + log(fits[[1]]$nobs) * df, Chisq = stat, `Chi Df` = ddf,
                    `Pr(>Chisq)` = p, check.names = FALSE)
  rownames(tab) <- paste("Model", seq_along(fits))
  heading <- c("Likelihood-ratio tests of nested Ornstein-Uhlenbeck fits\n",
               paste0("Model ", seq_along(fits), ": ", labels, collapse = "\n"))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}
