# Inputs that drive the state, at the native level: a vm_model with an effects matrix B and a
# table of input events, and the dense reference for it.
#
# API
# vm_with_inputs(model, B, impulse, events)  the model with inputs: B an n x k matrix of entries
#   (numbers or names of free parameters, which must be among model$parNames), impulse one flag
#   per input, events a data frame (series 0-based, time, one column per input: NA = unchanged
#   held value, or no impulse). The result keeps B, impulse and events.
# bf_input_shift(model, par, s)  per observation row of series s (bf_moments' rows), the mean
#   the inputs add to the observation: dm = (-A m + B u) dt with m(-inf) = 0, held u piecewise
#   constant, jumps m <- m + B v at the impulses (an observation at that time sees them), an
#   average the mean over its interval; from exponentials of the augmented generator
#   [[-A, b, 0], [0, 0, 0], [I, 0, 0]] acting on (m, 1, running integral of m).
# bf_input_loglik(model, par)  the exact log-likelihood with inputs (bf_moments shifted).
# bf_input_walk(model, par, s, times)  the inputs' mean m and its running integral at times.
# bf_input_smooth(model, par)  per series the smoothed state means (deviations from theta) at
#   the model's output times, conditioned as bf_smooth does, with the inputs' mean.

vm_with_inputs <- function(model, B, impulse, events) {
  n <- model$n
  k <- length(impulse)
  entries <- vm_entries(B)
  stopifnot(length(entries) == n * k)
  spec <- vm_spec(entries, model$parNames)
  vals <- t(as.matrix(events[, -(1:2), drop = FALSE]))
  dimnames(vals) <- NULL
  inputs <- list(spec = spec, impulse = as.integer(impulse), series = as.integer(events$series),
                 time = as.numeric(events$time), values = vals + 0)
  aux <- model$args$obsAux
  model$args$obsAux <- list(loadings = if (is.matrix(aux)) aux else NULL,
                            levels = if (is.list(aux)) aux$levels else NULL, inputs = inputs)
  model$inputs <- list(entries = entries, impulse = as.logical(impulse), events = events, k = k)
  model
}

bf_input_B <- function(model, par) {
  if (!is.null(names(par))) par <- par[model$parNames]
  par <- setNames(as.numeric(par), model$parNames)
  matrix(vm_values(model$inputs$entries, par), model$n, model$inputs$k)
}

# m and the running integral I of the input mean at the query times of series s (after the
# jumps at each time).
bf_input_walk <- function(model, par, s, times) {
  n <- model$n
  nat <- model$natural(par)
  B <- bf_input_B(model, par)
  ev <- model$inputs$events
  ev <- ev[ev$series == s, , drop = FALSE]
  imp <- model$inputs$impulse
  grid <- sort(unique(c(times, ev$time)))
  u <- numeric(model$inputs$k)
  m <- I <- numeric(n)
  at_m <- at_i <- matrix(0, length(grid), n)
  for (i in seq_along(grid)) {
    t <- grid[i]
    if (i > 1) {
      M <- matrix(0, 2 * n + 1, 2 * n + 1)
      M[1:n, 1:n] <- -nat$A
      M[1:n, n + 1] <- B %*% ifelse(imp, 0, u)
      M[n + 1 + 1:n, 1:n] <- diag(n)
      y <- bf_expm(M * (t - grid[i - 1])) %*% c(m, 1, I)
      m <- y[1:n]
      I <- y[n + 1 + 1:n]
    }
    for (e in which(ev$time == t)) {
      v <- as.numeric(ev[e, -(1:2)])
      m <- m + drop(B %*% ifelse(imp & !is.na(v), v, 0))
      u <- ifelse(!imp & !is.na(v), v, u)
    }
    at_m[i, ] <- m
    at_i[i, ] <- I
  }
  k <- match(times, grid)
  list(m = at_m[k, , drop = FALSE], I = at_i[k, , drop = FALSE])
}

bf_input_shift <- function(model, par = model$par, s = 0) {
  n <- model$n
  nat <- model$natural(par)
  obs <- model$data[model$data$series == s, , drop = FALSE]
  w <- bf_input_walk(model, par, s, c(obs$start, obs$end))
  no <- nrow(obs)
  vapply(seq_len(no), function(j) {
    v <- obs$variable[j] + 1
    sel <- if (is.null(nat$loadings)) diag(n)[v, ] else nat$loadings[v, ]
    if (obs$start[j] >= obs$end[j]) return(sum(sel * w$m[no + j, ]))
    sum(sel * (w$I[no + j, ] - w$I[j, ])) / (obs$end[j] - obs$start[j])
  }, 0)
}

# Smoothed state means (deviations from theta) at the output times, as bf_smooth's but with the
# inputs' mean in the prior of the observations and of the states.
bf_input_smooth <- function(model, par = model$par) {
  nat <- model$natural(par)
  lapply(seq_len(model$nSeries) - 1, function(s) {
    J <- bf_joint(model, nat, s)
    w <- bf_input_walk(model, par, s, J$outT)$m
    mean <- J$muOut + as.vector(t(w))
    if (length(J$y)) {
      mean <- mean + drop(t(solve(J$S, t(J$Cout))) %*%
                            (J$y - J$mu - bf_input_shift(model, par, s)))
    }
    matrix(mean, length(J$outT), model$n, byrow = TRUE)
  })
}

bf_input_loglik <- function(model, par = model$par) {
  sum(vapply(seq_len(model$nSeries) - 1, function(s) {
    mo <- bf_moments(model, par, s)
    if (!length(mo$y)) return(0)
    bf_gauss_loglik(mo$y, mo$mu + bf_input_shift(model, par, s), mo$S)
  }, 0))
}
