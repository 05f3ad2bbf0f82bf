# Covariates on the internal scale. A covariate far from 0 (a date, seconds since 1970, any
# column with a large mean) makes theta and its effect nearly collinear, and an interaction
# with a factor makes the factor's effect and the interaction's nearly collinear too: the
# optimiser then stalls on a ridge far from the maximum. The fit sees, instead, the covariate
# columns centred within each component and whitened,
#   z~ = (z - c_k) G^-1,   beta~ = G beta,   theta~_k = theta_k + c_k' beta,
# with the start of component k moving with theta_k, which is the same model (the state is
# shifted by c_k' beta, which the drift does not see): every value, standard error and
# log-likelihood is that of the model in the data's covariates, mapped back exactly.
#
# A shift needs somewhere to go: a component is centred only where its theta (and start) are
# free, unbounded and its own; a column only where its effect is free, unbounded and an effect
# of nothing else. Fixed effects and loadings keep their columns as they are. Effects shared
# between columns are centred and scaled alike, but not whitened with the others.
#
# The result is added to the scaling sc: C, the linear map of the free parameters on the data's
# scale that the element-wise map (a, b) of vm_scaling then follows, par' = a (C par) + b; the
# centres of the columns per component (exo_centre, d x p) and their transform (exo_T, p x p).
# C is NULL when nothing is centred, and every map is then the element-wise one.
# A column is far from 0 where its mean is this many times its spread within a component.
vm_centre_ratio <- 3

vm_centre_covariates <- function(sc, prep, bounds) {
  st <- prep$model$structure
  X <- prep$exo
  if (!isTRUE(st$has_exo) || is.null(X) || ncol(X) == 0 || isTRUE(st$has_loadings) ||
      st$n_par == 0) {
    return(sc)
  }
  el <- st$elements
  d <- st$d
  p <- ncol(X)
  k <- prep$variable + 1L
  open <- function(q) {
    !is.na(q) & is.infinite(bounds$lower[q]) & is.infinite(bounds$upper[q])
  }
  owned_by <- function(q, rows) all(which(el$param == q) %in% rows)

  beta_rows <- which(el$member == "beta")
  bp <- el$param[beta_rows]
  free_col <- vapply(seq_len(p), function(j) {
    open(bp[j]) && owned_by(bp[j], beta_rows)
  }, logical(1))
  if (!any(free_col)) return(sc)
  theta_rows <- which(el$member == "theta")
  start_rows <- which(el$member == "start")
  level_params <- lapply(seq_len(d), function(kk) {
    rows <- c(theta_rows[kk], if (length(start_rows)) start_rows[kk])
    q <- unique(el$param[rows])
    if (anyNA(q) || !all(open(q)) || !all(vapply(q, owned_by, logical(1), rows = rows))) {
      return(integer(0))
    }
    q
  })

  centre <- matrix(0, d, p)
  far <- FALSE
  for (kk in seq_len(d)) {
    on <- k == kk
    if (!length(level_params[[kk]]) || !any(on)) next
    Xk <- X[on, free_col, drop = FALSE]
    centre[kk, free_col] <- colMeans(Xk)
    spread <- sqrt(pmax(colMeans(Xk^2) - colMeans(Xk)^2, 0))
    far <- far || any(abs(colMeans(Xk)) > vm_centre_ratio * spread)
  }
  # Only covariates far from 0 need the new coordinates: elsewhere the optimiser's path from
  # the data's coordinates reaches the maximum, and the whitened ones can lead it to another.
  if (!far) return(sc)
  Xc <- X - centre[k, , drop = FALSE]
  rms <- function(x) {
    r <- sqrt(mean(x^2))
    if (is.finite(r) && r > 0) r else 1
  }

  C <- diag(st$n_par)
  Tm <- diag(p)
  # columns of their own effect are whitened together; shared effects scale their columns alike
  alone <- free_col & vapply(bp, function(q) !is.na(q) && sum(bp %in% q) == 1, logical(1))
  B <- which(alone)
  if (length(B)) {
    S <- crossprod(Xc[, B, drop = FALSE]) / nrow(Xc)
    G <- tryCatch(chol(S), error = function(e) NULL)
    # a singular block (a column the centring leaves at 0) is scaled, not whitened
    if (is.null(G) || min(diag(G)) <= 1e-10 * max(diag(G))) {
      G <- diag(apply(Xc[, B, drop = FALSE], 2, rms), length(B))
    }
    C[bp[B], bp[B]] <- G
    Tm[B, B] <- backsolve(G, diag(length(B)))
  }
  for (q in unique(bp[free_col & !alone])) {
    cols <- which(bp %in% q)
    g <- rms(rowSums(Xc[, cols, drop = FALSE]))
    C[q, q] <- g
    Tm[cols, cols] <- diag(1 / g, length(cols))
  }
  for (kk in seq_len(d)) {
    for (j in which(centre[kk, ] != 0)) {
      for (q in level_params[[kk]]) C[q, bp[j]] <- C[q, bp[j]] + centre[kk, j]
    }
  }
  sc$C <- C
  sc$exo_centre <- centre
  sc$exo_T <- Tm
  sc
}

