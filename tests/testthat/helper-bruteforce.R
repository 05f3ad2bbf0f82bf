# Exact joint-Gaussian reference for the models of helper-model.R, written without the filter's
# algebra: per series, the deviation x = state - theta and its running integral over each step
# between consecutive relevant times are discretised exactly (Van Loan block exponential); every
# state value and interval integral is then a linear map of the initial deviation and the
# independent step noises, which gives the joint mean and covariance of all observations.
#
# API (model = a vm_model, par = named or ordered free-parameter vector, default model$par)
# bf_loglik(model, par)        exact log-likelihood of all observations, summed over series
# bf_series_loglik(model, par) the per-series log-likelihoods (0 for a series without data)
# bf_smooth(model, par)        per series (list indexed by series + 1): time (sorted output
#                              times), mean (T x n, deviation from theta, as the native
#                              histories), state (T x n, mean + theta), sd (T x n): the moments of
#                              the state at the output times given all observations of the series
# bf_moments(model, par, s)    for series s (0-based): rows (observation rows of model$data),
#                              y, mu, S (joint mean and covariance of the observations), loglik
# bf_simulate(model, par, seed, nsim = 1) exact draws of all observed values (in data order; a
#                              matrix with nsim columns when nsim > 1); use with
#                              vm_with_values(model, values)
# bf_expm(M)                   matrix exponential (Taylor series with scaling and squaring)
# bf_stationary(A, Sigma)      V solving A V + V A' = Sigma
# bf_obs_variance(nat, group, variable, w) the observation variance of one observation
# bf_kalman_loglik(y, a, s2, dt, R) base R's stats::KalmanLike on the AR(1)-plus-noise form of
#                              regular instants dt apart of a stationary n = 1 process
#                              (A = a, Sigma = s2, y = values minus theta, noise variance R)

bf_expm <- function(M) {
  nrm <- max(rowSums(abs(M)))
  s <- if (nrm > 0.5) ceiling(log2(nrm / 0.5)) else 0
  X <- M / 2^s
  E <- diag(nrow(M))
  term <- E
  for (k in 1:40) {
    term <- term %*% X / k
    E <- E + term
    if (max(abs(term)) <= 1e-20 * max(abs(E))) break
  }
  for (i in seq_len(s)) E <- E %*% E
  E
}

bf_stationary <- function(A, Sigma) {
  n <- nrow(A)
  I <- diag(n)
  # vec(A V + V A') = (I (x) A + A (x) I) vec(V)
  V <- matrix(solve(kronecker(I, A) + kronecker(A, I), as.vector(Sigma)), n, n)
  (V + t(V)) / 2
}

# One step of length dt for (x, integral of x since the step began):
# d(x, I) = F (x, I) dt + (Q dW, 0), F = [[-A, 0], [I, 0]].
# Van Loan: exp([[-F, G], [0, F']] dt) = [[., B], [0, Phi']], Cov(noise) = Phi B.
bf_step <- function(A, Sigma, dt) {
  n <- nrow(A)
  Z <- matrix(0, n, n)
  F <- rbind(cbind(-A, Z), cbind(diag(n), Z))
  G <- matrix(0, 2 * n, 2 * n)
  G[1:n, 1:n] <- Sigma
  M <- rbind(cbind(-F, G), cbind(matrix(0, 2 * n, 2 * n), t(F))) * dt
  E <- bf_expm(M)
  hi <- (2 * n + 1):(4 * n)
  Phi <- t(E[hi, hi])
  Qd <- Phi %*% E[1:(2 * n), hi]
  list(Exx = Phi[1:n, 1:n, drop = FALSE], Eix = Phi[(n + 1):(2 * n), 1:n, drop = FALSE],
       Qd = (Qd + t(Qd)) / 2)
}

bf_index <- function(nat, group, variable) if (nat$indexByGroup) group + 1 else variable + 1

bf_obs_variance <- function(nat, group, variable, w) {
  if (group < 0) return(w)
  i <- bf_index(nat, group, variable)
  add <- nat$extraVarAdd[i]
  if (w <= 0) return(add)
  cen <- nat$varCenter[i]
  add + nat$extraVarMult[i] * cen * (w / cen)^nat$extraVarPow[i]
}

