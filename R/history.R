# Smoothed state histories on the state scale: the native histories are deviations from theta.
# `out_t`: the times of every series, or a list of times per series (empty: none of that series).

vm_history <- function(fit, out_t, draws = 0L, level = 0.95) {
  if (!is.null(fit$by)) return(vm_by_history(fit, out_t, draws, level))
  st <- fit$model$structure
  smooth <- vm_history_pass(fit, out_t)
  theta <- vm_history_shift(st, fit$par)
  hist <- smooth(fit$par)
  mean_s <- lapply(hist[["hist.mean"]], function(m) {
    if (length(m) == 0) m else m + rep(theta, each = nrow(m))
  })
  sd_s <- hist[["hist.sd"]]
  total_s <- NULL
  if (draws > 0) total_s <- vm_history_draws(fit, smooth, draws, mean_s)
  vm_history_frame(fit, hist[["hist.time"]], mean_s, sd_s, total_s, level)
}

# The native histories at a parameter vector, as a function of it: from a model with the common
# output times, or from the fit's model with output times per series, each series smoothed on
# its own data.
vm_history_pass <- function(fit, out_t) {
  if (!is.list(out_t)) {
    handle <- vm_handle(fit, out_t)
    return(function(par) vm_call("quorlet__hist", handle, unname(par)))
  }
  handle <- vm_handle(fit)
  times <- lapply(out_t, as.numeric)
  function(par) {
    vm_call("velmora__predictive", handle, unname(par), integer(0), integer(0), numeric(0),
            numeric(0), times)
  }
}

# State and parameter uncertainty together, as the mean squared deviation of the smoothed
# state from its value at the estimate (Hamilton 1986):
#   MSE = mean_d(sd_d^2) + mean_d((m_d - m_hat)^2), with m_d at parameter draw d.
# The parameters are drawn once from the fit's normal approximation (mean the estimate,
# covariance vcov(), from all series' data); every draw smooths each series on its own data.
vm_history_draws <- function(fit, smooth, draws, mean_hat) {
  st <- fit$model$structure
  if (!isTRUE(fit$hessian_pd) || anyNA(fit$vcov)) {
    vm_stop("parameter uncertainty needs a positive definite Hessian at the estimate and no ",
            "parameter on a bound, which this fit does not have; use draws = 0")
  }
  z <- matrix(stats::rnorm(st$n_par * draws), st$n_par, draws)
  pars <- unname(fit$par) + t(chol(unname(fit$vcov))) %*% z
  n_comp <- length(vm_history_components(fit))
  theta_d <- matrix(vapply(seq_len(draws), function(k) vm_history_shift(st, pars[, k]),
                           numeric(n_comp)), n_comp, draws)
  per_draw <- lapply(seq_len(draws), function(k) smooth(pars[, k]))
  stack <- function(what, s) {
    like <- mean_hat[[s]]
    shape <- if (length(like)) dim(like) else c(0L, 0L)
    array(vapply(per_draw, function(h) {
      x <- h[[what]][s][[1]]
      if (length(x) == prod(shape)) as.vector(x) else rep(NA_real_, prod(shape))
    }, numeric(prod(shape))), c(shape, draws))
  }
  md <- lapply(seq_along(mean_hat), function(s) stack("hist.mean", s))
  sdd <- lapply(seq_along(mean_hat), function(s) stack("hist.sd", s))
  # The normal approximation also reaches vectors the parameter space rejects (no mean
  # reversion); their histories are missing and they are left out.
  ok <- vapply(seq_len(draws), function(k) {
    all(vapply(seq_along(md), function(s) {
      all(is.finite(md[[s]][, , k])) && all(is.finite(sdd[[s]][, , k]))
    }, logical(1)))
  }, logical(1))
  if (!any(ok)) vm_stop("no parameter draw gave a history; the estimate is too uncertain")
  if (!all(ok)) {
    message("velmora: ", sum(!ok), " of ", draws, " parameter draws are outside the ",
            "parameter space and were left out")
  }
  lapply(seq_along(mean_hat), function(s) {
    m_hat <- mean_hat[[s]]
    if (length(m_hat) == 0) return(m_hat)
    mse <- matrix(0, nrow(m_hat), ncol(m_hat))
    for (k in which(ok)) {
      dev <- matrix(md[[s]][, , k], nrow(m_hat)) + rep(theta_d[, k], each = nrow(m_hat)) - m_hat
      mse <- mse + (matrix(sdd[[s]][, , k], nrow(m_hat))^2 + dev^2) / sum(ok)
    }
    sqrt(mse)
  })
}

# With random levels the native histories add each series' level b_s after the state (a
# deviation from 0, the same at every time): the components "level:<component>", which
# vm_level_columns turns into columns.
vm_history_components <- function(fit) {
  comp <- fit$model$components
  st <- fit$model$structure
  if (!isTRUE(st$has_levels)) return(comp)
  c(comp, paste0("level:", vm_coef_labels(comp, st$random_terms)))
}

vm_history_shift <- function(st, par) {
  theta <- vm_natural(st, par)$theta
  if (isTRUE(st$has_levels)) c(theta, numeric(st$d * max(length(st$random_terms), 1L))) else theta
}

