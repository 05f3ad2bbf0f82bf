# Random per-series levels b_s ~ N(0, Psi), integrated out by the filter, against the dense
# Gaussian of the same model (the level adds Psi[v_i, v_j] within a series) and numDeriv.

# Three short series of two components at irregular times, some observations interval averages
# (one spanning earlier observation times); Psi full, its Cholesky factor free.
levels_model <- function(seed = 4, nObs = 15, outputTimes = numeric(0), hasStart = FALSE) {
  d <- bf_panel_points(seed, nObs)
  vm_model(n = 2, nSeries = 3, nGroups = 2, drift = matrix(c("a11", "a21", "a12", "a22"), 2),
           diffusion = c("s11", "s21", "s22"), theta = c("m1", "m2"),
           start = if (hasStart) c("x1", "x2") else NULL, groupOffset = c(0, "o2"),
           extraVarAdd = c("r1", "r2"), extraVarMult = c(1, 1), extraVarPow = c(1, 1),
           varCenter = c(1, 1), levels = c("p11", "p21", "p22"), data = d,
           outputTimes = outputTimes, level = -1)
}

levels_par <- function(model, seed) {
  set.seed(seed)
  p <- model$par
  p[] <- runif(length(p), 0.3, 1.2)
  p[c("a12", "a21")] <- c(-0.2, 0.15)
  p[c("m1", "m2", "o2", "p21")] <- rnorm(4)
  if ("x1" %in% names(p)) p[c("x1", "x2")] <- rnorm(2)
  p
}

test_that("random levels integrate out exactly: log-likelihood, gradient and Hessian", {
  skip_if_not_installed("numDeriv")
  for (cs in list(list(seed = 31), list(seed = 32), list(seed = 33, hasStart = TRUE))) {
    m <- levels_model(hasStart = isTRUE(cs$hasStart))
    p <- levels_par(m, cs$seed)
    h <- new_handle(m)
    label <- paste("seed", cs$seed)
    ref <- function(q) bf_random_level_loglik(m, m$natural(q)$Psi, q)
    expect_near(-vm_fun(h, p), ref(p), 1e-10, label = label)
    g_rev <- vm_call("quorlet__grad", h, vm_par(h, p))
    expect_near(g_rev, -numDeriv::grad(ref, p), 1e-6, label = label)
    expect_near(-colSums(vm_call("quorlet__partial", h, vm_par(h, p))$grad), g_rev, 1e-10,
                label = label)
    expect_near(vm_call("quorlet__parallelgrad", h, vm_par(h, p)), g_rev, 1e-12, label = label)
    expect_near(vm_call("quorlet__hess", h, vm_par(h, p)), -numDeriv::hessian(ref, p), 1e-5,
                label = label)
  }
  # a zero Psi is the model without levels
  m <- levels_model()
  p <- replace(levels_par(m, 34), c("p11", "p21", "p22"), 0)
  expect_near(-vm_fun(new_handle(m), p), bf_loglik(m, p), 1e-10)
})

test_that("random levels beside walks take the block step and stay exact", {
  skip_if_not_installed("numDeriv")
  # a walk beside OU, a walk pushing an OU component, two walks: all from a free start
  drifts <- list(matrix(c(0, 0, 0, "a22"), 2), matrix(c(0, "a21", 0, "a22"), 2), matrix(0, 2, 2))
  for (i in seq_along(drifts)) {
    m <- levels_model(hasStart = TRUE)
    m <- vm_model(n = 2, nSeries = 3, nGroups = 2, drift = drifts[[i]],
                  diffusion = c("s11", "s21", "s22"), theta = c("m1", "m2"), start = c("x1", "x2"),
                  groupOffset = c(0, "o2"), extraVarAdd = c("r1", "r2"), extraVarMult = c(1, 1),
                  extraVarPow = c(1, 1), varCenter = c(1, 1), levels = c("p11", "p21", "p22"),
                  data = m$data, level = -1)
    set.seed(40 + i)
    p <- replace(m$par, TRUE, runif(length(m$par), 0.3, 1.2))
    signed <- intersect(c("a21", "m1", "m2", "o2", "p21", "x1", "x2"), names(p))
    p[signed] <- rnorm(length(signed), sd = 0.3)
    h <- new_handle(m)
    ref <- function(q) bf_random_level_loglik(m, m$natural(q)$Psi, q)
    label <- paste("drift", i)
    expect_near(-vm_fun(h, p), ref(p), 1e-10, label = label)
    expect_near(vm_call("quorlet__grad", h, vm_par(h, p)), -numDeriv::grad(ref, p), 1e-6,
                label = label)
    expect_near(vm_call("quorlet__hess", h, vm_par(h, p)), -numDeriv::hessian(ref, p), 1e-4,
                label = label)
  }
})

test_that("smoothed histories carry each series' level, as the dense Gaussian conditions it", {
  m <- levels_model(outputTimes = c(0.1, 1.7, 3.2, 6))
  p <- levels_par(m, 35)
  res <- vm_call("quorlet__hist", new_handle(m), vm_par(m, p))
  ref <- bf_random_level_smooth(m, m$natural(p)$Psi, p)
  for (s in 1:3) {
    expect_near(res$hist.mean[[s]], ref[[s]]$mean, 1e-9, label = paste("mean, series", s))
    expect_near(res$hist.sd[[s]], ref[[s]]$sd, 1e-9, label = paste("sd, series", s))
  }
})

test_that("the constructor refuses malformed random-level specifications", {
  m <- levels_model()
  bad <- list(
    list(x = list(levels = m$args$obsAux$levels[1:2, , drop = FALSE]),
         msg = "random-level specification has 2 rows; .* needs 3"),
    list(x = list(levels = "a"), msg = "element \"levels\" must be a numeric matrix or NULL"),
    list(x = list(other = NULL),
         msg = "holds the elements \"loadings\", \"levels\", \"design\" and \"inputs\" only"),
    list(x = list(loadings = matrix(c(1, 0, 0, 1, rep(0, 4 * (length(m$par)))), 4),
                  levels = m$args$obsAux$levels),
         msg = "random levels with loadings are not supported")
  )
  for (b in bad) expect_error(new_handle(m, obsAux = b$x), b$msg)
})