bf_col <- function(M, s) if (s < ncol(M)) s + 1 else 1

# A symmetric square root B (B B' = C) that tolerates rounding-level negative eigenvalues.
bf_sqrt <- function(C) {
  e <- eigen((C + t(C)) / 2, symmetric = TRUE)
  e$vectors %*% diag(sqrt(pmax(e$values, 0)), nrow(C))
}

# The joint Gaussian of one series: observations and state at the output times.
bf_joint <- function(model, nat, s) {
  n <- model$n
  d <- model$data
  rows <- which(d$series == s)
  obs <- d[rows, , drop = FALSE]
  outT <- sort(model$outputTimes)
  if (nrow(obs) == 0 && length(outT) == 0) return(NULL)
  if (any(obs$start > obs$end)) stop("brute force: start after end is not supported")
  if (any(!is.finite(c(obs$start, obs$end, outT)))) stop("brute force: non-finite time")
  t0 <- min(c(obs$start, outT))
  grid <- sort(unique(c(t0, obs$start, obs$end, outT)))
  K <- length(grid)
  nz <- n + 2 * n * (K - 1)
  thetaCol <- nat$theta[, bf_col(nat$theta, s)]

  # z = (initial deviation, noises of the steps), independent blocks: mean mz, Cov = B B'
  mz <- numeric(nz)
  blocks <- list()
  if (nat$hasStart) {
    mz[1:n] <- nat$start - thetaCol
  } else {
    blocks[[1]] <- list(cols = 1:n, B = bf_sqrt(bf_stationary(nat$A, nat$Sigma)))
  }
  X <- vector("list", K)  # state deviation at grid[k] = X[[k]] z
  Int <- vector("list", K)  # integral over [grid[k-1], grid[k]] = Int[[k]] z
  X[[1]] <- cbind(diag(n), matrix(0, n, nz - n))
  for (k in seq_len(K)[-1]) {
    st <- bf_step(nat$A, nat$Sigma, grid[k] - grid[k - 1])
    cols <- n + 2 * n * (k - 2) + seq_len(2 * n)
    blocks[[length(blocks) + 1]] <- list(cols = cols, B = bf_sqrt(st$Qd))
    X[[k]] <- st$Exx %*% X[[k - 1]]
    X[[k]][, cols[1:n]] <- X[[k]][, cols[1:n]] + diag(n)
    Int[[k]] <- st$Eix %*% X[[k - 1]]
    Int[[k]][, cols[n + 1:n]] <- Int[[k]][, cols[n + 1:n]] + diag(n)
  }
  factor <- function(M) {  # M B, so that Cov(M1 z, M2 z) = (M1 B) (M2 B)'
    out <- matrix(0, nrow(M), nz)
    for (b in blocks) out[, b$cols] <- M[, b$cols, drop = FALSE] %*% b$B
    out
  }

  m <- nrow(obs)
  H <- matrix(0, m, nz)
  shift <- numeric(m)
  R <- numeric(m)
  for (j in seq_len(m)) {
    v <- obs$variable[j] + 1
    st <- obs$start[j]
    en <- obs$end[j]
    g <- obs$group[j]
    # the observed combination of the state: a component, or a row of the loadings
    sel <- if (is.null(nat$loadings)) diag(n)[v, ] else nat$loadings[v, ]
    if (st >= en) {
      H[j, ] <- sel %*% X[[match(en, grid)]]
    } else {
      ks <- which(grid[-K] >= st & grid[-1] <= en) + 1
      for (k in ks) H[j, ] <- H[j, ] + sel %*% Int[[k]]
      H[j, ] <- H[j, ] / (en - st)
    }
    shift[j] <- sum(sel * thetaCol)
    if (g >= 0) shift[j] <- shift[j] + nat$groupOffset[g + 1, bf_col(nat$groupOffset, s)]
    if (nat$hasExo) shift[j] <- shift[j] + sum(model$exo[rows[j], ] * nat$beta)
    R[j] <- max(bf_obs_variance(nat, g, obs$variable[j], obs$w[j]), 0)
  }
  Xout <- if (length(outT)) do.call(rbind, lapply(match(outT, grid), function(k) X[[k]])) else
    matrix(0, 0, nz)
  HB <- factor(H)
  XB <- factor(Xout)
  list(rows = rows, y = obs$value, mu = drop(H %*% mz) + shift,
       S = tcrossprod(HB) + diag(R, m), outT = outT, thetaCol = thetaCol,
       muOut = drop(Xout %*% mz), Sout = tcrossprod(XB), Cout = tcrossprod(XB, HB))
}

