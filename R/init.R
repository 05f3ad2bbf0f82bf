# Automatic starting values from moments of the data (on the internal scale of the fit): per
# component the mean, the variance around the offsets, and a decay rate and a share of
# measurement error from the correlations of neighbouring observations at their spacings. A full
# drift starts diagonal. The drift is then pushed until the parameter space accepts it.
#
# rate_mult and signal_share move the start for restarts: the decay rates are multiplied by
# rate_mult, and signal_share (when given) replaces the estimated share of the state in the
# variance of an observation.

vm_init <- function(prep, rate_mult = 1, signal_share = NULL) {
  st <- prep$model$structure
  if (isTRUE(st$has_loadings)) return(vm_init_loadings(prep, rate_mult, signal_share))
  el <- st$elements
  d <- st$d
  k_obs <- prep$variable + 1L
  dat <- vm_init_data(prep, st, d, signal_share)
  rate_k <- rate_mult * dat$rate
  guess <- vm_init_dynamics(el, d, dat$guess, rate_k, dat$var * dat$share)
  guess[el$member == "theta"] <- dat$mean + dat$shift
  if (st$has_start) {
    first <- vapply(seq_len(d), function(k) {
      y <- prep$value[k_obs == k]
      if (length(y)) y[which.min(prep$end[k_obs == k])] else dat$mean[k]
    }, numeric(1))
    guess[el$member == "start"] <- first
  }
  vm_init_finish(prep, st, guess, dat$share, dat$var, rate_k)
}

# What every start takes from the data, per observed variable: the mean, the offsets and
# covariate effects on what the means leave, and the moments of the level that remains.
vm_init_data <- function(prep, st, n_var, signal_share) {
  el <- st$elements
  k_obs <- prep$variable + 1L
  mean_k <- vapply(seq_len(n_var), function(k) {
    y <- prep$value[k_obs == k]
    if (length(y)) mean(y) else 0
  }, numeric(1))
  offsets <- vm_init_offsets(prep, st, stats::setNames(el$fixed, el$name),
                             prep$value - mean_k[k_obs])
  guess <- offsets$guess
  level <- offsets$level
  if (st$has_exo) {
    is_beta <- el$member == "beta"
    guess[is_beta] <- vm_init_beta(prep, level)
    level <- level - as.vector(prep$exo %*% guess[is_beta])
  }
  if (isTRUE(st$has_levels)) {
    lv <- if (is.null(prep$random_design)) vm_init_levels(prep, level, n_var) else
      vm_init_coefs(prep, level, n_var)
    level <- lv$within
    sd <- lv$sd
    q <- length(sd)
    guess[el$member == "psi"] <- t(diag(sd, q))[upper.tri(diag(q), diag = TRUE)]
  }
  has_add <- "add" %in% prep$model$error
  mom <- lapply(seq_len(n_var), function(k) vm_moments(prep, level, k, has_add))
  list(guess = guess, mean = mean_k, shift = offsets$shift, cell = offsets$cell, level = level,
       var = vapply(mom, `[[`, numeric(1), "var"),
       rate = vapply(mom, `[[`, numeric(1), "rate"),
       share = rep_len(signal_share %||% vapply(mom, `[[`, numeric(1), "share"), n_var))
}

# A diagonal start of the dynamics through the fixed left-hand side P0: A0 = P0 diag(rate) and
# L = P0 diag(sqrt(2 rate state_var)), so that each component has its decay rate and its
# stationary variance.
vm_init_dynamics <- function(el, d, guess, rate, state_var) {
  is_member <- function(m) el$member == m
  P0 <- matrix(ifelse(is.na(el$fixed[is_member("lhs")]), as.vector(diag(d)),
                      el$fixed[is_member("lhs")]), d, d)
  guess[is_member("lhs")] <- as.vector(P0)
  guess[is_member("drift")] <- as.vector(P0 %*% diag(rate, d))
  L0 <- P0 %*% diag(sqrt(2 * rate * state_var), d)
  guess[is_member("sigma")] <- t(L0)[upper.tri(L0, diag = TRUE)]
  guess
}

