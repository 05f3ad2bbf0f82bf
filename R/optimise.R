# The optimisation of a fit, on the internal scale: a local run from the starting values (and
# from any further starts), checks that the best result is a maximum (projected gradient, then
# the Newton decrement and the definiteness of one Hessian at that point), and, while it fails
# them, a run of the other method from the best point with the parameters stuck on a bound moved
# back to their starting values, then runs from other starting values (each distinct from the
# points tried), then a few runs from points spread around the best so far. Every attempt is
# kept.

# Tolerances of the checks. The projected gradient, scaled by max(1, |x|), relative to
# max(1, |f|): on its own (no Hessian) the gradient is the only test and is held tighter; with
# a Hessian the Newton decrement, the log-likelihood a Newton step would still gain, is the
# sharper test (a strongly curved direction keeps a visible gradient at the maximum).
vm_gtol <- c(alone = 1e-6, with_hessian = 1e-4)
vm_newton_tol <- 1e-6

# The default of ou_fit, L-BFGS, reached the maximum of every case of the fit table of
# bench/bench_fit.R in one run and in the fewest passes overall (SLSQP needed about a fifth more,
# PORT's nlminb half as many again). When a run stops short of the maximum, the other method
# takes over from its best point: SLSQP, which keeps the bounds as constraints of its quadratic
# steps, after anything else; PORT's bound-constrained quasi-Newton after SLSQP.
vm_other_algorithm <- function(algorithm) {
  if (algorithm == "NLOPT_LD_SLSQP") "nlminb" else "NLOPT_LD_SLSQP"
}

vm_passes <- function(ev) sum(ev$counts()[c("objective", "gradient")])

