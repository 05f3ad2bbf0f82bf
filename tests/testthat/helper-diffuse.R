# Dense references for diffuse starts, on the exact moments of helper-bruteforce.R. The model has
# a fixed start (the point the diffuse components move from; the stationary ones must start at
# theta); kind gives "diffuse" or "stationary" per component (any other word: at the point).
#
# bf_diffuse(model, kind, par, Psi = NULL) per series the pieces of the closed-form flat-prior
#   integral: y, mu, V (the observations' mean and covariance with the diffuse start at its point,
#   the stationary block drawn from its own stationary distribution, random levels of covariance
#   Psi), X (d mu / d start of the diffuse components), and the same at the output times
#   (muOut, XOut, Sout, Cout).
# bf_diffuse_loglik(...) the integral of the likelihood over the diffuse start (Lebesgue measure):
#   log N(y; mu + X b, V) at the GLS b + d/2 log(2 pi) - 1/2 log |X' V^-1 X|, summed over series.
# bf_diffuse_cond_loglik(...) log p(y_after | y_diffuse), summed over series: the diffuse
#   observations are those whose row of X raises the rank, in the filter's order (end time, start
#   time, variable); with y_d = mu_d + X_d b + e_d and b flat, y_after given y_d is Gaussian with
#   mean mu_a + B (y_d - mu_d) and covariance V_aa - B V_da - V_ad B' + B V_dd B', B = X_a X_d^-1.
# bf_diffuse_smooth(...) per series mean and sd (T x n, deviations from theta) of the state at the
#   output times given the observations under the flat prior.
# diffuse_handle(model, kind, ...) the native model with that diffuse start.

bf_diffuse <- function(model, kind, par = model$par, Psi = NULL) {
  nat <- model$natural(par)
  D <- which(kind == "diffuse")
  S <- which(kind == "stationary")
  lapply(seq_len(model$nSeries) - 1, function(s) {
    J <- bf_joint(model, nat, s)
    moved <- function(k) {
      n2 <- nat
      n2$start[k] <- n2$start[k] + 1
      M <- bf_joint(model, n2, s)
      list(y = M$mu - J$mu, out = M$muOut - J$muOut)
    }
    V <- J$S
    if (!is.null(Psi)) {
      v <- model$data$variable[J$rows] + 1
      V <- V + Psi[v, v, drop = FALSE]
    }
    Sout <- J$Sout
    Cout <- J$Cout
    if (length(S)) {
      m <- lapply(S, moved)
      XS <- sapply(m, `[[`, "y")
      XSo <- matrix(unlist(lapply(m, `[[`, "out")), ncol = length(S))
      VS <- bf_stationary(nat$A[S, S, drop = FALSE], nat$Sigma[S, S, drop = FALSE])
      V <- V + XS %*% VS %*% t(XS)
      Sout <- Sout + XSo %*% VS %*% t(XSo)
      Cout <- Cout + XSo %*% VS %*% t(XS)
    }
    m <- lapply(D, moved)
    list(y = J$y, mu = J$mu, V = V, X = matrix(unlist(lapply(m, `[[`, "y")), ncol = length(D)),
         muOut = J$muOut, XOut = matrix(unlist(lapply(m, `[[`, "out")), ncol = length(D)),
         Sout = Sout, Cout = Cout, n = model$n, T = length(J$outT))
  })
}

bf_gls <- function(B) {
  Vi <- solve(B$V)
  list(Vi = Vi, Sm = t(B$X) %*% Vi %*% B$X,
       b = solve(t(B$X) %*% Vi %*% B$X, t(B$X) %*% Vi %*% (B$y - B$mu)))
}

bf_diffuse_loglik <- function(model, kind, par = model$par, Psi = NULL) {
  sum(vapply(bf_diffuse(model, kind, par, Psi), function(B) {
    G <- bf_gls(B)
    bf_gauss_loglik(B$y, B$mu + drop(B$X %*% G$b), B$V) + ncol(B$X) / 2 * log(2 * pi) -
      0.5 * as.numeric(determinant(G$Sm)$modulus)
  }, 0))
}

bf_diffuse_rows <- function(model, B, s) {
  obs <- model$data[model$data$series == s, , drop = FALSE]
  pick <- integer(0)
  for (i in order(obs$end, obs$start, obs$variable)) {
    if (qr(B$X[c(pick, i), , drop = FALSE])$rank > length(pick)) pick <- c(pick, i)
    if (length(pick) == ncol(B$X)) break
  }
  pick
}

bf_diffuse_cond_loglik <- function(model, kind, par = model$par, Psi = NULL) {
  parts <- bf_diffuse(model, kind, par, Psi)
  sum(vapply(seq_along(parts), function(i) {
    B <- parts[[i]]
    d <- bf_diffuse_rows(model, B, i - 1)
    a <- setdiff(seq_along(B$y), d)
    G <- B$X[a, , drop = FALSE] %*% solve(B$X[d, , drop = FALSE])
    V <- B$V
    mean <- B$mu[a] + drop(G %*% (B$y[d] - B$mu[d]))
    cov <- V[a, a] - G %*% V[d, a] - V[a, d] %*% t(G) + G %*% V[d, d] %*% t(G)
    bf_gauss_loglik(B$y[a], mean, (cov + t(cov)) / 2)
  }, 0))
}

bf_diffuse_smooth <- function(model, kind, par = model$par, Psi = NULL) {
  lapply(bf_diffuse(model, kind, par, Psi), function(B) {
    G <- bf_gls(B)
    r <- B$y - B$mu - drop(B$X %*% G$b)
    gain <- B$Cout %*% G$Vi
    mean <- B$muOut + drop(B$XOut %*% G$b) + drop(gain %*% r)
    # the start's own uncertainty through the posterior mean's sensitivity to it
    sens <- B$XOut - gain %*% B$X
    cov <- B$Sout - gain %*% t(B$Cout) + sens %*% solve(G$Sm) %*% t(sens)
    list(mean = matrix(mean, B$T, B$n, byrow = TRUE),
         sd = matrix(sqrt(pmax(diag(cov), 0)), B$T, B$n, byrow = TRUE))
  })
}

diffuse_handle <- function(model, kind, ...) {
  spec <- structure(model$args$thetaSpec, start_kind = ifelse(kind == "diffuse", 1L, 2L))
  new_handle(model, startSpec = spec, ...)
}