# Measurement error (the share of the variance of each observed variable that the state does
# not explain, less the known variance of the observations), then the parameter vector: fixed
# elements keep their values, a shared parameter starts at the mean of its elements.
vm_init_finish <- function(prep, st, guess, share_k, var_k, rate) {
  el <- st$elements
  is_member <- function(m) el$member == m
  k_obs <- prep$variable + 1L
  index <- if (st$error_by == "group") prep$group else prep$variable
  noise_k <- (1 - share_k) * var_k
  guess[is_member("var_add")] <- vapply(seq_along(st$index_names) - 1L, function(i) {
    k <- k_obs[index == i]
    if (!length(k)) return(mean(noise_k))
    max(mean(noise_k[k]) - mean(prep$variance[index == i]), 0.05 * mean(var_k[k]))
  }, numeric(1))
  guess[is_member("var_mult")] <- 1
  guess[is_member("var_pow")] <- 1
  guess <- vm_init_walks(prep, guess, is_member)
  if (isTRUE(st$has_inputs)) guess[is_member("input")] <- vm_init_inputs(prep, st, guess, rate)
  guess <- ifelse(is.na(el$fixed), guess, el$fixed)
  free <- !is.na(el$param)
  init <- vapply(seq_len(st$n_par), function(k) mean(guess[free & el$param == k]), numeric(1))
  init <- stats::setNames(init, st$par_names)
  vm_make_valid(st, init, rate)
}

# Offsets: mean residual per cell, shifted so that fixed cells keep their values. Returns the
# guess with its offsets, the shift, the residual level after the offsets and each
# observation's cell.
vm_init_offsets <- function(prep, st, guess, resid) {
  el <- st$elements
  off <- which(el$member == "offset")
  n_cells <- length(off)
  cell <- prep$group + if (n_cells > st$n_groups) prep$series * st$n_groups else 0L
  cell_mean <- vapply(seq_len(n_cells) - 1L, function(c) {
    r <- resid[cell == c]
    if (length(r)) mean(r) else NA_real_
  }, numeric(1))
  fixed_cells <- !is.na(el$fixed[off]) & !is.na(cell_mean)
  shift <- if (any(fixed_cells)) mean(cell_mean[fixed_cells] - el$fixed[off][fixed_cells]) else 0
  cell_mean[is.na(cell_mean)] <- shift
  guess[off] <- ifelse(is.na(el$fixed[off]), cell_mean - shift, el$fixed[off])
  list(guess = guess, shift = shift, level = resid - (guess[off][cell + 1L] - shift), cell = cell)
}