vm_optimise <- function(ev, init, bounds, algorithm, control, restarts, check_hessian = TRUE,
                        start = "data", starts = list(), mark = TRUE,
                        floors = rep(FALSE, length(init)), ridge = function(x) NULL,
                        data_start = NULL) {
  n_par <- length(init)
  if (n_par == 0) {
    f <- ev$fun(numeric(0))
    return(list(par = numeric(0), objective = f, counts = ev$counts(),
                convergence = list(status = 0L, message = "no free parameters", iterations = 0L,
                                   algorithm = "none", converged = is.finite(f)),
                attempts = list(), checks = list(passed = is.finite(f), finite = is.finite(f)),
                at_bound = logical(0), hessian = matrix(0, 0, 0)))
  }
  attempts <- list()
  best <- NULL
  budget <- control$maxeval
  # explore: the result replaces the best only when it passes the gradient check
  attempt <- function(x0, alg, start, ctl = control, explore = FALSE) {
    before <- vm_passes(ev)
    r <- vm_local_run(ev, x0, bounds, alg, ctl)
    chk <- vm_checks(ev$grad, NULL, r$par, r$f, bounds, check_hessian)
    a <- c(list(start = start, algorithm = alg, evaluations = vm_passes(ev) - before,
                index = length(attempts) + 1, x0 = x0), r, chk)
    attempts[[a$index]] <<- a
    if ((!explore || a$passed) && vm_better(a, best)) best <<- a
    a
  }
  # The Hessian of the best point, computed once there: the checks, the Newton polish and the
  # standard errors all use it.
  confirm <- function() {
    if (!check_hessian || !best$passed || !is.null(best$H)) return()
    b <- best
    b$H <- ev$hess(b$par)
    chk <- vm_checks(ev$grad, b$H, b$par, b$f, bounds, TRUE)
    # Newton steps with one Hessian converge linearly where it changes along the way (a flat
    # ridge): a few rounds, each with the Hessian of the point it reached.
    for (round in 1:3) {
      if (!isTRUE(chk$hessian) || isTRUE(chk$newton)) break
      pol <- vm_newton(ev, b$H, b$par, b$f, chk, bounds)
      if (!(pol$f < b$f)) break
      b$par <- pol$par
      b$f <- pol$f
      b$H <- ev$hess(b$par)
      chk <- vm_checks(ev$grad, b$H, b$par, b$f, bounds, TRUE)
    }
    b[names(chk)] <- chk
    best <<- b
    attempts[[b$index]] <<- b
  }

  first <- attempt(init, algorithm, start)
  # A fallback may cost what the first run cost, and no more.
  fallback_control <- utils::modifyList(control, list(maxeval = min(control$maxeval,
                                                                    max(50, first$evaluations))))
  # a spread point the model rejects moves halfway back to a point it accepts, a few times
  feasible <- function(x, back) {
    for (k in 1:5) {
      if (is.finite(ev$fungrad(x)$objective)) break
      x <- (x + back) / 2
    }
    x
  }
  for (s in starts) attempt(feasible(s$par, init), algorithm, s$start)
  confirm()
  # An estimate on the floor of a positive parameter (a diffusion or a decay rate at 1e-8 of the
  # data's scale) may be a maximum on the boundary beside a higher one inside: one run of the
  # other method from the best point with those parameters back at their starting values.
  on_floor <- best$at_bound & floors
  if (best$passed && any(on_floor)) {
    off <- best$par
    off[on_floor] <- init[on_floor]
    attempt(off, vm_other_algorithm(algorithm), "best, off its floors", fallback_control,
            explore = TRUE)
    confirm()
  }
  # A flat bound that the curvature shows is no maximum: a run from a step off it along the
  # direction in which the objective falls, the interior re-optimised to second order.
  if (!best$passed && length(best$off_bound) && !is.null(best$H)) {
    x <- vm_off_bound_step(ev, best, bounds)
    if (!is.null(x)) {
      attempt(x, algorithm, "best, stepped off its bound", fallback_control)
      confirm()
    }
  }
  if (!best$passed) {
    off <- best$par
    off[best$at_bound] <- init[best$at_bound]
    attempt(off, vm_other_algorithm(algorithm),
            if (any(best$at_bound)) "best, off its bounds" else "best so far", fallback_control)
    confirm()
    # A failed run from a user's start leaves a point that may lie by a lower maximum (a
    # component turned white noise): the data's own start competes with its rescue.
    if (!is.null(data_start) && !first$passed) {
      attempt(pmin(pmax(data_start, bounds$lower), bounds$upper), algorithm, "data",
              fallback_control, explore = TRUE)
      confirm()
    }
  }
  if (!best$passed) {
    # a run creeping along the ridge of a component that tends to white noise (rate and noise
    # growing together) jumps to its end
    x <- ridge(best$par)
    if (!is.null(x)) {
      attempt(x, algorithm, "best, fast rates at their bound", fallback_control)
      confirm()
    }
  }
  if (!best$passed) {
    # a parameter close to its lower bound whose gradient still pushes it there (a variance
    # running to its floor) starts on the bound
    g <- ev$grad(best$par)
    lo <- bounds$lower
    close <- is.finite(lo) & is.finite(g) & g > 0 & !best$at_bound &
      (best$par - lo <= 1e-3 * pmax(1, abs(lo)) | (lo > 0 & best$par <= 100 * lo))
    if (any(close)) {
      onto <- best$par
      onto[close] <- lo[close]
      attempt(onto, algorithm, "best, onto its bounds", fallback_control)
      confirm()
    }
  }
  if (!best$passed) {
    tried <- list(init)
    for (alt in restarts()) {
      x <- vm_distinct_start(alt$par, tried, init, first$par, bounds, length(tried))
      attempt(x, algorithm, paste0(alt$start, if (!identical(x, alt$par)) ", moved"),
              fallback_control)
      tried[[length(tried) + 1]] <- x
      confirm()
      if (best$passed) break
    }
  }
  if (!best$passed) {
    # before giving up: a few points spread around the best so far
    centre <- best$par
    for (s in vm_spread_starts(centre, NULL, bounds, 4)) {
      attempt(feasible(s$par, centre), algorithm, paste("multi-start", sub("spread ", "", s$start)),
              fallback_control)
      confirm()
      if (best$passed) break
    }
  }
  if (check_hessian && is.null(best$H)) {
    # a best point that never passed the gradient check still gets its Hessian for the report
    H <- ev$hess(best$par)
    chk <- vm_checks(ev$grad, H, best$par, best$f, bounds, TRUE)
    best[names(chk)] <- chk
    attempts[[best$index]] <- best
  }

  status <- as.integer(best$status)
  # The end mark prints at the process's last console level, not the fit's: a silent fit skips it.
  if (mark) vm_call("quorlet__endopt", if (best$passed) max(status, 1L) else min(status, 0L))
  list(par = best$par, objective = best$f, counts = ev$counts(), attempts = attempts,
       checks = best[c("passed", "finite", "gradient", "newton", "hessian", "bounds",
                       "max_gradient", "decrement", "off_bound")],
       at_bound = best$at_bound, hessian = best$H,
       convergence = list(status = status, message = best$message,
                          iterations = as.integer(best$iterations), algorithm = best$algorithm,
                          converged = best$passed, attempt = best$index, start = best$start))
}

