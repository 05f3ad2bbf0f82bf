# The distribution of an observation given all fitted data: its signal (state or interval average
# of the state, plus offset and covariate effects) and the measurement noise. `obs` is a data
# frame laid out like fit$obs (series, component, start, end, group, variance, covariates).

vm_obs_predictive <- function(fit, obs) {
  if (!is.null(fit$by)) return(vm_by_obs(fit, obs, vm_obs_predictive))
  shift <- vm_obs_shift(fit, obs)
  sm <- vm_smoothed_signal(fit, obs)
  data.frame(signal = sm$mean + shift, signal_var = sm$var,
             noise_var = vm_obs_variance(fit, obs), shift = shift)
}

# The smoothed signal of each row without offset and covariate effects (the state, its average,
# a loaded combination, with its random level) on the state scale: one smoother pass per series
# with rows, each row a point that conditions nothing.
vm_smoothed_signal <- function(fit, obs) {
  st <- fit$model$structure
  if (nrow(obs) == 0) return(list(mean = numeric(0), var = numeric(0)))
  k <- match(obs$component, vm_observed_names(fit$model))
  ev <- attr(obs, "input_events")
  h <- if (is.null(ev)) vm_handle(fit) else vm_handle_for(fit, events = ev)
  r <- vm_call("velmora__predictivedesign", h, unname(fit$par),
               match(obs$series, st$series) - 1L, k - 1L, as.numeric(obs$start),
               as.numeric(obs$end), NULL, vm_obs_random_design(fit, obs))
  if (any(!is.finite(r$mean)) || any(!is.finite(r$var))) {
    vm_stop("the smoothed distribution of the requested observations cannot be computed at ",
            "the estimate (the filter fails there)")
  }
  nat <- ou_matrices(fit)
  level <- if (is.null(nat$loadings)) nat$theta[k] else as.vector(nat$loadings %*% nat$theta)[k]
  list(mean = r$mean + unname(level), var = pmax(r$var, 0))
}

# Group offset plus covariate effects of each observation, so that value - shift is on the state
# scale.
vm_obs_shift <- function(fit, obs = fit$obs) {
  if (!is.null(fit$by)) return(vm_by_obs(fit, obs, vm_obs_shift))
  shift <- vm_obs_offset(fit, obs)
  if (fit$model$structure$has_exo) {
    X <- vm_exo_design(fit$model, as.matrix(obs[fit$model$covariates]),
                       match(obs$component, vm_observed_names(fit$model)) - 1L)
    shift <- shift + as.vector(X %*% ou_matrices(fit)$beta)
  }
  shift
}

vm_obs_offset <- function(fit, obs = fit$obs) {
  st <- fit$model$structure
  nat <- ou_matrices(fit)
  g <- if (st$has_groups) match(obs$group, st$group_names) else rep(1L, nrow(obs))
  s <- if (ncol(nat$offset) > 1) match(obs$series, st$series) else rep(1L, nrow(obs))
  nat$offset[cbind(g, s)]
}

# Measurement-noise variance of each observation: add + mult c (w / c)^pow for w > 0, add for
# w = 0, with the terms of the observation's group or component.
vm_obs_variance <- function(fit, obs = fit$obs) {
  if (!is.null(fit$by)) return(vm_by_obs(fit, obs, vm_obs_variance))
  st <- fit$model$structure
  nat <- ou_matrices(fit)
  idx <- if (st$error_by == "group") {
    if (st$has_groups) match(obs$group, st$group_names) else rep(1L, nrow(obs))
  } else {
    match(obs$component, vm_observed_names(fit$model))
  }
  w <- obs$variance
  c0 <- fit$var_center[idx]
  f <- ifelse(w > 0, c0 * (pmax(w, 0) / c0)^nat$var_pow[idx], 0)
  pmax(nat$var_add[idx] + nat$var_mult[idx] * f, 0)
}

