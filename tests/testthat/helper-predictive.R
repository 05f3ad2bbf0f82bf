# The likelihood route to the distribution of an observation given all fitted data, kept as a
# reference for the smoother's: the log-likelihood of the series with one more observation y is
# log p(data) + log N(y; mu, V), a quadratic in y, so three evaluations give mu and V. Instants
# without loadings or levels read the smoothed histories at output times.

likelihood_route_predictive <- function(fit, obs) {
  shift <- vm_obs_shift(fit, obs)
  noise <- vm_obs_variance(fit, obs)
  signal <- rep(NA_real_, nrow(obs))
  signal_var <- rep(NA_real_, nrow(obs))
  # A loaded variable is a combination of components, and an observation with a random level
  # the sum of a component and its level, whose smoothed covariances the histories do not carry:
  # every row then goes through the likelihood.
  inst <- obs$start == obs$end & is.null(fit$model$loadings) & is.null(fit$model$random)
  offset <- vm_obs_offset(fit, obs)
  st <- fit$model$structure
  args <- vm_fit_spec(fit)
  data_rows <- split(seq_along(args$series), factor(args$series, levels = seq_along(st$series) - 1L))
  # One pass per series asked for, on a model of that series alone: the cost grows with the
  # rows asked for and the data of their series, never with the other series.
  for (rows in split(seq_len(nrow(obs)), match(obs$series, st$series))) {
    s <- match(obs$series[rows[1]], st$series) - 1L
    sargs <- vm_share_args(args, s, data_rows[[s + 1L]])
    at <- rows[inst[rows]]
    if (length(at)) {
      sm <- likelihood_route_smoothed_at(fit, sargs, obs[at, , drop = FALSE])
      signal[at] <- sm$mean + shift[at]
      signal_var[at] <- sm$var
    }
    for (i in rows[!inst[rows]]) {
      q <- likelihood_route_quadratic(fit, sargs, obs[i, , drop = FALSE])
      signal[i] <- q$mean + offset[i]
      signal_var[i] <- q$var
    }
  }
  data.frame(signal = signal, signal_var = signal_var, noise_var = noise, shift = shift)
}

likelihood_route_smoothed_at <- function(fit, sargs, obs) {
  st <- fit$model$structure
  sargs$output_times <- sort(unique(obs$end))
  sargs$level <- -1L  # silent
  hist <- vm_call("quorlet__hist", vm_new_handle(sargs), unname(fit$par))
  theta <- vm_natural(st, fit$par)$theta
  k <- match(obs$component, fit$model$components)
  at <- cbind(match(obs$end, hist[["hist.time"]][[1]]), k)
  list(mean = hist[["hist.mean"]][[1]][at] + theta[k], var = hist[["hist.sd"]][[1]][at]^2)
}

# The log-likelihood of the fitted series with one more observation y is
# log p(data) + log N(y; mu, V), a quadratic in y: three evaluations give mu and V exactly (to
# rounding). Used where the smoother has no closed form at hand (interval averages). The extra
# observation carries no group (so no offset) and a noise variance w of the scale of the
# component, so that V = Var(signal | data) + w is never zero, also where the data determine
# the signal exactly. Returns the mean without the offset and the variance of the signal.
likelihood_route_quadratic <- function(fit, sargs, row) {
  st <- fit$model$structure
  k <- match(row$component, vm_observed_names(fit$model))
  nat <- ou_matrices(fit)
  h <- if (is.null(nat$loadings)) replace(numeric(st$d), k, 1) else nat$loadings[k, ]
  w <- if (is.null(nat$stationary)) NA_real_ else sum(h * (nat$stationary %*% h))
  if (!is.finite(w) || w <= 0) w <- 1
  beta <- if (st$has_exo) sum(vm_exo_design(fit$model, row[fit$model$covariates], k - 1L) *
                              nat$beta) else 0
  at <- function(y0, h) {
    ll <- vapply(c(-h, 0, h), function(d) likelihood_route_loglik_with(fit, sargs, row, y0 + d, w),
                 numeric(1))
    if (any(!is.finite(ll))) {
      vm_stop("the likelihood of the fitted data with the requested observation cannot be ",
              "evaluated")
    }
    V <- -h^2 / (ll[3] - 2 * ll[2] + ll[1])
    list(mean = y0 + V * (ll[3] - ll[1]) / (2 * h), var = V)
  }
  q <- at(sum(h * nat$theta) + beta, sqrt(2 * w))
  # Steps far from the spread lose digits to rounding; one more round at the right scale.
  if (abs(log(2 * w / q$var)) > log(10)) q <- at(q$mean, sqrt(q$var))
  list(mean = q$mean, var = max(q$var - w, 0))
}

# Log-likelihood of the one series of `a` (the model specification of that series alone) with one more
# observation of value y, without group and with noise variance w.
likelihood_route_loglik_with <- function(fit, a, row, y, w) {
  a$value <- c(a$value, y)
  a$series <- c(a$series, 0L)
  a$variable <- c(a$variable, match(row$component, vm_observed_names(fit$model)) - 1L)
  a$group <- c(a$group, -1L)
  a$start_time <- c(a$start_time, row$start)
  a$end_time <- c(a$end_time, row$end)
  if (!is.null(a$exo)) {
    a$exo <- rbind(a$exo, unname(vm_exo_design(fit$model, as.matrix(row[fit$model$covariates]),
                                              a$variable[length(a$variable)])))
  }
  a$variance <- c(a$variance, w)
  a$output_times <- numeric(0)
  a$level <- -1L
  -vm_call("quorlet__fun", vm_new_handle(a), unname(fit$par))
}