# Lowest objective wins; a result that passes its checks wins a tie with one that does not.
vm_better <- function(a, best) {
  if (is.null(best)) return(TRUE)
  tie <- abs(a$f - best$f) <= 1e-7 * max(1, abs(best$f))
  (a$f < best$f && !tie) || (tie && a$passed && !best$passed)
}

# One local run from x0. A rejected vector is worse than anything seen, but finite so line
# searches can back off; the best point seen is the result. nloptr runs that stop on a rejected
# vector or on round-off get one more start from the best point.
vm_local_run <- function(ev, x0, bounds, algorithm, control) {
  best <- list(f = Inf, x = x0)
  note <- function(x, f) {
    if (is.finite(f) && f < best$f) best <<- list(f = f, x = x)
    if (is.finite(f)) f else vm_penalty(best$f)
  }
  fungrad <- function(x) {
    r <- ev$fungrad(x)
    g <- r$gradient
    g[!is.finite(g) | !is.finite(r$objective)] <- 0
    list(objective = note(x, r$objective), gradient = g)
  }
  fun <- function(x) note(x, ev$fun(x))
  res <- if (algorithm == "nlminb") {
    vm_nlminb(fungrad, x0, bounds, control)
  } else {
    vm_nloptr(fungrad, fun, x0, bounds, algorithm, control, best_x = function() best$x,
              seen = function() is.finite(best$f))
  }
  par <- if (is.finite(best$f)) best$x else res$par
  f <- if (is.finite(best$f)) best$f else ev$fun(par)
  list(par = par, f = f, status = res$status, message = res$message,
       iterations = res$iterations)
}

# nlminb asks for the objective and the gradient separately, mostly at the same points: both
# come from the fused pass (the evaluator keeps the last one).
vm_nlminb <- function(fungrad, x0, bounds, control) {
  r <- tryCatch(
    stats::nlminb(unname(x0), function(x) fungrad(x)$objective,
                  function(x) fungrad(x)$gradient,
                  lower = unname(bounds$lower), upper = unname(bounds$upper),
                  control = list(eval.max = control$maxeval, iter.max = control$maxeval,
                                 rel.tol = max(control$ftol_rel, 1e-15),
                                 x.tol = max(control$xtol_rel, 1e-15))),
    error = function(e) vm_stop("the optimiser failed: ", conditionMessage(e)))
  list(par = r$par, status = if (r$convergence == 0) 1L else -1L, message = r$message,
       iterations = as.integer(r$iterations))
}

vm_nloptr <- function(fungrad, fun, x0, bounds, algorithm, control, best_x, seen) {
  uses_grad <- grepl("^NLOPT_[GL]D_", algorithm)
  opts <- list(algorithm = algorithm, maxeval = control$maxeval, xtol_rel = control$xtol_rel,
               ftol_rel = control$ftol_rel, print_level = 0, check_derivatives = FALSE)
  run <- function(x) {
    tryCatch(
      nloptr::nloptr(x0 = unname(x), eval_f = if (uses_grad) fungrad else fun,
                     lb = unname(bounds$lower), ub = unname(bounds$upper), opts = opts),
      error = function(e) vm_stop("the optimiser failed: ", conditionMessage(e)))
  }
  res <- run(x0)
  if (res$status < 0 && seen()) res <- run(best_x())
  list(par = res$solution, status = as.integer(res$status), message = res$message,
       iterations = as.integer(res$iterations))
}

