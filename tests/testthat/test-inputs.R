# Inputs that drive the state: held inputs and impulses enter the step means exactly, so the
# log-likelihood is the dense Gaussian's whose mean is propagated with the exponential of the
# augmented generator (helper-inputs.R), and its derivatives are numDeriv's.

inst <- function(t, v, var = 0, s = 0) {
  data.frame(series = s, variable = var, start = t, end = t, value = v)
}
avg <- function(a, b, v, var = 0, s = 0) {
  data.frame(series = s, variable = var, start = a, end = b, value = v)
}

input_cases <- list(
  "held input, instants" = list(
    n = 1, drift = "a", diffusion = "q", theta = "mu",
    par = c(a = 0.8, q = 0.6, mu = 0.1, b = 0.7), B = matrix("b", 1, 1), impulse = 0L,
    data = inst(c(0.3, 1, 1.7, 2.5, 3.1, 4, 5.2), c(0.2, 0.9, 1.4, 0.8, 1.9, 1.1, 0.4)),
    events = data.frame(series = 0, time = c(0.5, 1, 2.8), u = c(1, NA, -0.5))),
  "held input changing inside averages" = list(
    n = 1, drift = "a", diffusion = "q", theta = "mu",
    par = c(a = 1.3, q = 0.5, mu = -0.2, b = 0.9), B = matrix("b", 1, 1), impulse = 0L,
    data = avg(c(0, 1, 2.5, 3), c(1, 2.5, 3, 4.5), c(0.3, 0.8, 1.2, -0.1)),
    events = data.frame(series = 0, time = c(0.4, 1.9, 2.7, 4), u = c(2, -1, 0.5, 1))),
  "impulse on one of two coupled components" = list(
    n = 2, drift = matrix(c("a11", "a21", "0", "a22"), 2), diffusion = c("q1", 0, "q2"),
    theta = c(0, 0), par = c(a11 = 0.9, a21 = -0.6, a22 = 0.5, q1 = 0.4, q2 = 0.3, b = 1.5),
    B = matrix(c("b", "0"), 2, 1), impulse = 1L,
    data = rbind(inst(c(0, 0.5, 1, 2, 3.5), c(0.1, 1.6, 1.2, 0.5, 0.2), var = 0),
                 inst(c(0.5, 1, 2, 3.5, 5), c(0.1, 0.5, 0.9, 0.6, 0.2), var = 1)),
    events = data.frame(series = 0, time = c(0.5, 3), v = c(1, 2))),
  "walk driven by a held input, given start" = list(
    n = 1, drift = "0", diffusion = "q", theta = "0", start = "x0",
    par = c(q = 0.5, x0 = 0.2, b = 0.4), B = matrix("b", 1, 1), impulse = 0L,
    data = rbind(avg(0.5, 1.2, 0.4), inst(c(2, 2.5), c(0.8, 1.1)), avg(2.5, 4, 1.7)),
    events = data.frame(series = 0, time = c(0.5, 1.5, 3), u = c(1, 3, -2))),
  "two inputs, a held and an impulse, two series" = list(
    n = 2, drift = matrix(c("a11", "a21", "a12", "a22"), 2), diffusion = c("q1", 0, "q2"),
    theta = c("m1", "m2"),
    par = c(a11 = 1.1, a21 = 0.3, a12 = -0.2, a22 = 0.7, q1 = 0.5, q2 = 0.4, m1 = 0.1, m2 = -0.1,
            b11 = 0.6, b21 = -0.3, b12 = 0.8),
    B = matrix(c("b11", "b21", "b12", "0"), 2, 2), impulse = c(0L, 1L),
    data = rbind(inst(c(0, 1, 2, 3), c(0.4, 1.1, 0.3, 0.9), var = 0, s = 0),
                 avg(c(0.5, 2), c(2, 3.5), c(0.2, -0.4), var = 1, s = 0),
                 inst(c(0, 0.7, 1.5, 2.2), c(-0.3, 0.6, 1.0, 0.1), var = 1, s = 1)),
    events = data.frame(series = c(0, 0, 1, 1), time = c(0.5, 2, 0, 1.5),
                        u = c(1, NA, -1, 0.5), v = c(NA, 1.5, 2, NA))),
  "regular averages under a held input, steps of one length" = list(
    n = 2, drift = matrix(c("a11", "a21", 0, "a22"), 2), diffusion = c("q1", 0, "q2"),
    theta = c("m1", "m2"), par = c(a11 = 0.9, a21 = -0.4, a22 = 0.7, q1 = 0.5, q2 = 0.4,
                                  m1 = 0.1, m2 = 0, b1 = 0.8, b2 = -0.3),
    B = matrix(c("b1", "b2"), 2, 1), impulse = 0L,
    data = rbind(avg(0:5, 1:6, c(0.3, 0.9, 1.1, 0.7, 1.3, 0.8), var = 0),
                 avg(0:5, 1:6, c(0.1, -0.2, 0.3, 0.2, -0.1, 0.4), var = 1)),
    events = data.frame(series = 0, time = c(0, 3), u = c(1, 2))),
  "three components (the general path), a held input on a chain" = list(
    n = 3, drift = matrix(c("a1", "c21", 0, 0, "a2", "c32", 0, 0, "a3"), 3),
    diffusion = c("q1", 0, "q2", 0, 0, "q3"), theta = c("m1", 0, 0),
    par = c(a1 = 0.8, c21 = -0.5, a2 = 0.6, c32 = -0.4, a3 = 1.1, q1 = 0.5, q2 = 0.4, q3 = 0.3,
            m1 = 0.2, b = 1.2),
    B = matrix(c("b", 0, 0), 3, 1), impulse = 0L,
    data = rbind(inst(c(0, 1, 2.5, 4), c(0.3, 1.2, 0.8, 0.1), var = 0),
                 avg(c(0.5, 2), c(2, 3.5), c(0.2, 0.6), var = 1),
                 inst(c(1.5, 3, 5), c(0.1, 0.4, 0.3), var = 2)),
    events = data.frame(series = 0, time = c(0.2, 1.7, 3.2), u = c(1, -0.5, 2)))
)

