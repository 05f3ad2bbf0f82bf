# Observed variables that load on the state: y_k = L[k, ] x (at an instant or averaged) + offset
# + noise, against the dense Gaussian of the same model and numerical derivatives.

# One factor seen by three instruments at irregular times, one instrument per time, some of the
# observations interval averages; the first loading is fixed (the scale of the factor).
loadings_model <- function(n = 1, par = NULL, seed = 3, nObs = 14, averages = TRUE,
                           hasStart = FALSE) {
  set.seed(seed)
  t <- cumsum(runif(nObs, 0.2, 1.1))
  variable <- rep_len(0:2, nObs)
  start <- t
  if (averages) {
    avg <- c(3, 7, 11)
    start[avg] <- t[avg] - c(0.6, 1.4, 0.3)  # one of them spans earlier observation times
  }
  data <- data.frame(series = 0L, variable = variable, start = start, end = t,
                     value = rnorm(nObs), group = variable)
  L <- if (n == 1) matrix(list(1, "l2", "l3"), 3, 1) else
    matrix(list(1, "l21", "l31", 0, 1, "l32"), 3, 2)
  drift <- if (n == 1) matrix("a") else matrix(c("a11", "a21", 0, "a22"), 2, 2)
  diffusion <- if (n == 1) matrix("s") else matrix(c("s11", "s21", 0, "s22"), 2, 2)
  vm_model(n, nGroups = 3, drift = drift, diffusion = diffusion, theta = rep(0, n),
           start = if (hasStart) rep("x0", n) else NULL,
           groupOffset = c("o1", "o2", "o3"), extraVarAdd = c("r1", "r2", "r3"),
           extraVarMult = c(1, 1, 1), extraVarPow = c(1, 1, 1), varCenter = c(1, 1, 1),
           loadings = L, data = data, par = par, level = -1)
}

loadings_par <- function(model, seed) {
  set.seed(seed)
  p <- model$par
  p[] <- runif(length(p), 0.3, 1.2)
  p[grepl("^o", names(p))] <- rnorm(sum(grepl("^o", names(p))))
  p[grepl("^l", names(p))] <- runif(sum(grepl("^l", names(p))), -1.5, 1.5)
  p
}

test_that("the log-likelihood of loaded observations equals the dense Gaussian", {
  cases <- list(list(n = 1, seed = 11), list(n = 1, seed = 12, hasStart = TRUE),
                list(n = 2, seed = 13), list(n = 2, seed = 14, averages = FALSE))
  for (cs in cases) {
    m <- loadings_model(n = cs$n, averages = cs$averages %||% TRUE,
                        hasStart = cs$hasStart %||% FALSE)
    for (k in 1:2) {
      p <- loadings_par(m, cs$seed * 10 + k)
      if (cs$n == 2) p[c("a21")] <- 0.2
      h <- new_handle(m)
      expect_near(-vm_fun(h, p), bf_loglik(m, p), 1e-10, label = paste("n", cs$n, "seed", cs$seed))
    }
  }
})

test_that("gradient (reverse and forward mode) and Hessian of loaded observations match numDeriv", {
  skip_if_not_installed("numDeriv")
  cases <- list(list(n = 1, seed = 21), list(n = 2, seed = 22),
                list(n = 1, seed = 23, hasStart = TRUE))
  for (cs in cases) {
    m <- loadings_model(n = cs$n, hasStart = cs$hasStart %||% FALSE)
    p <- loadings_par(m, cs$seed)
    if (cs$n == 2) p["a21"] <- 0.2
    h <- new_handle(m)
    f <- function(q) vm_fun(h, q)
    g_num <- numDeriv::grad(f, p)
    g_rev <- vm_call("quorlet__grad", h, vm_par(h, p))
    g_fwd <- -colSums(vm_call("quorlet__partial", h, vm_par(h, p))$grad)
    H <- vm_call("quorlet__hess", h, vm_par(h, p))
    label <- paste("n", cs$n, "seed", cs$seed)
    expect_near(g_rev, g_num, 1e-6, label = label)
    expect_near(g_fwd, g_rev, 1e-10, label = label)
    expect_near(H, numDeriv::hessian(f, p), 1e-5, label = label)
  }
})