vm_penalty <- function(best) {
  if (is.finite(best)) best + 1e6 * (1 + abs(best)) else .Machine$double.xmax / 4
}

# Whether x is a maximum: the gradient vanishes in every direction the bounds leave free, and,
# given the Hessian H, a Newton step on the free interior block gains (almost) nothing and that
# block's Hessian is positive definite. Parameters within round-off of a bound count as on it.
# `hessian_follows` says a Hessian will judge the point, so the gradient is held to its looser
# tolerance already.
vm_checks <- function(grad, H, x, f, bounds, hessian_follows = !is.null(H)) {
  near <- function(b) abs(x - b) <= 1e-7 * pmax(1, abs(b))
  at_lo <- is.finite(bounds$lower) & near(bounds$lower)
  at_up <- is.finite(bounds$upper) & near(bounds$upper)
  at_bound <- at_lo | at_up
  out <- list(finite = is.finite(f), gradient = FALSE, newton = NA, hessian = NA, bounds = NA,
              max_gradient = NA_real_, decrement = NA_real_, off_bound = integer(0),
              at_bound = at_bound, H = H)
  if (!is.finite(f)) return(c(passed = FALSE, out))
  g0 <- grad(x)
  g0[!is.finite(g0)] <- 0
  g <- g0
  g[(at_lo & g > 0) | (at_up & g < 0)] <- 0
  tol <- vm_gtol[[if (hessian_follows) "with_hessian" else "alone"]]
  out$max_gradient <- max(abs(g) * pmax(1, abs(x))) / max(1, abs(f))
  out$gradient <- out$max_gradient <= tol
  if (!is.null(H)) {
    int <- !at_bound
    Hi <- H[int, int, drop = FALSE]
    e <- if (all(is.finite(Hi))) eigen(Hi, symmetric = TRUE, only.values = TRUE)$values
    out$hessian <- !is.null(e) && vm_definite(Hi, x[int], e)
    if (out$hessian) {
      out$decrement <- if (any(int)) 0.5 * sum(g[int] * solve(Hi, g[int])) else 0
      out$newton <- out$decrement <= vm_newton_tol
      out$off_bound <- vm_climbs_off_bound(H, g0, x, f, at_bound, tol, max(abs(e), 0))
      out$bounds <- !length(out$off_bound)
    }
  }
  out$passed <- out$gradient && !isFALSE(out$newton) && !isFALSE(out$hessian) &&
    !isFALSE(out$bounds)
  out
}

# Whether the symmetric H (with eigenvalues e) is positive definite beyond round-off: its
# smallest eigenvalue above 1e-10 of its largest, as it stands or, like the gradient check,
# relative to the parameters' sizes (D H D, D = diag(max(1, |x|))), so that a parameter far
# from the internal unit (a fast rate) is no null direction for its small curvature alone.
vm_definite <- function(H, x, e = eigen(H, symmetric = TRUE, only.values = TRUE)$values) {
  ok <- function(v) length(v) == 0 || min(v) > 1e-10 * max(abs(v))
  if (ok(e)) return(TRUE)
  D <- pmax(1, abs(x))
  Hs <- H * outer(D, D)
  all(is.finite(Hs)) && ok(eigen(Hs, symmetric = TRUE, only.values = TRUE)$values)
}

# A bound is a maximum to first order only where its gradient points clearly out of the
# feasible region. Where that gradient is within the checks' tolerance of zero (always so for a
# diffusion's factor near 0, whose objective is flat there to first order), the curvature
# decides: with the interior parameters re-optimised (the Schur complement of their block of
# H), moving the parameter off its bound must not lower the objective. The indices of the
# parameters that climb off their bounds.
vm_climbs_off_bound <- function(H, g, x, f, at_bound, tol, h_scale) {
  int <- !at_bound
  flat <- which(at_bound & abs(g) * pmax(1, abs(x)) / max(1, abs(f)) <= tol)
  if (!length(flat) || !all(is.finite(H))) return(integer(0))
  curv <- vapply(flat, function(i) {
    h_fi <- H[int, i]
    H[i, i] - if (any(int)) sum(h_fi * solve(H[int, int, drop = FALSE], h_fi)) else 0
  }, numeric(1))
  flat[curv < -1e-8 * max(h_scale, abs(diag(H)))]
}