# The covariates of the prepared data on the internal scale.
vm_centred_exo <- function(exo, variable, sc) {
  if (is.null(sc$exo_T) || is.null(exo)) return(exo)
  out <- (exo - sc$exo_centre[variable + 1L, , drop = FALSE]) %*% sc$exo_T
  dimnames(out) <- dimnames(exo)
  out
}

# The Jacobian of the internal parameters in the data's, d par' / d par.
vm_scaling_jacobian <- function(sc) {
  if (is.null(sc$C)) diag(sc$a, length(sc$a)) else sc$a * sc$C
}

# Bounds map element by element: a row of C that mixes parameters is a level or an effect
# without bounds.
vm_bounds_to_internal <- function(x, sc) {
  if (is.null(sc$C)) return(vm_to_internal(x, sc))
  sc$a * diag(sc$C) * x + sc$b
}

vm_bounds_from_internal <- function(x, sc) {
  if (is.null(sc$C)) return(vm_from_internal(x, sc))
  (x - sc$b) / sc$a / diag(sc$C)
}

# Values given for some parameters (k, on the data's scale) replace theirs in an internal vector.
vm_set_internal <- function(x, k, values, sc) {
  if (is.null(sc$C)) {
    x[k] <- sc$a[k] * values + sc$b[k]
    return(x)
  }
  y <- vm_from_internal(x, sc)
  y[k] <- values
  vm_to_internal(y, sc)
}

# The scaling with parameter j mapped on its own (a_j par_j + b_j), for a profile that holds
# par_j: the other rows keep their map. C stays invertible: it is triangular up to the order of
# the parameters, with a positive diagonal.
vm_scaling_pin <- function(sc, j) {
  if (is.null(sc$C)) return(sc)
  sc$C[j, ] <- 0
  sc$C[j, j] <- 1
  sc
}

# The gradient in the internal parameters from the one in the data's.
vm_internal_gradient <- function(g, sc) {
  if (is.null(sc$C)) return(g / sc$a)
  as.vector(solve(t(sc$C), g)) / sc$a
}

# The Hessian and the covariance of the data's parameters from the internal ones (J' H J and
# J^-1 V J^-T over the interior parameters `int`; a parameter on a bound is never mixed with
# others, so the interior block of J maps the interior alone).
vm_data_hessian <- function(H, sc) {
  J <- vm_scaling_jacobian(sc)
  crossprod(J, H %*% J)
}

vm_data_vcov <- function(V, sc, int) {
  Ji <- solve(vm_scaling_jacobian(sc)[int, int, drop = FALSE])
  Ji %*% V %*% t(Ji)
}

# The direction of a singular internal Hessian in the coordinates the element-wise map alone
# gives (a par + b), as it is reported without centring.
vm_uncentred_direction <- function(e, sc, int) {
  a <- sc$a[int]
  v <- e$vectors[, length(e$values)]
  v <- a * as.vector(solve(sc$C[int, int, drop = FALSE], v / a))
  e$vectors[, length(e$values)] <- v / sqrt(sum(v^2))
  e
}