# With loadings the moments are those of the observed variables. Component j takes its scale
# from an anchor variable (its largest fixed loading, else its first free one); the free
# loadings of a variable share its state variance equally among the components it loads on.
vm_init_loadings <- function(prep, rate_mult, signal_share) {
  st <- prep$model$structure
  el <- st$elements
  d <- st$d
  Lp <- prep$model$loadings
  nv <- nrow(Lp)
  k_obs <- prep$variable + 1L
  dat <- vm_init_data(prep, st, nv, signal_share)
  guess <- dat$guess
  is_member <- function(m) el$member == m
  signal_k <- dat$var * dat$share

  L0 <- Lp
  state_var <- rate <- numeric(d)
  anchor <- integer(d)
  for (j in seq_len(d)) {
    fixed <- which(!is.na(Lp[, j]) & Lp[, j] != 0)
    a <- if (length(fixed)) fixed[which.max(abs(Lp[fixed, j]))] else which(is.na(Lp[, j]))[1]
    anchor[j] <- a
    if (is.na(L0[a, j])) L0[a, j] <- 1
    state_var[j] <- signal_k[a] / L0[a, j]^2
    rate[j] <- rate_mult * dat$rate[a]
  }
  fa <- vm_init_factors(prep, dat, Lp, signal_k)
  if (!is.null(fa)) {
    L0 <- fa$loadings
    state_var <- fa$state_var
  } else {
    for (k in seq_len(nv)) {
      free <- which(is.na(L0[k, ]))
      if (length(free)) L0[k, free] <- sqrt(signal_k[k] / state_var[free] / length(free))
    }
  }
  guess[is_member("loading")] <- as.vector(L0)
  guess <- vm_init_dynamics(el, d, guess, rate, state_var)
  # Theta from the observations whose offsets are fixed (all of them when none is), in least
  # squares on L theta; the free offsets then take the rest of each cell's mean.
  off <- which(is_member("offset"))
  cell <- dat$cell
  off_fixed <- !is.na(el$fixed[off])[cell + 1L]
  use <- if (any(off_fixed)) off_fixed else rep(TRUE, length(cell))
  known <- ifelse(off_fixed, el$fixed[off][cell + 1L], 0)
  th <- tryCatch(qr.coef(qr(L0[k_obs[use], , drop = FALSE]), (prep$value - known)[use]),
                 error = function(e) rep(0, d))
  th[!is.finite(th)] <- 0
  th_fixed <- el$fixed[is_member("theta")]
  th <- ifelse(is.na(th_fixed), th, th_fixed)
  guess[is_member("theta")] <- th
  fit_k <- as.vector(L0 %*% th)[k_obs]
  for (c in which(is.na(el$fixed[off]))) {
    r <- (prep$value - fit_k)[cell == c - 1L]
    if (length(r)) guess[off[c]] <- mean(r)
  }
  if (st$has_start) guess[is_member("start")] <- th
  vm_init_finish(prep, st, guess, dat$share, dat$var, rate)
}

# A factor analysis of the observed variables at shared times: the leading eigenvectors of their
# covariance, scaled by the roots of the eigenvalues, are loadings of uncorrelated unit
# factors; a change of basis T of the factors then meets the fixed loadings (column j of
# Lambda T matches the fixed entries of column j in least squares), and the factors' variances
# follow from T. NULL (the caller's start) where the data or the pattern do not allow it.
vm_init_factors <- function(prep, dat, Lp, signal_k) {
  d <- ncol(Lp)
  nv <- nrow(Lp)
  if (nv < 2 || nv <= d) return(NULL)
  key <- paste(prep$series, signif(prep$end, 12))
  cells <- unique(key)
  Y <- matrix(NA_real_, length(cells), nv)
  Y[cbind(match(key, cells), prep$variable + 1L)] <- dat$level
  C <- suppressWarnings(stats::cov(Y, use = "pairwise.complete.obs"))
  if (anyNA(C)) return(NULL)
  e <- eigen(C, symmetric = TRUE)
  if (any(e$values[seq_len(d)] <= 0)) return(NULL)
  Lam <- e$vectors[, seq_len(d), drop = FALSE] %*% diag(sqrt(e$values[seq_len(d)]), d)
  Tm <- matrix(0, d, d)
  for (j in seq_len(d)) {
    fixed <- which(!is.na(Lp[, j]))
    if (!length(fixed)) return(NULL)
    t_j <- tryCatch(qr.coef(qr(Lam[fixed, , drop = FALSE]), Lp[fixed, j]),
                    error = function(e) NULL)
    if (is.null(t_j) || anyNA(t_j)) return(NULL)
    Tm[, j] <- t_j
  }
  Ti <- tryCatch(solve(Tm), error = function(e) NULL)
  if (is.null(Ti)) return(NULL)
  L0 <- Lam %*% Tm
  L0 <- ifelse(is.na(Lp), L0, Lp)
  state_var <- diag(Ti %*% t(Ti))
  if (any(!is.finite(state_var) | state_var <= 0) || any(!is.finite(L0))) return(NULL)
  list(loadings = L0, state_var = state_var)
}