bf_gauss_loglik <- function(y, mu, S) {
  if (length(y) == 0) return(0)
  U <- chol(S)
  r <- backsolve(U, y - mu, transpose = TRUE)
  -0.5 * (length(y) * log(2 * pi) + 2 * sum(log(diag(U))) + sum(r^2))
}

bf_moments <- function(model, par = model$par, s = 0) {
  J <- bf_joint(model, model$natural(par), s)
  if (is.null(J)) return(list(rows = integer(0), y = numeric(0), mu = numeric(0),
                              S = matrix(0, 0, 0), loglik = 0))
  list(rows = J$rows, y = J$y, mu = J$mu, S = J$S, loglik = bf_gauss_loglik(J$y, J$mu, J$S))
}

bf_series_loglik <- function(model, par = model$par) {
  nat <- model$natural(par)
  vapply(seq_len(model$nSeries) - 1, function(s) {
    J <- bf_joint(model, nat, s)
    if (is.null(J)) 0 else bf_gauss_loglik(J$y, J$mu, J$S)
  }, 0)
}

bf_loglik <- function(model, par = model$par) sum(bf_series_loglik(model, par))

bf_smooth <- function(model, par = model$par) {
  nat <- model$natural(par)
  n <- model$n
  lapply(seq_len(model$nSeries) - 1, function(s) {
    J <- bf_joint(model, nat, s)
    if (is.null(J) || length(J$outT) == 0) {
      return(list(time = numeric(0), mean = matrix(0, 0, n), state = matrix(0, 0, n),
                  sd = matrix(0, 0, n)))
    }
    mean <- J$muOut
    cov <- J$Sout
    if (length(J$y)) {
      gain <- t(solve(J$S, t(J$Cout)))
      mean <- mean + drop(gain %*% (J$y - J$mu))
      cov <- cov - gain %*% t(J$Cout)
    }
    T <- length(J$outT)
    meanM <- matrix(mean, T, n, byrow = TRUE)
    list(time = J$outT, mean = meanM,
         state = meanM + matrix(J$thetaCol, T, n, byrow = TRUE),
         sd = matrix(sqrt(pmax(diag(cov), 0)), T, n, byrow = TRUE))
  })
}

bf_simulate <- function(model, par = model$par, seed = 1, nsim = 1) {
  nat <- model$natural(par)
  values <- matrix(model$data$value, nrow(model$data), nsim)
  vm_with_seed(seed, {
    for (s in seq_len(model$nSeries) - 1) {
      J <- bf_joint(model, nat, s)
      if (is.null(J) || length(J$y) == 0) next
      z <- matrix(rnorm(length(J$y) * nsim), nsim)
      values[J$rows, ] <- J$mu + t(z %*% chol(J$S))
    }
  })
  if (nsim == 1) drop(values) else values
}

# Regular instants of an OU process are an AR(1) plus noise: phi = exp(-a dt), innovation
# variance V (1 - phi^2). KalmanLike's value is concentrated: with nu values the log-likelihood
# is -0.5 nu (log(2 pi) + 2 Lik - log(s2) + s2).
bf_kalman_loglik <- function(y, a, s2, dt, R) {
  V <- s2 / (2 * a)
  phi <- exp(-a * dt)
  mod <- list(T = matrix(phi), Z = 1, h = R, V = matrix(V * (1 - phi^2)), a = 0,
              P = matrix(V), Pn = matrix(V))
  k <- stats::KalmanLike(y, mod, nit = 0L)
  nu <- length(y)
  -0.5 * nu * (log(2 * pi) + 2 * k$Lik - log(k$s2) + k$s2)
}
