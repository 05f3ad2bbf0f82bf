# Gradient, Hessian, per-observation scores and the parallel gradient of the objective (minus
# the log-likelihood), analytic and numerical, against numDeriv on the objective.

tolGrad <- 1e-6  # analytic vs Richardson differences of the objective, relative with the same floor
tolHess <- 1e-5  # second derivatives
tolSame <- 1e-10 # two routes to the same numbers

fx <- vm_fixtures()

test_that("the analytic gradient and Hessian match numDeriv on every fixture", {
  skip_if_not_installed("numDeriv")
  for (nm in names(fx)) {
    m <- fx[[nm]]
    d <- expect_numderiv(silent(m), m$par, tolGrad, tolHess, label = nm)
    expect_identical(dim(d$grad), c(length(m$par), 1L))
    expect_identical(dim(d$hess), rep(length(m$par), 2))
    expect_identical(d$hess, t(d$hess), label = paste(nm, "symmetry"))
  }
})

# Each series starting in its stationary law around its own mean: the start deviation is zero
# although the shared start column and the per-series means differ in shape.
test_that("per-series means with a stationary start: objective, gradient and Hessian", {
  skip_if_not_installed("numDeriv")
  m <- vm_with_seed(31, vm_model(
    n = 2, nSeries = 2, drift = matrix(c("a", "c", 0.3, "b"), 2), diffusion = c("s1", 0.2, "s2"),
    theta = matrix(c("m1", "m2", "u1", "u2"), 2),
    par = c(m1 = 0.4, m2 = -0.3, u1 = 1.2, u2 = 0.6, a = 1.1, c = -0.2, b = 0.8, s1 = 0.7,
            s2 = 0.5),
    data = data.frame(series = rep(0:1, each = 6), variable = rep(0:1, 6),
                      start = c(0, 0.4, 0.9, 1.5, 2.2, 3, 0.1, 0.1, 0.7, 1.8, 2.6, 2.6),
                      end = c(0, 0.4, 1.4, 1.5, 2.2, 3, 0.1, 0.5, 0.7, 2.4, 2.6, 2.6),
                      value = rnorm(12, rep(c(0.4, 1), each = 6)), w = 0.1)
  ))
  h <- silent(m)
  expect_near(vm_fun(h, m$par), -bf_loglik(m), 1e-9)
  expect_numderiv(h, m$par, tolGrad, tolHess, tolForward = 1e-9)
})

