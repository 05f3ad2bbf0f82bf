# Profile-likelihood limits: for each parameter, the values on either side of the estimate where
# the log-likelihood maximised over the other parameters falls qchisq(level, 1) / 2 below the
# maximum. Everything runs on the fit's internal scale (parameters of order 1), through a handle
# on the data's scale: the two differ by a constant Jacobian, which a difference of
# log-likelihoods does not see.
vm_profile_intervals <- function(fit, parm, level) {
  ev <- vm_evaluator(vm_handle(fit))
  drop <- stats::qchisq(level, 1) / 2
  limits <- vapply(parm, function(p) {
    j <- match(p, names(fit$par))
    # the profiled parameter is a coordinate of its own; centred covariates keep the others'
    sc <- vm_scaling_pin(fit$scaling, j)
    to_data <- function(x) vm_from_internal(x, sc)
    fungrad <- function(x) {
      r <- ev$fungrad(to_data(x))
      list(objective = r$objective, gradient = vm_internal_gradient(r$gradient, sc))
    }
    bounds <- list(lower = vm_bounds_to_internal(fit$lower, sc),
                   upper = vm_bounds_to_internal(fit$upper, sc))
    x_hat <- vm_to_internal(fit$par, sc)
    f_hat <- fungrad(x_hat)$objective
    se <- fit$se[[j]] * abs(sc$a[[j]])
    if (!is.finite(se) || se <= 0) se <- 0.1 * max(1, abs(x_hat[[j]]))
    refit <- vm_profile_above(vm_profile_refit(fungrad, bounds, j), fit, f_hat, to_data, p)
    v <- c(vm_profile_limit(refit, x_hat, f_hat + drop, j, -1, se, bounds),
           vm_profile_limit(refit, x_hat, f_hat + drop, j, 1, se, bounds))
    lim <- (v - sc$b[[j]]) / sc$a[[j]]
    if (sc$a[[j]] < 0) rev(lim) else lim
  }, numeric(2))
  miss <- parm[is.na(limits[1, ]) | is.na(limits[2, ])]
  if (length(miss)) {
    vm_warn("the profile likelihood of ", vm_list(vm_quote(miss)), " does not fall to the ",
            "level of the interval on one side, so that limit is NA")
  }
  t(limits)
}

# A profile that climbs above the fit's log-likelihood shows that the fit missed its maximum: the
# interval around it would be meaningless, so the profile stops and names the better point.
vm_profile_above <- function(refit, fit, f_hat, to_data, p) {
  function(v, x0) {
    r <- refit(v, x0)
    if (is.finite(r$f) && r$f < f_hat - max(1e-3, 1e-8 * abs(f_hat))) {
      x <- stats::setNames(signif(to_data(r$x), 8), names(fit$par))
      vm_stop("the profile of ", vm_quote(p), " meets a log-likelihood of ",
              format(-r$f + fit$loglik + f_hat, digits = 10), ", higher than the fit's ",
              format(fit$loglik, digits = 10), ": the fit did not reach its maximum. Refit ",
              "from here with init = c(", paste0("\"", names(x), "\" = ", x, collapse = ", "),
              ")")
    }
    r
  }
}

# The constrained refit of parameter j held at v: the other parameters maximise the likelihood
# from x0 (the solution of the nearest value already profiled). Returns the point and minus the
# profile log-likelihood.
vm_profile_refit <- function(fungrad, bounds, j) {
  function(v, x0) {
    x0[j] <- v
    free <- seq_along(x0)[-j]
    if (!length(free)) return(list(x = x0, f = fungrad(x0)$objective))
    embed <- function(y) replace(x0, free, y)
    sub <- list(
      fungrad = function(y) {
        r <- fungrad(embed(y))
        list(objective = r$objective, gradient = r$gradient[free])
      },
      fun = function(y) fungrad(embed(y))$objective
    )
    r <- vm_local_run(sub, x0[free], lapply(bounds, `[`, free), "NLOPT_LD_SLSQP",
                      list(maxeval = 1000, xtol_rel = 1e-12, ftol_rel = 1e-14))
    list(x = embed(r$par), f = r$f)
  }
}

# The limit on one side (dir = -1 or 1): steps of 1, 2, 3, 5, 8, ... standard errors until minus
# the profile log-likelihood passes `target` (or the bound is reached: then the bound is the
# limit), then a root between the last two values, every refit warm-started from its neighbour.
vm_profile_limit <- function(refit, x_hat, target, j, dir, se, bounds) {
  edge <- if (dir < 0) bounds$lower[[j]] else bounds$upper[[j]]
  known <- list(list(v = x_hat[[j]], x = x_hat))
  at <- function(v) {
    near <- known[[which.min(abs(vapply(known, `[[`, numeric(1), "v") - v))]]
    r <- refit(v, near$x)
    known[[length(known) + 1]] <<- list(v = v, x = r$x)
    if (is.finite(r$f)) r$f - target else 1e10
  }
  prev <- x_hat[[j]]
  d_prev <- at(prev)
  mult <- c(1, 2, 3, 5, 8, 13, 21, 34, 55, 89)
  for (k in mult) {
    v <- x_hat[[j]] + dir * k * se
    hit <- (v - edge) * dir >= 0
    if (hit) v <- edge
    d <- at(v)
    if (d >= 0) {
      ends <- if (dir > 0) c(prev, v) else c(v, prev)
      f_ends <- if (dir > 0) c(d_prev, d) else c(d, d_prev)
      return(stats::uniroot(at, ends, f.lower = f_ends[1], f.upper = f_ends[2],
                            tol = 1e-8 * se)$root)
    }
    if (hit) return(edge)
    prev <- v
    d_prev <- d
  }
  NA_real_
}
