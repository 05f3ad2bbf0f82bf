# Automatic starting values from simple summaries of the data: means and variances per
# component, a mean-reversion rate from the spacing and span of the times, the diffusion that
# makes the stationary variance match, offsets from group means and covariate effects from
# least squares. The drift is then pushed until the parameter space accepts it.

vm_init <- function(prep) {
  model <- prep$model
  st <- model$structure
  el <- st$elements
  d <- st$d
  comp <- model$components
  has_add <- "add" %in% model$error

  mean_k <- var_k <- rate_k <- numeric(d)
  mid <- (prep$start + prep$end) / 2
  for (k in seq_len(d)) {
    y <- prep$value[prep$variable == k - 1L]
    mean_k[k] <- if (length(y)) mean(y) else 0
    var_k[k] <- if (length(y) > 1) stats::var(y) else NA
    if (!is.finite(var_k[k]) || var_k[k] <= 0) var_k[k] <- max(mean_k[k]^2, 1)
    times <- sort(unique(mid[prep$variable == k - 1L]))
    span <- if (length(times) > 1) diff(range(times)) else 0
    gap <- if (length(times) > 1) stats::median(diff(times)) else 0
    rate_k[k] <- if (span > 0) 1 / max(2 * gap, span / 20) else 1
  }
  state_var <- var_k * if (has_add) 0.9 else 1

  # Offsets: mean residual per cell, shifted so that fixed cells keep their values.
  resid <- prep$value - mean_k[prep$variable + 1L]
  guess <- stats::setNames(el$fixed, el$name)
  is_member <- function(m) el$member == m
  off <- which(is_member("offset"))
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

  P0 <- matrix(ifelse(is.na(el$fixed[is_member("lhs")]), as.vector(diag(d)),
                      el$fixed[is_member("lhs")]), d, d)
  A0 <- P0 %*% diag(rate_k, d)
  L0 <- P0 %*% diag(sqrt(2 * rate_k * state_var), d)
  guess[is_member("lhs")] <- as.vector(P0)
  guess[is_member("drift")] <- as.vector(A0)
  guess[is_member("sigma")] <- t(L0)[upper.tri(L0, diag = TRUE)]
  guess[is_member("theta")] <- mean_k + shift
  if (st$has_start) {
    first <- vapply(seq_len(d), function(k) {
      y <- prep$value[prep$variable == k - 1L]
      if (length(y)) y[which.min(prep$end[prep$variable == k - 1L])] else mean_k[k]
    }, numeric(1))
    guess[is_member("start")] <- first
  }
  index <- if (st$error_by == "group") prep$group else prep$variable
  guess[is_member("var_add")] <- vapply(seq_along(st$index_names) - 1L, function(i) {
    r <- resid[index == i]
    0.1 * if (length(r) > 1 && stats::var(r) > 0) stats::var(r) else mean(var_k)
  }, numeric(1))
  guess[is_member("var_mult")] <- 1
  guess[is_member("var_pow")] <- 1
  if (st$has_exo) guess[is_member("beta")] <- vm_init_beta(prep, resid - guess[off][cell + 1L])

  # Fixed elements keep their values; a shared parameter starts at the mean of its elements.
  guess <- ifelse(is.na(el$fixed), guess, el$fixed)
  free <- !is.na(el$param)
  init <- vapply(seq_len(st$n_par), function(k) mean(guess[free & el$param == k]), numeric(1))
  init <- stats::setNames(init, st$par_names)
  vm_make_valid(st, init, rate_k)
}

vm_init_beta <- function(prep, resid) {
  X <- prep$exo
  b <- tryCatch(qr.coef(qr(X), resid), error = function(e) rep(0, ncol(X)))
  b[!is.finite(b)] <- 0
  b
}

# A guess that violates mean reversion (through fixed entries of the user) gets a larger
# diagonal of its free drift entries until the drift is accepted.
vm_make_valid <- function(st, init, rate_k) {
  el <- st$elements
  diag_params <- unique(el$param[el$member == "drift" & !is.na(el$param) &
                                   vm_is_diag_element(el, st$d)])
  for (i in 1:30) {
    nat <- vm_natural(st, init)
    if (nat$valid || length(diag_params) == 0) break
    init[diag_params] <- init[diag_params] * 2 + mean(rate_k)
  }
  init
}

vm_is_diag_element <- function(el, d) {
  is_drift <- el$member == "drift"
  pos <- cumsum(is_drift)
  ok <- rep(FALSE, nrow(el))
  k <- pos[is_drift] - 1L
  ok[is_drift] <- (k %/% d) == (k %% d)
  ok
}
