# Automatic starting values for drift patterns whose diagonal start is singular.

test_that("a second-order model (CAR(2)) on log lynx starts by itself and fits exactly", {
  lk <- data.frame(time = as.numeric(time(lynx)), value = log10(as.numeric(lynx)),
                   component = "x")
  # the level x moves with the rate v (dx = v dt); v reverts to 0 driven by noise
  m <- ou_model(c("x", "v"), drift = matrix(c(0, NA, -1, NA), 2),
                diffusion = matrix(c(0, 0, 0, NA), 2), theta = c(NA, 0))
  f <- ou_fit(m, lk)
  expect_true(f$checks$passed)
  # the exact likelihood of the observed level: stationary covariance V (A V + V A' = Sigma),
  # Cov(x(s), x(t)) = [exp(-A (t - s)) V]_xx
  nat <- ou_matrices(f)
  A <- unname(nat$drift)
  V <- bf_stationary(A, unname(nat$diffusion))
  t <- lk$time
  C <- outer(seq_along(t), seq_along(t), Vectorize(function(i, j) {
    (bf_expm(-A * abs(t[j] - t[i])) %*% V)[1, 1]
  }))
  ll <- bf_gauss_loglik(lk$value, rep(nat$theta[["x"]], length(t)), C)
  expect_equal(f$loglik, ll, tolerance = 1e-6)
  # both roots of the characteristic polynomial have positive real parts
  expect_true(all(Re(eigen(A)$values) > 0))
})
