# The fit of every model kind does not depend on the units of time and values: the maximum
# reached in other units differs by the Jacobian of the values alone (over the observations with
# a density: a diffuse start's third entry counts those it conditions on).

unit_cases <- function() {
  walk_ou <- vm_with_seed(5, {
    tt <- cumsum(rexp(120))
    w <- cumsum(c(0, rnorm(119, 0, 0.5 * sqrt(diff(tt)))))
    o <- 2 * as.numeric(arima.sim(list(ar = 0.6), 120))
    data.frame(time = rep(tt, 2), component = rep(c("walk", "ou"), each = 120),
               value = c(w, o + 5) + rnorm(240, 0, 0.3))
  })
  two_factor <- vm_with_seed(9, {
    tt <- cumsum(rexp(100))
    f <- cbind(as.numeric(arima.sim(list(ar = 0.8), 100)),
               as.numeric(arima.sim(list(ar = 0.3), 100)))
    lo <- cbind(c(1, 0.8, 0.5, 0, 0.4), c(0, 0.3, 1, 1, -0.6))
    y <- f %*% t(lo) + matrix(rnorm(500, 0, 0.4), 100)
    data.frame(time = rep(tt, 5), component = rep(paste0("v", 1:5), each = 100),
               value = as.vector(y))
  })
  trend <- vm_with_seed(3, {
    tt <- sort(runif(60, 0, 30))
    tau <- tt - tt[1]
    a <- outer(tau, tau, pmin)
    b <- outer(tau, tau, pmax)
    V <- 0.25 * a + 0.01 * (a^2 * b / 2 - a^3 / 6) + diag(0.3, 60)
    data.frame(time = tt, component = "level",
               value = 2 + 0.3 * tau + drop(t(chol(V)) %*% rnorm(60)))
  })
  covs <- vm_with_seed(2, {
    tt <- sort(runif(80, 0, 40))
    z <- rnorm(80)
    data.frame(time = rep(tt, 2), component = rep(c("a", "b"), each = 80), z = rep(z, 2),
               value = c(3 + 2 * z, -1 - z) + as.numeric(arima.sim(list(ar = 0.8), 160)) +
                 rnorm(160, 0, 0.3))
  })
  eu <- 100 * diff(log(EuStockMarkets))[1:150, ]
  ox <- nlme::Oxboys
  L2 <- matrix(NA, 5, 2, dimnames = list(paste0("v", 1:5), c("f1", "f2")))
  L2[1, ] <- c(1, 0)
  L2[4, ] <- c(0, 1)
  list(
    "stationary OU" = list(ou_model(1, error = "add"),
                           data.frame(time = as.numeric(time(LakeHuron)),
                                      value = as.numeric(LakeHuron))),
    "walk from a free start" = list(ou_model(1, drift = matrix(0), start = "free", error = "add"),
                                    data.frame(time = as.numeric(time(Nile)),
                                               value = as.numeric(Nile))),
    # from a free start on austres the likelihood has no maximum (its default fit ended where
    # the level's noise climbs off its bound): a simulated trend at irregular times has one
    "local linear trend" = list(ou_model(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2),
                                         diffusion = "diagonal", theta = c(0, 0),
                                         start = "free", error = "add"),
                                trend),
    "walk beside OU" = list(ou_model(c("walk", "ou"), drift = matrix(c(0, 0, 0, NA), 2),
                                     diffusion = "diagonal", start = "free", error = "add"),
                            walk_ou),
    "walk, diffuse" = list(ou_model(1, drift = matrix(0), error = "add"),
                           data.frame(time = as.numeric(time(Nile)), value = as.numeric(Nile)),
                           1),
    "local linear trend, diffuse" = list(ou_model(c("level", "slope"),
                                                  drift = matrix(c(0, 0, -1, 0), 2),
                                                  diffusion = "diagonal", theta = c(0, 0),
                                                  error = "add"),
                                         data.frame(time = as.numeric(time(austres)),
                                                    component = "level",
                                                    value = as.numeric(austres)),
                                         2),
    "walk beside OU, diffuse" = list(ou_model(c("walk", "ou"), drift = matrix(c(0, 0, 0, NA), 2),
                                              diffusion = "diagonal", error = "add"),
                                     walk_ou, 1),
    "random levels" = list(ou_model(1, random = "level"),
                           data.frame(series = as.character(ox$Subject), time = ox$age,
                                      value = ox$height)),
    "one factor" = list(ou_model("market", error = "add",
                                 loadings = matrix(c(1, NA, NA, NA), 4, 1,
                                                   dimnames = list(colnames(eu), "market"))),
                        data.frame(time = rep(seq_len(150), 4),
                                   component = rep(colnames(eu), each = 150),
                                   value = as.vector(eu))),
    "two factors" = list(ou_model(c("f1", "f2"), drift = "diagonal", diffusion = "diagonal",
                                  loadings = L2, error = "add"), two_factor),
    "covariates per component" = list(ou_model(c("a", "b"), drift = "diagonal", error = "add",
                                               covariates = list(a = "z", b = "z")), covs)
  )
}

test_that("every model kind reaches one maximum in any units of time and values", {
  skip_if_not_installed("nlme")
  for (kind in names(cases <- unit_cases())) {
    m <- cases[[kind]][[1]]
    d <- cases[[kind]][[2]]
    cols <- if ("series" %in% names(d)) c(series = "series")
    f1 <- suppressMessages(ou_fit(m, d, columns = cols))
    d2 <- transform(d, time = 7.3 * time, value = 0.01 * value)
    f2 <- suppressMessages(ou_fit(m, d2, columns = cols))
    expect_true(f1$checks$passed, label = kind)
    n_density <- nrow(d) - (if (length(cases[[kind]]) > 2) cases[[kind]][[3]] else 0)
    expect_equal(f2$loglik, f1$loglik - n_density * log(0.01), tolerance = 1e-10, label = kind)
    expect_identical(f2$checks$passed, f1$checks$passed, label = kind)
  }
})