input_model <- function(cs) {
  m0 <- vm_model(cs$n, nSeries = length(unique(cs$data$series)), drift = cs$drift,
                 diffusion = cs$diffusion, theta = cs$theta, start = cs$start, data = cs$data,
                 parNames = names(cs$par), par = cs$par)
  vm_with_inputs(m0, cs$B, cs$impulse, cs$events)
}

test_that("the log-likelihood with inputs is the dense Gaussian's, its derivatives numDeriv's", {
  for (nm in names(input_cases)) {
    m <- input_model(input_cases[[nm]])
    h <- silent(m)
    expect_near(-vm_fun(h, m$par), bf_input_loglik(m), 1e-9, label = nm)
    expect_numderiv(h, m$par, tolGrad = 1e-6, tolHess = 1e-5, tolForward = 1e-9, label = nm)
  }
})

test_that("inputs that stay zero leave every pass as it was", {
  cs <- input_cases[[5]]
  m <- input_model(cs)
  m0 <- vm_model(cs$n, nSeries = 2, drift = cs$drift, diffusion = cs$diffusion,
                 theta = cs$theta, data = cs$data, parNames = names(cs$par), par = cs$par)
  zero <- vm_with_inputs(m0, cs$B, cs$impulse, transform(cs$events, u = 0, v = 0))
  p <- m$par
  expect_identical(vm_fun(silent(zero), p), vm_fun(silent(m0), p))
  expect_identical(grad_of(silent(zero), p), grad_of(silent(m0), p))
  expect_identical(hess_of(silent(zero), p), hess_of(silent(m0), p))
})

test_that("the smoother with inputs gives the dense conditional means, its sds unchanged", {
  for (nm in names(input_cases)[c(2, 3, 5)]) {
    cs <- input_cases[[nm]]
    m0 <- vm_model(cs$n, nSeries = length(unique(cs$data$series)), drift = cs$drift,
                   diffusion = cs$diffusion, theta = cs$theta, start = cs$start, data = cs$data,
                   parNames = names(cs$par), par = cs$par, outputTimes = c(0.25, 1.8, 3, 6))
    m <- vm_with_inputs(m0, cs$B, cs$impulse, cs$events)
    res <- vm_call("quorlet__hist", silent(m), unname(m$par))
    ref <- bf_input_smooth(m)
    sds <- bf_smooth(m0)
    for (s in seq_len(m$nSeries)) {
      expect_near(res$hist.mean[[s]], ref[[s]], 1e-8, label = nm)
      expect_near(res$hist.sd[[s]], sds[[s]]$sd, 1e-8, label = nm)
    }
  }
})