# Beyond the fixture table: steps short enough for the power-series branch, repeated step
# lengths (one set of step quantities serves many steps), nested and overlapping averages and
# a free left-hand side; instants crowded inside long averages (kept intervals merge); the
# three-state fixture on a hundredth of its time scale; and exact
# observations: one of a fixed start (S = 0, the degenerate branch) and repeated ones, whose
# second sighting has S = 0 to rounding, where the objective is not smooth enough for numDeriv.
reverse_fx <- c(fx, vm_with_seed(77, {
  tt <- c(seq(0, 0.04, by = 0.004), seq(0.54, 3.04, by = 0.5))
  d <- rbind(
    data.frame(series = 0, variable = rep(0:1, length.out = length(tt)), start = tt, end = tt,
               value = rnorm(length(tt)), w = 0.1),
    data.frame(series = 0, variable = c(0, 1, 0, 1), start = c(0, 0.008, 0.012, 0.54),
               end = c(0.02, 0.012, 0.54, 2.04), value = rnorm(4), w = 0.05),
    data.frame(series = 1, variable = c(0, 1, 1, 0, 0, 1), start = c(tt[1:5], 0.004),
               end = c(tt[1:5], 0.036), value = rnorm(6), w = 0.2)
  )
  list(
    ou2_short = vm_model(
      n = 2, nSeries = 2, drift = matrix(c("a11", "a21", "a12", "a22"), 2),
      lhs = matrix(c(1, "q", 0, 1), 2), diffusion = matrix(c("l1", "r", 0, "l2"), 2),
      theta = c("m1", "m2"),
      par = c(a11 = 1.2, a21 = -0.3, a12 = 0.4, a22 = 0.9, q = 0.2, l1 = 0.8, r = 0.1, l2 = 0.6,
              m1 = 0.1, m2 = -0.2),
      data = d
    ),
    ou3_short = vm_update(fx$ou3_start_exo,
                          data = transform(fx$ou3_start_exo$data, start = start / 100,
                                           end = end / 100)),
    ou2_crowded = vm_model(
      n = 2, drift = matrix(c("a11", "a21", "a12", "a22"), 2),
      diffusion = matrix(c("l1", "r", 0, "l2"), 2), theta = c("m1", "m2"),
      par = c(a11 = 0.9, a21 = 0.2, a12 = -0.3, a22 = 1.3, l1 = 0.7, r = 0.2, l2 = 0.5,
              m1 = 0.2, m2 = -0.1),
      data = data.frame(series = 0, variable = c(rep(0:1, 5), 0, 1, 1),
                        start = c(seq(0.3, 3, by = 0.3), 0, 1, 2),
                        end = c(seq(0.3, 3, by = 0.3), 3, 2.5, 4),
                        value = rnorm(13), w = 0.1)
    ),
    ou2_exact = vm_model(
      n = 2, drift = matrix(c("a", 0.2, 0, "b"), 2), diffusion = c("s", 0, "u"),
      theta = c("m1", "m2"), start = c("x1", 0),
      par = c(x1 = 0.3, m1 = 0.1, m2 = 0.2, a = 1, b = 0.7, s = 0.8, u = 0.6),
      data = data.frame(series = 0, variable = c(0, 0, 1, 0, 1, 1, 0),
                        start = c(0.2, 1, 1, 0.5, 0.5, 0.5, 2),
                        end = c(0.2, 1, 1, 1.5, 1.5, 1.5, 2),
                        value = c(0.1, 0.3, 0.3, -0.2, 0.4, 0.4, 0.5),
                        w = c(0, 0, 0, 0.1, 0, 0, 0.2))
    )
  )
}))

test_that("the reverse-mode gradient equals forward mode (summed partial scores) and numDeriv", {
  for (nm in names(reverse_fx)) {
    m <- reverse_fx[[nm]]
    h <- silent(m)
    g <- grad_of(h, m$par)
    expect_near(g, -colSums(partial_of(h, m$par)$grad), 1e-9, label = nm)
    expect_near(pgrad_of(h, m$par), g, tolSame, label = nm)
    if (!nm %in% c(names(fx), "ou2_exact") && requireNamespace("numDeriv", quietly = TRUE)) {
      expect_near(g, numDeriv::grad(function(p) vm_fun(h, p), m$par), tolGrad, label = nm)
    }
  }
})

test_that("the gradient beside a slow component exists at any fast rate", {
  # rates times the longest spacing of 3.5 and 1450: the divided difference of the exponential
  # once took e^-727 times sinh(723), a denormal times infinity
  m <- vm_model(n = 2, drift = matrix(c("a1", 0, 0, "a2"), 2), diffusion = c("s1", 0, "s2"),
                theta = c(0, 0), extraVarAdd = c("r", "r"), extraVarMult = c(0, 0),
                extraVarPow = c(1, 1), varCenter = c(1, 1), nGroups = 1, groupOffset = 0,
                par = c(a1 = 0.6, a2 = 250, s1 = 1, s2 = sqrt(500), r = 0.1),
                data = data.frame(series = 0, variable = rep(0:1, each = 5), group = 0,
                                  time = rep(c(0, 0.5, 6.3, 7.3, 7.5), 2),
                                  value = c(0.3, -0.5, 1.2, 0.1, 0.7, -1, 0.4, 0.2, -0.3, 0.9)))
  h <- silent(m)
  expect_near(grad_of(h, m$par), numDeriv::grad(function(p) vm_fun(h, p), m$par), tolGrad)
})

