#' Confidence intervals for the parameters of a fit
#'
#' Wald intervals (the default), estimate plus or minus a normal quantile times
#' the standard error; with `log_scale = TRUE` those of the variance terms (the
#' diagonal of the diffusion factor, `var_add`, `var_mult`) are formed on the log
#' scale and mapped back, so they stay positive. Profile-likelihood intervals
#' (`method = "profile"`) are the values of a parameter at which the
#' log-likelihood, maximised over all other parameters, falls
#' `qchisq(level, 1) / 2` below the maximum: each point of the profile is a
#' constrained refit warm-started from its neighbour. They follow the shape of
#' the likelihood (asymmetric, inside the bounds) at the price of some refits per
#' limit. A limit that the profile does not reach before a bound is that bound;
#' one it does not reach at all is `NA`, with a warning.
#'
#' @param object an [ou_fit()].
#' @param parm parameter names or indices (all by default).
#' @param level confidence level.
#' @param method `"wald"` or `"profile"`.
#' @param log_scale Wald intervals of the variance terms on the log scale.
#' @param ... unused.
#' @return A matrix with one row per parameter and the lower and upper limits.
#' @examples
#' lake <- data.frame(time = as.numeric(time(LakeHuron)),
#'                    value = as.numeric(LakeHuron))
#' fit <- ou_fit(ou_model(1), lake)
#' confint(fit)
#' confint(fit, "drift[x1,x1]", method = "profile")
#' @importFrom stats confint
#' @export
confint.ou_fit <- function(object, parm, level = 0.95, method = c("wald", "profile"),
                           log_scale = FALSE, ...) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1) {
    vm_stop("level must be a number between 0 and 1")
  }
  method <- match.arg(method)
  if (!isTRUE(log_scale) && !isFALSE(log_scale)) vm_stop("log_scale must be TRUE or FALSE")
  est <- object$par
  parm <- if (missing(parm)) names(est) else vm_parm_names(parm, names(est))
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  q <- stats::qnorm(1 - a)
  out <- if (method == "profile") {
    vm_profile_intervals(object, parm, level)
  } else {
    cbind(est[parm] - q * object$se[parm], est[parm] + q * object$se[parm])
  }
  if (method == "wald" && log_scale) {
    v <- parm[vm_variance_terms(object)[parm] & est[parm] > 0]
    out[match(v, parm), ] <- est[v] * exp(outer(object$se[v] / est[v], c(-q, q)))
  }
  out <- matrix(out, length(parm), 2, dimnames = list(parm, pct))
  out
}

# Parameter names from names or indices; anything else is refused by what it is.
vm_parm_names <- function(parm, names) {
  if (is.numeric(parm)) {
    bad <- is.na(parm) | parm != round(parm) | parm < 1 | parm > length(names)
    if (length(parm) == 0 || any(bad)) {
      vm_stop("parameter index ", vm_list(format(parm[bad])), " is out of range; ",
              "the fit has ", length(names), " parameters: ", vm_list(names, 12))
    }
    return(names[parm])
  }
  if (!is.character(parm) || length(parm) == 0) {
    vm_stop("parm must be parameter names or indices (found ", class(parm)[1], ")")
  }
  bad <- setdiff(parm, names)
  if (length(bad) || anyNA(parm)) {
    vm_stop("unknown parameter ", vm_list(vm_quote(bad)), "; the ",
            "parameters are ", vm_list(names, 12))
  }
  parm
}

# Which free parameters are variance terms: the diagonal of the diffusion factor, var_add and
# var_mult.
vm_variance_terms <- function(fit) {
  st <- fit$model$structure
  el <- st$elements
  member <- el$member[match(seq_len(st$n_par), el$param)]
  stats::setNames((st$positive & member == "sigma") | member %in% c("var_add", "var_mult"),
                  st$par_names)
}