# The best of a few steps along d: the first parameter that climbs off its bound moves into the
# feasible region, the interior follows it (d_int = -H_int^-1 H_int,i), the other bounds stay.
vm_off_bound_step <- function(ev, best, bounds) {
  i <- best$off_bound[1]
  int <- !best$at_bound
  d <- numeric(length(best$par))
  d[i] <- if (best$par[i] <= bounds$lower[i]) 1 else -1
  if (any(int)) {
    d[int] <- -d[i] * tryCatch(solve(best$H[int, int, drop = FALSE], best$H[int, i]),
                               error = function(e) 0)
  }
  out <- NULL
  f <- best$f
  for (t in 10^(-3:0) * max(1, abs(best$par[i]))) {
    x <- pmin(pmax(best$par + t * d, bounds$lower), bounds$upper)
    fx <- ev$fun(x)
    if (is.finite(fx) && fx < f) {
      out <- x
      f <- fx
    }
  }
  out
}

# Newton steps with the Hessian H on the free interior block, halved until they improve, kept
# inside the bounds.
vm_newton <- function(ev, H, x, f, chk, bounds, steps = 6) {
  for (i in seq_len(steps)) {
    int <- !chk$at_bound
    g <- ev$grad(x)
    dx <- numeric(length(x))
    dx[int] <- -solve(H[int, int, drop = FALSE], g[int])
    t <- 1
    moved <- FALSE
    while (t > 1e-3) {
      xn <- pmin(pmax(x + t * dx, bounds$lower), bounds$upper)
      fn <- ev$fun(xn)
      if (is.finite(fn) && fn <= f) {
        x <- xn
        f <- fn
        moved <- TRUE
        break
      }
      t <- t / 2
    }
    chk <- vm_checks(ev$grad, H, x, f, bounds)
    if (!moved || chk$passed || !isTRUE(chk$hessian)) break
  }
  list(par = x, f = f, checks = chk)
}

# Other starting values: slower and faster decay, and with measurement error a smaller and a
# larger share of noise; each kept inside the bounds.
vm_restart_inits <- function(prep, init, bounds) {
  inside <- function(x) {
    span <- ifelse(is.finite(bounds$upper - bounds$lower), bounds$upper - bounds$lower,
                   pmax(abs(x), 1))
    x <- pmin(pmax(x, bounds$lower + 1e-3 * span), bounds$upper - 1e-3 * span)
    stats::setNames(x, names(init))
  }
  alt <- list(list(start = "slower decay", rate_mult = 0.2),
              list(start = "faster decay", rate_mult = 5))
  if ("add" %in% prep$model$error) {
    alt <- c(alt, list(list(start = "more noise", rate_mult = 1, signal_share = 0.5),
                       list(start = "less noise", rate_mult = 1, signal_share = 0.99)))
  }
  lapply(alt, function(a) {
    list(start = a$start,
         par = inside(vm_init(prep, rate_mult = a$rate_mult, signal_share = a$signal_share)))
  })
}

# The further starting points of a multi-start fit (k - 1 of them): the data start when the user
# gave init, then points spread around both. Positive parameters move by factors exp(z / 2), the
# others by z / 2 of their size (at least 1/2 on the internal scale). The z are a Halton-type
# sequence, so the starts are the same on every run and the user's random numbers are untouched.
vm_spread_starts <- function(init, auto, bounds, k, given = FALSE) {
  if (k < 2) return(list())
  centres <- if (given) list(init, auto) else list(init)
  inside <- function(x) {
    span <- ifelse(is.finite(bounds$upper - bounds$lower), bounds$upper - bounds$lower,
                   pmax(abs(x), 1))
    stats::setNames(pmin(pmax(x, bounds$lower + 1e-3 * span), bounds$upper - 1e-3 * span),
                    names(init))
  }
  z_of <- function(j) vm_spread_z(j, length(init))
  out <- list()
  if (given) out[[1]] <- list(start = "data", par = inside(auto))
  j <- 0
  while (length(out) < k - 1) {
    j <- j + 1
    centre <- centres[[(j - 1) %% length(centres) + 1]]
    x <- vm_spread_point(centre, z_of(j), bounds)
    out[[length(out) + 1]] <- list(start = paste0("spread ", j), par = inside(x))
  }
  out
}