# A walk (a component whose drift column is fixed at zero) has no stationary variance to start
# from. For a walk plus measurement error the mean squared increments at lags 1 and 2 (spacings
# h1 < h2) are D = q h + 2 v, so q = (D2 - D1) / (h2 - h1) and v = (D1 - q h1) / 2. A component
# that no observation sees and that moves an observed one at a fixed rate (a trend's slope)
# starts at the observed one's mean change per unit of time, which is then taken out of its
# increments, and with a noise that moves the observed one by a fraction of q over a spacing.
# Other components (stationary ones beside a walk) keep their stationary starts.
vm_init_walks <- function(prep, guess, is_member) {
  st <- prep$model$structure
  A0 <- vm_fixed_drift(st)
  if (isTRUE(st$has_loadings) || !vm_has_walk_start(st) || is.null(A0)) return(guess)
  walk <- colSums(is.na(A0) | A0 != 0) == 0
  if (!any(walk)) return(guess)
  d <- st$d
  k_obs <- prep$variable + 1L
  seen <- vapply(seq_len(d), function(k) sum(k_obs == k) > 2, logical(1))
  drives <- function(j) which(seen & !is.na(A0[, j]) & A0[, j] != 0)[1]
  driven <- vapply(seq_len(d), function(j) if (seen[j]) NA_integer_ else drives(j), integer(1))
  mom <- vapply(seq_len(d), function(k) {
    if (!seen[k]) return(c(q = NA, v = NA, h = NA, rate = NA))
    vm_walk_moments(prep, k_obs == k, detrend = k %in% driven)
  }, numeric(4))
  L <- matrix(0, d, d)
  L[upper.tri(L, diag = TRUE)] <- guess[is_member("sigma")]
  L <- t(L)
  q_seen <- mean(mom["q", walk], na.rm = TRUE)
  h_seen <- mean(mom["h", walk], na.rm = TRUE)
  for (k in which(walk | !is.na(driven))) {
    if (is.finite(mom["q", k])) {
      L[k, ] <- 0
      L[k, k] <- sqrt(mom["q", k])
    } else if (!seen[k] && is.finite(q_seen)) {
      L[k, ] <- 0
      L[k, k] <- sqrt(0.3 * q_seen) / h_seen
    }
  }
  guess[is_member("sigma")] <- t(L)[upper.tri(L, diag = TRUE)]
  start <- which(is_member("start"))
  for (j in which(!is.na(driven) & st$has_start)) {
    r <- mom["rate", driven[j]]
    if (is.finite(r)) guess[start[j]] <- -r / A0[driven[j], j]
  }
  if (any(is_member("var_add")) && st$error_by == "component") {
    v <- mom["v", ]
    add <- which(is_member("var_add"))
    keep <- walk & is.finite(v)
    if (length(add) == d && any(keep)) guess[add[keep]] <- v[keep]
  }
  guess
}

# The increments of one walk at lags 1 and 2 (see vm_init_walks); with `detrend`, about their
# mean change per unit of time.
vm_walk_moments <- function(prep, on, detrend = FALSE) {
  keep <- which(on)
  t_all <- (prep$start + prep$end) / 2
  keep <- keep[order(prep$series[keep], t_all[keep])]
  y <- prep$value[keep]
  t <- t_all[keep]
  s <- prep$series[keep]
  lagged <- function(lag) {
    i <- seq_len(max(length(keep) - lag, 0))
    same <- s[i] == s[i + lag] & t[i + lag] > t[i]
    list(dy = (y[i + lag] - y[i])[same], dt = (t[i + lag] - t[i])[same])
  }
  l1 <- lagged(1)
  l2 <- lagged(2)
  none <- c(q = NA, v = NA, h = NA, rate = NA)
  if (length(l2$dt) < 2) return(none)
  rate <- sum(l1$dy) / sum(l1$dt)
  if (!is.finite(rate)) rate <- 0
  b <- if (detrend) rate else 0
  D1 <- mean((l1$dy - b * l1$dt)^2)
  D2 <- mean((l2$dy - b * l2$dt)^2)
  h1 <- mean(l1$dt)
  h2 <- mean(l2$dt)
  if (!(h2 > h1) || !(D1 > 0)) return(none)
  q <- max((D2 - D1) / (h2 - h1), 0.05 * D1 / h1)
  v <- max((D1 - q * h1) / 2, 0.05 * D1)
  c(q = q, v = v, h = h1, rate = rate)
}