vm_history_frame <- function(fit, times, mean_s, sd_s, total_s, level) {
  comp <- vm_history_components(fit)
  series <- fit$model$structure$series
  q <- stats::qnorm((1 + level) / 2)
  parts <- lapply(seq_along(series), function(s) {
    t <- times[[s]]
    m <- mean_s[[s]]
    if (length(t) == 0 || length(m) == 0) return(NULL)
    m <- matrix(m, length(t))
    sdv <- matrix(sd_s[[s]], length(t))
    out <- data.frame(series = series[s],
                      component = rep(comp, each = length(t)),
                      time = rep(t, length(comp)),
                      mean = as.vector(m), sd = as.vector(sdv),
                      stringsAsFactors = FALSE)
    if (!is.null(total_s)) out$sd_total <- as.vector(matrix(total_s[[s]], length(t)))
    out
  })
  out <- do.call(rbind, parts)
  if (is.null(out)) {
    out <- data.frame(series = character(0), component = character(0), time = numeric(0),
                      mean = numeric(0), sd = numeric(0))
  }
  width <- if (!is.null(out$sd_total)) out$sd_total else out$sd
  out$lower <- out$mean - q * width
  out$upper <- out$mean + q * width
  out$time <- vm_from_model_time(out$time, fit$time_info)
  out <- vm_level_columns(fit, out)
  rownames(out) <- NULL
  out
}

# With random levels the state x(t) is one thing and the series' level b another: the rows of
# the native "level:<component>" histories become the columns `level` and `level_sd` of their
# component's rows (the level is the same at every time).
vm_level_columns <- function(fit, out) {
  if (!isTRUE(fit$model$structure$has_levels)) return(out)
  if (!is.null(fit$model$structure$random_terms)) return(vm_coef_columns(fit, out))
  lev <- startsWith(out$component, "level:")
  key <- function(comp, i) paste(out$series[i], comp, format(out$time[i]), sep = "\r")
  at <- match(key(out$component[!lev], which(!lev)),
              key(sub("^level:", "", out$component[lev]), which(lev)))
  src <- which(lev)[at]
  state <- out[!lev, , drop = FALSE]
  state$level <- out$mean[src]
  state$level_sd <- out$sd[src]
  state
}

# The state x(t) at the instants of rows of newdata, with random levels: the component alone,
# its series' level in a column of its own, as the state histories give them.
vm_predict_level_states <- function(object, obs, interval, level) {
  if (!is.null(object$by)) {
    return(vm_by_obs(object, obs, function(f, o) vm_predict_level_states(f, o, interval, level)))
  }
  vm_require_instants(obs, "random levels", "which includes the level, for them")
  st <- object$model$structure
  d <- st$d
  theta <- vm_natural(st, object$par)$theta
  k <- match(obs$component, object$model$components)
  out <- data.frame(series = obs$series, component = obs$component,
                    time = vm_from_model_time(obs$end, object$time_info), mean = NA_real_,
                    sd = NA_real_, stringsAsFactors = FALSE)
  lev <- out[c("mean", "sd")]
  # with random coefficients p columns per component, b:<term> and b_sd:<term>
  terms <- st$random_terms
  p <- max(length(terms), 1L)
  coef_mean <- coef_sd <- matrix(NA_real_, nrow(obs), p)
  for (h in vm_hist_at_rows(object, obs)) {
    rows <- h$rows
    out$mean[rows] <- h$mean[cbind(h$at, k[rows])] + theta[k[rows]]
    out$sd[rows] <- h$sd[cbind(h$at, k[rows])]
    for (j in seq_len(p)) {
      coef_mean[rows, j] <- h$mean[cbind(h$at, d + (k[rows] - 1L) * p + j)]
      coef_sd[rows, j] <- h$sd[cbind(h$at, d + (k[rows] - 1L) * p + j)]
    }
    lev$mean[rows] <- coef_mean[rows, 1]
    lev$sd[rows] <- coef_sd[rows, 1]
  }
  if (interval != "none") {
    q <- stats::qnorm((1 + level) / 2)
    out$lower <- out$mean - q * out$sd
    out$upper <- out$mean + q * out$sd
  }
  if (is.null(terms)) {
    out$level <- lev$mean
    out$level_sd <- lev$sd
  } else {
    for (j in seq_along(terms)) {
      out[[paste0("b:", terms[j])]] <- coef_mean[, j]
      out[[paste0("b_sd:", terms[j])]] <- coef_sd[, j]
    }
  }
  rownames(out) <- NULL
  out
}

# The smoothed native histories of each series of `obs` at the instants of its rows, given all
# fitted data of that series and computed on a model of that series alone: per series, its
# `rows`, the history `mean` and `sd` (times x native components) and the history row `at` of
# each row.
vm_hist_at_rows <- function(object, obs) {
  st <- object$model$structure
  spec <- vm_fit_spec(object)
  data_rows <- split(seq_along(spec$series),
                     factor(spec$series, levels = seq_along(st$series) - 1L))
  lapply(split(seq_len(nrow(obs)), match(obs$series, st$series)), function(rows) {
    s <- match(obs$series[rows[1]], st$series) - 1L
    h <- vm_handle_for(object, sort(unique(obs$end[rows])), series = s,
                       rows = data_rows[[s + 1L]], spec = spec)
    hist <- vm_call("quorlet__hist", h, unname(object$par))
    list(rows = rows, mean = hist[["hist.mean"]][[1]], sd = hist[["hist.sd"]][[1]],
         at = match(obs$end[rows], hist[["hist.time"]][[1]]))
  })
}