# The j-th point of a Halton-type sequence of normal scores, one per parameter.
vm_spread_z <- function(j, n) {
  step <- sqrt(c(2, 3, 5, 7, 11, 13, 17, 19, 23, 29))
  u <- (j * step[(seq_len(n) - 1) %% length(step) + 1] + (seq_len(n) - 1) / (2 * n)) %% 1
  stats::qnorm(pmin(pmax(u, 0.02), 0.98))
}

# Positive parameters move by factors exp(z / 2), the others by z / 2 of their size (at least
# 1/2 on the internal scale).
vm_spread_point <- function(centre, z, bounds) {
  positive <- is.finite(bounds$lower) & bounds$lower > 0
  ifelse(positive, centre * exp(z / 2), centre + z / 2 * pmax(abs(centre), 1))
}

# A restart that repeats a point already tried (restarts that vary decay rates do not move a
# model whose drift is fixed) moves, in the directions where the failed first run from x0
# stayed put, to the j-th point of the spread; the rest stays.
vm_distinct_start <- function(x, tried, x0, moved_to, bounds, j) {
  near <- function(a, b) all(abs(a - b) <= 1e-3 * pmax(1, abs(b)))
  if (!any(vapply(tried, near, logical(1), a = x))) return(x)
  still <- abs(moved_to - x0) <= 1e-3 * pmax(1, abs(x0))
  if (!any(still)) still <- rep(TRUE, length(x))
  y <- vm_spread_point(x, vm_spread_z(j, length(x)), bounds)
  span <- ifelse(is.finite(bounds$upper - bounds$lower), bounds$upper - bounds$lower,
                 pmax(abs(y), 1))
  y <- pmin(pmax(y, bounds$lower + 1e-3 * span), bounds$upper - 1e-3 * span)
  x[still] <- y[still]
  x
}

# After a multi-start fit: a message when the starts ended at distinct maxima.
vm_report_maxima <- function(attempts) {
  ll <- attempts$loglik[attempts$passed & is.finite(attempts$loglik)]
  ll <- sort(unique(signif(ll, 8)), decreasing = TRUE)
  distinct <- ll[c(TRUE, diff(ll) < -1e-6 * pmax(1, abs(ll[-1])))]
  if (length(distinct) > 1) {
    message("the ", nrow(attempts), " starts ended at ", length(distinct), " distinct maxima ",
            "(log-likelihoods ", vm_list(format(distinct, digits = 8)), "); the highest is kept ",
            "(see fit$attempts)")
  }
  invisible(distinct)
}

# The attempts as a table, log-likelihoods on the scale of the data.
vm_attempts_frame <- function(attempts, sc) {
  if (!length(attempts)) {
    return(data.frame(start = character(0), algorithm = character(0), status = integer(0),
                      loglik = numeric(0), max_gradient = numeric(0), hessian_pd = logical(0),
                      passed = logical(0), evaluations = numeric(0)))
  }
  out <- data.frame(
    start = vapply(attempts, `[[`, character(1), "start"),
    algorithm = vapply(attempts, `[[`, character(1), "algorithm"),
    status = vapply(attempts, `[[`, integer(1), "status"),
    loglik = -vapply(attempts, `[[`, numeric(1), "f") - sc$log_jacobian,
    max_gradient = vapply(attempts, `[[`, numeric(1), "max_gradient"),
    hessian_pd = vapply(attempts, function(a) as.logical(a$hessian), logical(1)),
    passed = vapply(attempts, `[[`, logical(1), "passed"),
    evaluations = vapply(attempts, `[[`, numeric(1), "evaluations"),
    stringsAsFactors = FALSE
  )
  # where each attempt started, on the scale of the data
  starts <- do.call(rbind, lapply(attempts, function(a) vm_from_internal(a$x0, sc)))
  structure(out, starts = starts)
}