# Moments of one component: the variance of its level, and from neighbouring observations of a
# series, at lags 1 and 2 with median spacings h1 < h2, rho(h) = share * exp(-rate h), so
#   rate = log(rho1 / rho2) / (h2 - h1),  share = rho1 exp(rate h1);
# without measurement error share = 1 and rate = -log(rho1) / h1.
vm_moments <- function(prep, level, k, has_add) {
  keep <- prep$variable == k - 1L
  y <- level[keep]
  v <- if (length(y) > 1) mean(y^2) else 1
  if (!is.finite(v) || v <= 0) v <- 1
  t <- (prep$start[keep] + prep$end[keep]) / 2
  s <- prep$series[keep]
  o <- order(s, t)
  y <- y[o] / sqrt(v)
  t <- t[o]
  s <- s[o]
  lagged <- function(l) {
    n <- length(y)
    if (n <= l) return(c(rho = NA, h = NA))
    i <- seq_len(n - l)
    same <- s[i] == s[i + l] & t[i + l] > t[i]
    if (sum(same) < 3) return(c(rho = NA, h = NA))
    c(rho = mean(y[i][same] * y[i + l][same]), h = stats::median(t[i + l][same] - t[i][same]))
  }
  l1 <- lagged(1)
  l2 <- lagged(2)
  clip <- function(x, lo, hi) min(max(x, lo), hi)
  rate <- 1
  share <- if (has_add) 0.9 else 1
  if (is.finite(l1[["rho"]])) {
    rho1 <- clip(l1[["rho"]], 0.02, 0.98)
    rate <- -log(rho1) / l1[["h"]]
    if (has_add && is.finite(l2[["rho"]]) && l2[["h"]] > l1[["h"]]) {
      rho2 <- clip(l2[["rho"]], 0.01, rho1 * 0.999)
      r <- log(rho1 / rho2) / (l2[["h"]] - l1[["h"]])
      sh <- rho1 * exp(r * l1[["h"]])
      if (is.finite(r) && is.finite(sh)) {
        rate <- r
        share <- clip(sh, 0.3, 0.98)
      }
    }
  }
  list(var = v, rate = clip(rate, 1e-3, 10), share = share)
}

vm_init_beta <- function(prep, resid) {
  X <- prep$exo
  b <- tryCatch(qr.coef(qr(X), resid), error = function(e) rep(0, ncol(X)))
  b[!is.finite(b)] <- 0
  b
}

# A guess that violates mean reversion (through fixed entries of the user) gets a larger
# diagonal of its free drift entries until the drift is accepted. A pattern with fixed zeros on
# the diagonal (a level driven by its own rate, as in a second-order model) makes the diagonal
# start singular: its free entries that start at 0 start at a decay rate of the data instead.
vm_make_valid <- function(st, init, rate_k) {
  el <- st$elements
  is_drift <- el$member == "drift" & !is.na(el$param)
  diag_params <- unique(el$param[is_drift & vm_is_diag_element(el, st$d)])
  zero_params <- unique(el$param[is_drift])
  zero_params <- zero_params[init[zero_params] == 0]
  if (length(zero_params) && vm_singular_drift(vm_natural(st, init)$drift)) {
    init[zero_params] <- mean(rate_k)
  }
  for (i in 1:30) {
    nat <- vm_natural(st, init)
    if (nat$valid || length(diag_params) == 0) break
    init[diag_params] <- init[diag_params] * 2 + mean(rate_k)
  }
  init
}

vm_singular_drift <- function(A) {
  s <- svd(A, nu = 0, nv = 0)$d
  !all(is.finite(s)) || min(s) <= 1e-12 * max(s, 1e-300)
}

