#' Likelihood-ratio tests of nested fits
#'
#' Compares fits of nested models to the same data: each fit against the one
#' before it, ordered by the number of free parameters, with the statistic twice
#' the difference of the log-likelihoods, referred to a chi-squared distribution
#' with the difference of the numbers of free parameters as degrees of freedom.
#' Fits to different data are refused. Nesting is judged from the parameter
#' structures: every element of the models' matrices (a covariate effect shared
#' by the observed variables counts as one effect per variable, an element that
#' a model does not have, such as an offset, effect, measurement-error or level
#' term, as fixed at 0) is fixed or a free parameter, possibly shared with other
#' elements. The smaller model is nested when the larger fixes only what the
#' smaller fixes, at the same values, and each of its free parameters spans
#' elements that the smaller model keeps equal (the same fixed value or the same
#' parameter). Where it is not, a warning names the elements.
#'
#' The statistic is never negative. A larger model cannot fit worse than one
#' nested in it, so a difference within the optimiser's tolerance, of either
#' sign, is 0, and so is a negative one where the larger model's extra terms sit
#' on their bounds; a larger difference of the wrong sign is 0 as well, with a
#' warning that the larger fit did not reach its maximum.
#'
#' A term tested at the bound of its range (a variance term that the smaller
#' model fixes at 0, its lower bound, such as a measurement-error variance, or
#' the variance of random levels that the smaller model does not have) makes the plain chi-squared reference
#' conservative. For one such term the p-value is that of the 50:50 mixture of
#' chi-squared distributions with `Chi Df - 1` and `Chi Df` degrees of freedom
#' (with one degree of freedom, of a point mass at 0 and the chi-squared with
#' one), as is standard; for several, the binomial mixture (exact when their
#' estimates are independent). The heading names the terms on the boundary.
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
    if (df[i] == df[i - 1]) {
      vm_warn("models ", i - 1, " and ", i, " have the same number of free parameters, so ",
              "neither is nested in the other")
    } else if (length(off <- vm_not_nested(fits[[i - 1]], fits[[i]]))) {
      vm_warn("model ", i - 1, " may not be nested in model ", i, ": model ", i, " cannot ",
              "take the values that model ", i - 1, " gives to ", vm_list(vm_quote(off)))
    }
  }
  stat <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  p <- rep(NA_real_, length(fits))
  notes <- character(0)
  for (i in seq_along(fits)[-1]) {
    if (ddf[i] <= 0) next
    small <- fits[[i - 1]]
    large <- fits[[i]]
    extra <- setdiff(names(large$par), names(small$par))
    tol <- 2 * (vm_anova_tolerance(small) + vm_anova_tolerance(large))
    if (stat[i] < tol) {
      if (-stat[i] > tol && !any(extra %in% large$at_bound)) {
        vm_warn("model ", i, " fits worse than model ", i - 1, " (log-likelihood lower by ",
                format(signif(-stat[i] / 2, 3)), "), which it should nest; its optimiser ",
                "did not reach the maximum (see fit$attempts), and the statistic is set to 0")
      }
      stat[i] <- 0
    }
    b <- vm_boundary_terms(small, large, extra)
    p[i] <- vm_mixture_p(stat[i], ddf[i], length(b))
    if (length(b)) {
      notes <- c(notes, paste0("Model ", i, " against ", i - 1, ": ", vm_list(vm_quote(b)),
                               if (length(b) > 1) " are" else " is",
                               " tested on the boundary of ",
                               if (length(b) > 1) "their ranges" else "its range",
                               "; p from the mixture of chi-squared distributions with ",
                               vm_list(seq(ddf[i] - length(b), ddf[i]), 4), " df"))
    }
  }
  tab <- data.frame(Df = df, logLik = ll, AIC = -2 * ll + 2 * df,
                    BIC = -2 * ll + log(fits[[1]]$nobs) * df, Chisq = stat, `Chi Df` = ddf,
                    `Pr(>Chisq)` = p, check.names = FALSE)
  rownames(tab) <- paste("Model", seq_along(fits))
  heading <- c("Likelihood-ratio tests of nested Ornstein-Uhlenbeck fits\n",
               paste0("Model ", seq_along(fits), ": ", labels, collapse = "\n"),
               if (length(notes)) paste0("\n", paste(notes, collapse = "\n")))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

