# Random coefficients b_s ~ N(0, Psi) over (component, term) pairs, each observation seeing its
# design row times its component's coefficients, integrated out by the filter: against the dense
# Gaussian (the weights G add G Psi G' within a series) and numDeriv.

# Three short series of two components at irregular times, five of them interval averages; an
# intercept and a slope on the interval's mid-time per component (q = 4), Psi full.
coef_model <- function(seed = 4, nObs = 15, outputTimes = numeric(0), hasStart = FALSE,
                       design = NULL, ones = FALSE) {
  d <- bf_panel_points(seed, nObs)
  Z <- if (is.null(design)) cbind(1, (d$start + d$end) / 2 - 1.5) else design
  q <- 2 * ncol(Z)
  psi <- vapply(seq_len(q * (q + 1) / 2), function(i) paste0("p", i), "")
  vm_model(n = 2, nSeries = 3, nGroups = 2, drift = matrix(c("a11", "a21", "a12", "a22"), 2),
           diffusion = c("s11", "s21", "s22"), theta = c("m1", "m2"),
           start = if (hasStart) c("x1", "x2") else NULL, groupOffset = c(0, "o2"),
           extraVarAdd = c("r1", "r2"), extraVarMult = c(1, 1), extraVarPow = c(1, 1),
           varCenter = c(1, 1), levels = psi, design = if (!ones || ncol(Z) > 1) Z, data = d,
           outputTimes = outputTimes, level = -1)
}

coef_par <- function(model, seed) {
  set.seed(seed)
  p <- model$par
  p[] <- runif(length(p), 0.3, 1.2)
  p[c("a12", "a21")] <- c(-0.2, 0.15)
  p[c("m1", "m2", "o2")] <- rnorm(3)
  off <- grep("^p", names(p))
  p[off] <- p[off] * sample(c(-0.5, 0.5, 1), length(off), TRUE)
  if ("x1" %in% names(p)) p[c("x1", "x2")] <- rnorm(2)
  p
}

test_that("random intercepts and slopes integrate out exactly: value, gradient and Hessian", {
  skip_if_not_installed("numDeriv")
  for (cs in list(list(seed = 51), list(seed = 52, hasStart = TRUE),
                  list(seed = 53, design = "three"))) {
    Z <- if (identical(cs$design, "three")) {
      set.seed(9)
      cbind(1, runif(15), rnorm(15))
    }
    m <- coef_model(hasStart = isTRUE(cs$hasStart), design = Z)
    p <- coef_par(m, cs$seed)
    h <- new_handle(m)
    label <- paste("seed", cs$seed)
    ref <- function(q) bf_random_coef_loglik(m, m$natural(q)$Psi, q)
    expect_near(-vm_fun(h, p), ref(p), 1e-10, label = label)
    g_rev <- vm_call("quorlet__grad", h, vm_par(h, p))
    expect_near(g_rev, -numDeriv::grad(ref, p), 1e-6, label = label)
    expect_near(-colSums(vm_call("quorlet__partial", h, vm_par(h, p))$grad), g_rev, 1e-10,
                label = label)
    expect_near(vm_call("quorlet__parallelgrad", h, vm_par(h, p)), g_rev, 1e-12, label = label)
    if (is.null(Z)) {
      expect_near(vm_call("quorlet__hess", h, vm_par(h, p)), -numDeriv::hessian(ref, p), 1e-5,
                  label = label)
    }
  }
})

test_that("a design of ones is the random level, digit for digit", {
  lv <- coef_model(design = matrix(1, 15, 1), ones = TRUE)
  m <- coef_model(design = matrix(1, 15, 1))
  p <- coef_par(lv, 36)
  expect_equal(vm_fun(new_handle(m), p), vm_fun(new_handle(lv), p), tolerance = 1e-14)
  expect_equal(vm_call("quorlet__grad", new_handle(m), vm_par(m, p)),
               vm_call("quorlet__grad", new_handle(lv), vm_par(lv, p)), tolerance = 1e-13)
})

test_that("smoothed histories carry each series' coefficients, as dense conditioning gives them", {
  m <- coef_model(outputTimes = c(0.1, 1.7, 3.2, 6))
  p <- coef_par(m, 55)
  res <- vm_call("quorlet__hist", new_handle(m), vm_par(m, p))
  ref <- bf_random_coef_smooth(m, m$natural(p)$Psi, p)
  for (s in 1:3) {
    expect_near(res$hist.mean[[s]], ref[[s]]$mean, 1e-9, label = paste("mean, series", s))
    expect_near(res$hist.sd[[s]], ref[[s]]$sd, 1e-9, label = paste("sd, series", s))
  }
})

test_that("the constructor refuses a random design that does not fit the coefficients", {
  m <- coef_model()
  aux <- m$args$obsAux
  bad <- list(
    list(x = replace(aux, "design", list(NULL)), msg = "2 terms per component need a random design"),
    list(x = replace(aux, "design", list(aux$design[-1, ])), msg = "random design is 14 x 2"),
    list(x = replace(aux, "design", list(cbind(aux$design, 1))),
         msg = "the random-level specification has 10 rows|random design is 15 x 3"),
    list(x = replace(aux, "design", list(replace(aux$design, 3, NaN))),
         msg = "random design column 1 of observation 3 is nan"),
    list(x = list(design = aux$design), msg = "a random design needs random coefficients")
  )
  for (b in bad) expect_error(new_handle(m, obsAux = b$x), b$msg)
})