vm_is_diag_element <- function(el, d) {
  is_drift <- el$member == "drift"
  pos <- cumsum(is_drift)
  ok <- rep(FALSE, nrow(el))
  k <- pos[is_drift] - 1L
  ok[is_drift] <- (k %/% d) == (k %% d)
  ok
}

# Random levels: per component the spread of the series means beyond what the spread within the
# series explains (a mean of n values of variance w varies by w / n), at least a twentieth of
# the total variance; the moments of the state are then taken within the series.
vm_init_levels <- function(prep, level, d) {
  k_obs <- prep$variable + 1L
  within <- level
  sd <- vapply(seq_len(d), function(k) {
    on <- k_obs == k
    if (!any(on)) return(1)
    y <- level[on]
    s <- prep$series[on]
    means <- tapply(y, s, mean)
    counts <- tapply(y, s, length)
    within[on] <<- y - means[as.character(s)]
    w <- if (any(counts > 1)) sum((y - means[as.character(s)])^2) / max(sum(counts - 1), 1) else 0
    total <- if (length(y) > 1) stats::var(y) else 1
    between <- if (length(means) > 1) stats::var(as.vector(means)) - w * mean(1 / counts) else 0
    sqrt(max(between, 0.05 * total, 1e-8))
  }, numeric(1))
  list(sd = sd, within = within)
}

# Input effects: a regression of each component's level (its values less the mean's guess) on
# the responses of the inputs at its decay rate, exp(-r (t - t_e)) v of an impulse v at t_e and
# the integral of exp(-r (t - s)) u(s) of a held input; fixed effects are taken off first.
vm_init_inputs <- function(prep, st, guess, rate) {
  el <- st$elements
  on <- el$member == "input"
  out <- ifelse(is.na(el$fixed[on]), 0, el$fixed[on])
  ev <- prep$inputs
  if (isTRUE(st$has_loadings) || is.null(ev) || !length(ev$time)) return(out)
  d <- st$d
  k <- length(st$inputs)
  t_obs <- (prep$start + prep$end) / 2
  theta <- guess[el$member == "theta"]
  for (i in seq_len(d)) {
    obs <- which(prep$variable == i - 1L)
    if (!length(obs)) next
    X <- vapply(seq_len(k), function(j) {
      vm_input_response(ev, j, st$inputs[j] == "impulse", rate[i], prep$series[obs], t_obs[obs])
    }, numeric(length(obs)))
    X <- matrix(X, length(obs))
    cells <- (seq_len(k) - 1L) * d + i
    free <- is.na(el$fixed[on][cells])
    y <- prep$value[obs] - theta[i] - X[, !free, drop = FALSE] %*% out[cells[!free]]
    if (!any(free)) next
    b <- tryCatch(qr.solve(X[, free, drop = FALSE], y), error = function(e) rep(0, sum(free)))
    out[cells[free]] <- ifelse(is.finite(b), b, 0)
  }
  out
}

vm_input_response <- function(ev, j, impulse, r, series, t) {
  out <- numeric(length(t))
  decay <- function(h) if (r > 0) exp(-r * h) else rep(1, length(h))
  for (s in unique(series)) {
    at <- which(series == s)
    e <- which(ev$series == s & !is.na(ev$values[, j]))
    if (!length(e)) next
    e <- e[order(ev$time[e])]
    te <- ev$time[e]
    v <- ev$values[e, j]
    out[at] <- vapply(t[at], function(x) {
      if (impulse) return(sum((v * decay(x - te))[te <= x]))
      a <- te
      b <- pmin(c(te[-1], Inf), x)
      ok <- a < b
      if (!any(ok)) return(0)
      a <- a[ok]; b <- b[ok]
      if (r > 0) sum(v[ok] * (exp(-r * (x - b)) - exp(-r * (x - a))) / r) else sum(v[ok] * (b - a))
    }, numeric(1))
  }
  out
}