# The elements of `small` that `large` cannot reproduce for every parameter vector of `small`
# (none when small is nested in large). Both maps are elementwise: an element is fixed or one
# free parameter.
vm_not_nested <- function(small, large) {
  # Fits by groups compare element by element within each level of their column.
  by <- large$by %||% small$by
  if (!is.null(large$by) && !is.null(small$by) &&
      !identical(large$by$series_level[sort(names(large$by$series_level))],
                 small$by$series_level[sort(names(small$by$series_level))])) {
    return(paste0("by = ", large$by$column))
  }
  a <- vm_nesting_elements(small, by$levels)
  b <- vm_nesting_elements(large, by$levels)
  keys <- union(a$key, b$key)
  member <- c(a$member, b$member)[match(keys, c(a$key, b$key))]
  # elements a model lacks are 0 in it where 0 switches a term off; others are not comparable
  zero <- c("offset", "beta", "var_add", "var_mult", "psi")
  skip <- member == "var_pow"
  lookup <- function(tab, k, m) {
    i <- match(k, tab$key)
    if (!is.na(i)) return(list(fixed = tab$fixed[i], param = tab$param[i]))
    if (m %in% zero) list(fixed = 0, param = NA_integer_) else NULL
  }
  off <- character(0)
  tied <- list()
  for (j in which(!skip)) {
    s <- lookup(a, keys[j], member[j])
    l <- lookup(b, keys[j], member[j])
    if (is.null(s) || is.null(l)) {
      off <- c(off, keys[j])
    } else if (is.na(l$param)) {
      if (!is.na(s$param) || !isTRUE(abs(s$fixed - l$fixed) <= 1e-12 * max(1, abs(l$fixed)))) {
        off <- c(off, keys[j])
      }
    } else {
      q <- as.character(l$param)
      tied[[q]] <- rbind(tied[[q]], data.frame(key = keys[j], fixed = s$fixed, param = s$param))
    }
  }
  for (t in tied) {
    same <- if (all(is.na(t$param))) all(abs(t$fixed - t$fixed[1]) <= 1e-12 * max(1, abs(t$fixed)))
            else !anyNA(t$param) && all(t$param == t$param[1])
    if (!same) off <- c(off, t$key)
  }
  unique(off)
}

# A model's elements under names that mean the same in every model: a covariate effect shared by
# all observed variables is one effect per variable, named as effects per component are. Given
# levels of groups of series, every element once per level, with the parameter it has there.
vm_nesting_elements <- function(fit, levels = NULL) {
  el <- (fit$by$base %||% fit$model$structure)$elements
  tab <- data.frame(key = el$name, member = el$member, fixed = el$fixed, param = el$param,
                    stringsAsFactors = FALSE)
  if (is.null(fit$model$covariate_terms) && any(el$member == "beta")) {
    obs <- vm_observed_names(fit$model)
    beta <- tab[tab$member == "beta", , drop = FALSE]
    z <- fit$model$covariates[match(beta$key, paste0("beta[", fit$model$covariates, "]"))]
    wide <- beta[rep(seq_len(nrow(beta)), each = length(obs)), , drop = FALSE]
    wide$key <- paste0("beta[", rep(obs, nrow(beta)), ":", rep(z, each = length(obs)), "]")
    tab <- rbind(tab[tab$member != "beta", , drop = FALSE], wide)
  }
  if (is.null(levels)) return(tab)
  do.call(rbind, lapply(seq_along(levels), function(g) {
    t <- tab
    if (!is.null(fit$by)) t$param <- unname(fit$by$index[g, ][t$param])
    t$key <- paste0(t$key, ":", levels[g])
    t
  }))
}

# The log-likelihood a fit may still be short of its maximum: its Newton decrement, or the
# optimiser's relative tolerance on the objective when there is none.
vm_anova_tolerance <- function(fit) {
  dec <- fit$checks$decrement
  max(if (is.numeric(dec) && is.finite(dec)) dec else 0, 1e-6 * max(1, abs(fit$loglik)))
}

# Extra variance terms of the larger model (measurement-error terms, the diagonal of a
# diffusion or level factor) whose range starts at 0 and that the smaller model has at 0: fixed
# there, or absent with its member (a model without random levels has Psi = 0).
vm_boundary_terms <- function(small, large, extra) {
  el <- small$model$structure$elements
  lel <- large$model$structure$elements
  lo <- large$model$structure$lower
  extra[vapply(extra, function(nm) {
    member <- lel$member[match(nm, lel$name)]
    variance <- member %in% c("var_add", "var_mult") ||
      (member %in% c("sigma", "psi") && grepl("^[a-z_]+\\[([^,]+),\\1\\]$", nm))
    at_zero <- if (member %in% el$member) isTRUE(el$fixed[match(nm, el$name)] == 0) else
      member == "psi"
    variance && at_zero && isTRUE(lo[[nm]] == 0)
  }, logical(1))]
}

# Upper tail of the mixture of chi-squared distributions with k - b, ..., k degrees of freedom
# and binomial weights (0 df is a point mass at 0).
vm_mixture_p <- function(stat, k, b) {
  j <- 0:b
  w <- stats::dbinom(j, b, 0.5)
  dfs <- k - b + j
  tails <- ifelse(dfs == 0, as.numeric(stat <= 0), stats::pchisq(stat, pmax(dfs, 1),
                                                                  lower.tail = FALSE))
  sum(w * tails)
}