test_that("numerical derivatives (positive step) agree with the analytic ones", {
  for (nm in c("ou1_start", "ou2_groups", "ou3_lhs")) {
    m <- fx[[nm]]
    analytic <- silent(m)
    numerical <- silent(m, derivStep = 1e-3)
    g <- grad_of(analytic, m$par)
    expect_near(grad_of(numerical, m$par), g, tolGrad)
    expect_identical(pgrad_of(numerical, m$par), grad_of(numerical, m$par))
    Hn <- hess_of(numerical, m$par)
    expect_near(Hn, hess_of(analytic, m$par), tolHess)
    expect_identical(Hn, t(Hn))  # each off-diagonal value computed once and mirrored
  }
})

test_that("partial scores are per observation and sum to minus the gradient", {
  for (nm in names(fx)) {
    m <- fx[[nm]]
    h <- silent(m)
    res <- partial_of(h, m$par)
    expect_identical(names(res), c("grad", "logLik"))
    expect_identical(dim(res$grad), c(nrow(m$data), length(m$par)))
    expect_near(colSums(res$grad), -grad_of(h, m$par), tolSame)
    expect_near(res$logLik, -vm_fun(h, m$par), tolSame)
  }
  # Row j is d/dpar log p(y_j | earlier observations of its series), rows in series order and
  # then time order: the first k rows add up to the score of the data truncated after them.
  m <- fx$ou2_series
  sorted <- m$data[with(m$data, order(series, end, start)), ]
  scores <- partial_of(silent(m), m$par)$grad
  for (k in c(1, 5, 7, 8, 13, 21)) {
    truncated <- silent(vm_update(m, data = sorted[seq_len(k), ]))
    expect_near(colSums(scores[seq_len(k), , drop = FALSE]), -grad_of(truncated, m$par), tolSame)
  }
})

test_that("the parallel gradient equals the gradient for every grain size", {
  for (nm in c("ou2_groups", "ou3_start_exo")) {
    m <- fx[[nm]]
    ref <- grad_of(silent(m), m$par)
    for (grain in 0:(length(m$par) + 2)) {
      got <- pgrad_of(silent(m, grainSize = as.integer(grain)), m$par)
      expect_identical(dim(got), dim(ref))
      expect_near(got, ref, tolSame)
    }
  }
})

# The drift [[a, w], [-w, a]] has eigenvalues a +- i w: a = 0 is accepted but makes the Kronecker
# sum singular, a numerical failure inside every pass (and so inside every worker).
rot <- function(level = 0, ...) {
  vm_model(n = 2, drift = matrix(c("a", "-w", "w", "a"), 2), diffusion = c("s", 0, "s"),
           theta = c("m", 0), par = c(m = 0.1, a = 1, w = 0.5, s = 0.8),
           data = data.frame(series = rep(0:1, each = 3), variable = c(0, 1, 0, 1, 1, 0),
                             time = c(0.5, 1, 1.5, 0.2, 1.1, 2.5),
                             value = c(0.3, -0.2, 0.1, 0.4, 0, -0.3), w = 0.1),
           nSeries = 2, level = level, screenWidth = 10L, ...)
}
failing <- c(m = 0.1, a = 0, w = 0.5, s = 0.8)

test_that("a numerical failure gives the partial sums, and a failure in a worker is printed once", {
  for (grain in c(0L, 1L, 2L, 10L)) {
    for (level in -1:3) {
      h <- new_handle(rot(level = level), grainSize = grain)
      mark <- c("", ".", ":", "", "")[level + 2]
      failure <- c("", "!", "!", "Runtime error in likelihood!\n",
                   "Runtime error in likelihood!\n")[level + 2]
      out <- vm_output(pgrad_of(h, failing))
      expect_identical(as.character(out), paste0(mark, failure),
                       label = sprintf("grain %d, level %d", grain, level))
      expect_identical(attr(out, "value"), matrix(0, 4, 1))
      serial <- vm_output(grad_of(h, failing))
      expect_identical(as.character(serial), paste0(mark, failure))
      expect_identical(attr(serial, "value"), matrix(0, 4, 1))
    }
  }
  h <- new_handle(rot(), grainSize = 1L)
  expect_near(quiet(pgrad_of(h, rot()$par)), quiet(grad_of(h, rot()$par)), tolSame)  # still alive
  res <- quiet(partial_of(h, failing))
  expect_identical(res$logLik, -Inf)
  expect_identical(dim(res$grad), c(0L, 4L))
})

