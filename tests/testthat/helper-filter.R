# Models whose averaging intervals hold many other points (instants, output times, other
# averages), and the evaluations that the filter reference values cover.
#
# vm_crowded_fixtures(k = 40)  named list of vm_models with about k points inside averaging
#   intervals: crowded_avg (n = 2, instants and output times inside two overlapping averages with
#   distinct starts, and averages sharing a start), crowded_dates (n = 1, steps of 28, 30 and 31
#   days' length repeating out of order, averages over months, output times).
# vm_filter_evaluations(m)  list(objective, grad, hess, partial, hist) of a vm_model at its
#   default point; hist is NULL without output times.

vm_crowded_fixtures <- function(k = 40) {
  vm_with_seed(20261220, {
    fx <- list()
    inside <- sort(runif(k, 0.2, 9.8))
    d <- rbind(
      data.frame(series = 0, variable = 0, start = 0, end = 0, value = 0.3),
      data.frame(series = 0, variable = sample(0:1, k, TRUE), start = inside, end = inside,
                 value = rnorm(k)),
      data.frame(series = 0, variable = c(0, 1, 1, 0, 1), start = c(0, 2, 2, 5, 12),
                 end = c(10, 8, 11, 12, 13), value = rnorm(5)),
      data.frame(series = 0, variable = 1, start = 13.5, end = 13.5, value = 0.1)
    )
    d$w <- 0.1
    fx$crowded_avg <- vm_model(
      n = 2, drift = matrix(c("a11", 0.3, -0.4, "a22"), 2),
      diffusion = matrix(c("l1", "r", 0, "l2"), 2), theta = c("m1", "m2"),
      par = c(m1 = 0.1, m2 = -0.2, a11 = 0.8, a22 = 1.5, l1 = 0.9, r = 0.2, l2 = 0.5),
      data = d, outputTimes = c(sort(runif(k %/% 2, 0.1, 9.9)), 10, 12.5)
    )

    days <- cumsum(c(0, sample(c(28, 30, 31), k, TRUE))) / 30
    month <- seq(1, length(days) - 1, by = 3)
    dd <- rbind(
      data.frame(series = 0, variable = 0, start = days, end = days, value = rnorm(length(days))),
      data.frame(series = 0, variable = 0, start = days[month], end = days[month + 1],
                 value = rnorm(length(month)))
    )
    dd$group <- 0
    dd$w <- 1
    fx$crowded_dates <- vm_model(
      n = 1, nGroups = 1, drift = "a", diffusion = "s", theta = "mu", extraVarAdd = "v",
      groupOffset = 0, extraVarMult = 0.5, extraVarPow = 1, varCenter = 1,
      par = c(a = 0.6, s = 0.8, mu = 0.2, v = 0.3), data = dd,
      outputTimes = days[month] + 0.5
    )
    fx
  })
}

vm_filter_evaluations <- function(m) {
  h <- new_handle(m)
  p <- vm_par(h, m$par)
  hist <- if (length(m$outputTimes) > 0) vm_call("quorlet__hist", h, p) else NULL
  list(objective = vm_call("quorlet__fun", h, p), grad = vm_call("quorlet__grad", h, p),
       hess = vm_call("quorlet__hess", h, p), partial = vm_call("quorlet__partial", h, p),
       hist = hist)
}
