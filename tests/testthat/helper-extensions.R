# Dense joint-Gaussian references for two extensions of the models of helper-model.R, built on
# the exact moments of helper-bruteforce.R and independent of the filter.
#
# bf_random_level_loglik(model, Psi, par) log-likelihood when every series adds to its long-term
#   mean a level b_s ~ N(0, Psi) (n x n), independent across series and shared by all the
#   series' observations (instants and averages alike): Cov adds Psi[v_i, v_j] within a series.
# bf_random_level_smooth(model, Psi, par) per series the conditional means and sds, given the
#   series' observations, of the state deviation at the output times and of the level b_s: lists
#   of mean and sd, one row per output time, columns the n components of x - theta, then the n
#   of b_s (the same in every row).
# bf_loadings_loglik(model, L, par) log-likelihood when an observation of variable k (its
#   `variable` field, 0-based, indexing the rows of L) is L[k, ] x(t), at an instant or averaged
#   over its interval, x the state (theta included), plus noise of variance w (its variance
#   covariate). Groups and covariates are not supported here.
# bf_random_coef_loglik(model, Psi, par), bf_random_coef_smooth(model, Psi, par) the same as
#   the level ones for random coefficients (model$design: observations x p, Psi over the n p
#   (component, term) pairs; the smoothed rows end in the n p coefficients).
# bf_panel_points(seed, nObs) three short series of two components at irregular times, five of
#   them interval averages (one spanning earlier observation times), group = variable.

bf_panel_points <- function(seed, nObs = 15) {
  set.seed(seed)
  d <- data.frame(series = rep(0:2, each = nObs / 3), variable = sample(0:1, nObs, TRUE))
  d$end <- ave(runif(nObs, 0.2, 1), d$series, FUN = cumsum)
  d$start <- d$end
  avg <- c(2, 3, 7, 11, 14)
  d$start[avg] <- d$end[avg] - c(0.5, 1.3, 0.2, 0.9, 1.6)
  d$value <- rnorm(nObs)
  d$group <- d$variable
  d
}

# (levels are random coefficients of a design of ones, below)
bf_random_level_loglik <- function(model, Psi, par = model$par) {
  bf_random_coef_loglik(model, Psi, par)
}

bf_random_level_smooth <- function(model, Psi, par = model$par) {
  bf_random_coef_smooth(model, Psi, par)
}

bf_loadings_loglik <- function(model, L, par = model$par) {
  nat <- model$natural(par)
  nat$hasExo <- FALSE
  n <- model$n
  d <- model$data
  if (any(d$group >= 0)) stop("brute force with loadings: no groups")
  sum(vapply(seq_len(model$nSeries) - 1, function(s) {
    rows <- which(d$series == s)
    if (length(rows) == 0) return(0)
    # every component at every observation's time or interval, exactly
    pseudo <- d[rep(rows, each = n), , drop = FALSE]
    pseudo$variable <- rep(seq_len(n) - 1, length(rows))
    pseudo$w <- 0
    pm <- model
    pm$data <- pseudo
    pm$outputTimes <- numeric(0)
    J <- bf_joint(pm, nat, s)
    W <- matrix(0, length(rows), nrow(pseudo))
    for (i in seq_along(rows)) W[i, (i - 1) * n + seq_len(n)] <- L[d$variable[rows[i]] + 1, ]
    R <- pmax(d$w[rows], 0)
    bf_gauss_loglik(d$value[rows], drop(W %*% J$mu), W %*% J$S %*% t(W) + diag(R, length(rows)))
  }, 0))
}

# Random coefficients: observation i of component v sees z_i' b_(s, v), b_s ~ N(0, Psi) over the
# n p (component, term) pairs component by component, z_i row i of the design Z (data order; a
# column of ones without one: levels): the weights G (rows: observations, columns: pairs) add
# G Psi G' within a series.
bf_coef_weights <- function(model, rows, Z = model$design) {
  if (is.null(Z)) Z <- matrix(1, nrow(model$data), 1)
  p <- ncol(Z)
  G <- matrix(0, length(rows), model$n * p)
  v <- model$data$variable[rows]
  for (i in seq_along(rows)) G[i, v[i] * p + seq_len(p)] <- Z[rows[i], ]
  G
}

bf_random_coef_loglik <- function(model, Psi, par = model$par) {
  nat <- model$natural(par)
  sum(vapply(seq_len(model$nSeries) - 1, function(s) {
    J <- bf_joint(model, nat, s)
    if (is.null(J) || length(J$y) == 0) return(0)
    G <- bf_coef_weights(model, J$rows)
    bf_gauss_loglik(J$y, J$mu, J$S + G %*% Psi %*% t(G))
  }, 0))
}

# Per series the smoothed state deviation at the output times and the coefficients b_s, as
# bf_random_level_smooth (columns: the n components, then the n p coefficients).
bf_random_coef_smooth <- function(model, Psi, par = model$par) {
  nat <- model$natural(par)
  n <- model$n
  q <- nrow(Psi)
  lapply(seq_len(model$nSeries) - 1, function(s) {
    J <- bf_joint(model, nat, s)
    T <- length(J$outT)
    G <- bf_coef_weights(model, J$rows)
    mean <- c(J$muOut, numeric(q))
    cov <- matrix(0, T * n + q, T * n + q)
    cov[seq_len(T * n), seq_len(T * n)] <- J$Sout
    cov[T * n + seq_len(q), T * n + seq_len(q)] <- Psi
    cross <- rbind(J$Cout, Psi %*% t(G))
    if (length(J$y)) {
      gain <- t(solve(J$S + G %*% Psi %*% t(G), t(cross)))
      mean <- mean + drop(gain %*% (J$y - J$mu))
      cov <- cov - gain %*% t(cross)
    }
    sd <- sqrt(pmax(diag(cov), 0))
    rows <- function(x) cbind(matrix(x[seq_len(T * n)], T, n, byrow = TRUE),
                              matrix(x[T * n + seq_len(q)], T, q, byrow = TRUE))
    list(mean = rows(mean), sd = rows(sd))
  })
}