# A drift of 1e-200 is accepted and its stationary variance finite, but the derivatives of the
# variance overflow: the derivative passes fail like any numerical failure.
test_that("a finite objective never comes with a gradient that is not finite", {
  m <- vm_fixtures()$ou1_stat
  p <- replace(m$par, "a", 1e-200)
  h <- silent(m)
  expect_true(is.finite(vm_fun(h, p)))
  for (g in list(grad_of(h, p), pgrad_of(h, p))) expect_identical(g, matrix(0, 3, 1))
  expect_true(all(is.finite(quiet(hess_of(h, p)))))
  expect_identical(partial_of(h, p)$logLik, -Inf)
  expect_identical(as.character(vm_output(grad_of(new_handle(m), p))), ".!")
  skip_if_not_installed("numDeriv")
  # still the analytic gradient where the derivatives are finite
  expect_near(grad_of(h, m$par), numDeriv::grad(function(q) vm_fun(h, q), m$par), 1e-6)
})

test_that("an error inside a worker becomes an R error", {
  bad <- rot()
  bad$args$variable[2] <- 7L  # a component the model does not have: a bounds error per pass
  for (grain in c(0L, 1L, 4L)) {
    h <- new_handle(bad, grainSize = grain)
    expect_error(quiet(pgrad_of(h, bad$par)), "index out of bounds", fixed = TRUE)
  }
  h <- new_handle(rot())
  expect_near(quiet(pgrad_of(h, rot()$par)), quiet(grad_of(h, rot()$par)), tolSame)
})

test_that("marks and traces of the derivative entry points are exact", {
  m <- vm_update(fx$ou1_stat, screenWidth = 80L)
  p <- m$par
  bar <- function(what) paste0("\n\nComputing ", what, "...\n", strrep("_", 80), "\n",
                               strrep("=", 80), "\n")
  num <- function(level) new_handle(vm_update(m, level = level), derivStep = 1e-3)
  ana <- function(level) new_handle(vm_update(m, level = level))
  traced <- paste0(" ", sprintf("%g", quiet(grad_of(num(-1), p))), collapse = "")
  cases <- list(  # handle maker, entry point, levels, printed
    list(ana, grad_of, -1, ""),
    list(ana, grad_of, 0, "."),
    list(ana, grad_of, 1, ":"),
    list(ana, grad_of, 2:4, ""),
    list(ana, pgrad_of, 0, "."),
    list(ana, pgrad_of, 1, ":"),
    list(ana, pgrad_of, c(-1, 2), ""),
    list(num, grad_of, 0, "."),
    list(num, grad_of, 2:3, traced),
    list(num, pgrad_of, 2, traced),
    list(ana, hess_of, 0:1, bar("Hessian")),
    list(ana, hess_of, 2, "Computing Hessian\n"),
    list(num, hess_of, -1, ""),
    list(num, hess_of, 0:1, "***"),
    list(num, hess_of, 2, "Computing Hessian\n______\n...\n"),
    list(ana, partial_of, c(-1, 0, 2), ""),
    list(ana, partial_of, 1, bar("partial scores"))
  )
  for (cs in cases) for (level in cs[[3]]) {
    h <- cs[[1]](level)  # a new model starts a fresh line: no wrapping from earlier marks
    out <- vm_output(cs[[2]](h, p))
    expect_identical(as.character(out), cs[[4]], label = sprintf("case %s at level %d",
                                                                 deparse(cs[[4]]), level))
  }
  # level 3 dumps the parameter record before the Hessian
  out <- vm_output(hess_of(ana(3), p))
  expect_match(out, "(?s)^\nNo start\n.*\nNo exo\n.*\n\nComputing Hessian\n$", perl = TRUE)
})

test_that("infinite central differences fall back to one-sided ones, with a trace", {
  # The drift a must stay positive: the central step of h = 0.1 below a = 0.08 is rejected
  # (objective Inf, and "Matrix not valid" at level 2), so forward differences are used. With the
  # drift entered as -b, b = -0.08, the central and the forward steps of h are rejected and
  # backward differences are used.
  base <- fx$ou1_stat  # parameters in the order mu, a, s
  invalid <- "Matrix not valid\n"
  fwd <- vm_update(base, par = c(a = 0.08, s = 1.1, mu = 2), level = 2)
  bwd <- vm_update(base, drift = "-b", par = c(b = -0.08, s = 1.1, mu = 2), level = 2)
  cases <- list(list(fwd, paste0(invalid, "nan->")),
                list(bwd, paste0(invalid, "nan->", invalid, "nan->")))
  for (cs in cases) {
    m <- cs[[1]]
    h <- new_handle(m, derivStep = 0.1)
    out <- vm_output(grad_of(h, m$par))
    g <- attr(out, "value")
    expect_true(all(is.finite(g)))
    expect_identical(as.character(out),
                     paste0(c("", cs[[2]], ""), " ", sprintf("%g", g), collapse = ""))
  }
  # the fallback is the Richardson combination of forward differences of the objective
  h <- new_handle(vm_update(fwd, level = -1), derivStep = 0.1)
  f <- function(a) vm_fun(h, c(mu = 2, a = a, s = 1.1))
  side <- function(step) (f(0.08) - f(0.08 + step)) / step  # derivative of log-likelihood
  expect_near(quiet(grad_of(h, fwd$par))[2], -(2 * side(0.05) - side(0.1)), tolSame)
})

test_that("no parameters: empty gradient, Hessian and partial scores", {
  m <- vm_model(n = 1, drift = 0.8, diffusion = 1.1, theta = 2, par = numeric(0),
                data = fx$ou1_stat$data, outputTimes = c(1, 2), level = 2)
  for (step in c(0, 1e-3)) {
    h <- new_handle(m, derivStep = step)
    expect_identical(quiet(grad_of(h, numeric(0))), matrix(0, 0, 1))
    expect_identical(quiet(pgrad_of(h, numeric(0))), matrix(0, 0, 1))
    out <- vm_output(hess_of(h, numeric(0)))
    expect_identical(attr(out, "value"), matrix(0, 0, 0))
    expect_identical(as.character(out),
                     if (step > 0) "Computing Hessian\n\n\n\n" else "Computing Hessian\n")
  }
  res <- partial_of(new_handle(m), numeric(0))
  expect_identical(res$grad, matrix(0, 0, 0))
  expect_near(res$logLik, bf_loglik(m), 1e-9)
})

test_that("the fused pass equals the objective and the gradient, marks and failures included", {
  fungrad_of <- function(h, p) vm_call("velmora__fungrad", h, vm_par(h, p))
  cases <- c(lapply(reverse_fx, function(m) list(m = m, step = 0)),
             list(numerical = list(m = fx$ou2_groups, step = 1e-3)))
  for (nm in names(cases)) {
    m <- cases[[nm]]$m
    h <- silent(m, derivStep = cases[[nm]]$step)
    r <- fungrad_of(h, m$par)
    expect_identical(names(r), c("objective", "gradient"))
    expect_identical(r$gradient, grad_of(h, m$par), label = nm)
    expect_lt(abs(r$objective - vm_fun(h, m$par)) / abs(vm_fun(h, m$par)), 1e-14)
  }
  # the per-call marks of the gradient, and a vector the filter fails on
  for (level in 0:1) {
    h <- new_handle(rot(level = level))
    out <- vm_output(fungrad_of(h, failing))
    expect_identical(as.character(out), c(".!", ":!")[level + 1])
    expect_identical(attr(out, "value")$objective, Inf)
  }
})

test_that("central differences of the exact gradient give the exact Hessian", {
  for (nm in names(fx)) {
    m <- fx[[nm]]
    h <- silent(m)
    ev <- vm_evaluator(h)
    exact <- hess_of(h, m$par)
    got <- vm_gradient_differences(ev$fungrad, unname(m$par))
    expect_lt(max(abs(got - exact)) / max(abs(exact)), 1e-6, label = nm)
    expect_identical(ev$counts()[["gradient"]], 2 * length(m$par))  # two passes per column
  }
})
