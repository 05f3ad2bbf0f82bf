# The optimisation of a fit, on the internal scale: a local run from the starting values, checks
# that the result is a maximum (projected gradient, Newton decrement, Hessian definiteness), and,
# while the best result fails them, a second algorithm from the best point and restarts from
# other starting values. Every attempt is kept.

# Tolerances of the checks. The projected gradient, scaled by max(1, |x|), relative to
# max(1, |f|): on its own (no Hessian) the gradient is the only test and is held tighter; with
# a Hessian the Newton decrement, the log-likelihood a Newton step would still gain, is the
# sharper test (a strongly curved direction keeps a visible gradient at the maximum).
vm_gtol <- c(alone = 1e-6, with_hessian = 1e-4)
vm_newton_tol <- 1e-6

vm_optimise <- function(ev, init, bounds, algorithm, control, restarts, check_hessian = TRUE,
                        start = "data") {
  n_par <- length(init)
  counts <- c(objective = 0, gradient = 0)
  if (n_par == 0) {
    f <- ev$fun(numeric(0))
    return(list(par = numeric(0), objective = f, counts = counts + c(1, 0),
                convergence = list(status = 0L, message = "no free parameters", iterations = 0L,
                                   algorithm = "none", converged = is.finite(f)),
                attempts = list(), checks = list(passed = is.finite(f), finite = is.finite(f)),
                at_bound = logical(0), hessian = matrix(0, 0, 0)))
  }
  fun <- function(x) {
    counts[["objective"]] <<- counts[["objective"]] + 1
    ev$fun(x)
  }
  grad <- function(x) {
    counts[["gradient"]] <<- counts[["gradient"]] + 1
    g <- ev$grad(x)
    g[!is.finite(g)] <- 0
    g
  }
  hess <- if (check_hessian) ev$hess
  attempts <- list()
  best <- NULL
  # A restart that has not settled after a few hundred evaluations is wandering along a flat or
  # degenerate direction; it is cut short so that it cannot cost more than the fit itself.
  restart_control <- utils::modifyList(control, list(maxeval = min(control$maxeval,
                                                                   max(200, 20 * n_par))))
  attempt <- function(x0, alg, start, ctl = control) {
    before <- counts
    r <- vm_local_run(fun, grad, x0, bounds, alg, ctl)
    # A result worse than the best needs no Hessian (a tie does: it may win on its checks).
    worse <- !is.null(best) && r$f > best$f + 1e-7 * max(1, abs(best$f))
    chk <- vm_checks(grad, if (!worse) hess, r$par, r$f, bounds)
    if (isTRUE(chk$hessian) && !isTRUE(chk$newton)) {
      pol <- vm_newton(fun, grad, hess, r$par, r$f, chk, bounds)
      if (pol$f < r$f) {
        r$par <- pol$par
        r$f <- pol$f
        chk <- pol$checks
      }
    }
    a <- c(list(start = start, algorithm = alg, evaluations = sum(counts - before),
                index = length(attempts) + 1L), r, chk)
    attempts[[length(attempts) + 1]] <<- a
    # Lowest objective wins; a result that passes its checks wins a tie with one that does not.
    tie <- !is.null(best) && abs(a$f - best$f) <= 1e-7 * max(1, abs(best$f))
    if (is.null(best) || (a$f < best$f && !tie) || (tie && a$passed && !best$passed)) best <<- a
  }

  attempt(init, algorithm, start)
  second <- if (algorithm == "NLOPT_LN_BOBYQA") "NLOPT_LD_LBFGS" else "NLOPT_LN_BOBYQA"
  if (!best$passed) attempt(best$par, second, "best so far")
  if (!best$passed) {
    for (alt in restarts()) {
      attempt(alt$par, algorithm, alt$start, restart_control)
      if (best$passed) break
    }
    if (!best$passed) attempt(best$par, second, "best so far")
  }

  status <- as.integer(best$status)
  invisible(vm_call("quorlet__endopt", if (best$passed) max(status, 1L) else min(status, 0L)))
  list(par = best$par, objective = best$f, counts = counts, attempts = attempts,
       checks = best[c("passed", "finite", "gradient", "newton", "hessian", "max_gradient",
                       "decrement")],
       at_bound = best$at_bound, hessian = best$H,
       convergence = list(status = status, message = best$message,
                          iterations = as.integer(best$iterations), algorithm = best$algorithm,
                          converged = best$passed, attempt = best$index, start = best$start))
}

# One run of nloptr from x0. A rejected vector is worse than anything seen, but finite so line
# searches can back off; a run that stopped on one, or on round-off, gets one more start from
# the best point seen.
vm_local_run <- function(fun, grad, x0, bounds, algorithm, control) {
  best <- list(f = Inf, x = x0)
  eval_f <- function(x) {
    f <- fun(x)
    if (is.finite(f) && f < best$f) best <<- list(f = f, x = x)
    if (!is.finite(f)) f <- vm_penalty(best$f)
    f
  }
  uses_grad <- grepl("^NLOPT_[GL]D_", algorithm)
  opts <- list(algorithm = algorithm, maxeval = control$maxeval, xtol_rel = control$xtol_rel,
               ftol_rel = control$ftol_rel, print_level = 0, check_derivatives = FALSE)
  run <- function(x) {
    tryCatch(
      nloptr::nloptr(x0 = unname(x), eval_f = eval_f, eval_grad_f = if (uses_grad) grad,
                     lb = unname(bounds$lower), ub = unname(bounds$upper), opts = opts),
      error = function(e) vm_stop("the optimiser failed: ", conditionMessage(e)))
  }
  res <- run(x0)
  if (res$status < 0 && is.finite(best$f)) res <- run(best$x)
  par <- if (is.finite(best$f) && (best$f <= res$objective || !is.finite(res$objective))) best$x
  else res$solution
  f <- if (identical(par, best$x)) best$f else fun(par)
  list(par = par, f = f, status = as.integer(res$status), message = res$message,
       iterations = as.integer(res$iterations))
}

vm_penalty <- function(best) {
  if (is.finite(best)) best + 1e6 * (1 + abs(best)) else .Machine$double.xmax / 4
}

# Whether x is a maximum: the gradient vanishes in every direction the bounds leave free, a
# Newton step on the free interior block gains (almost) nothing, and that block's Hessian is
# positive definite. Parameters within round-off of a bound count as on it.
vm_checks <- function(grad, hess, x, f, bounds) {
  near <- function(b) abs(x - b) <= 1e-7 * pmax(1, abs(b))
  at_lo <- is.finite(bounds$lower) & near(bounds$lower)
  at_up <- is.finite(bounds$upper) & near(bounds$upper)
  at_bound <- at_lo | at_up
  out <- list(finite = is.finite(f), gradient = FALSE, newton = NA, hessian = NA,
              max_gradient = NA_real_, decrement = NA_real_, at_bound = at_bound, H = NULL)
  if (!is.finite(f)) return(c(passed = FALSE, out))
  g <- grad(x)
  g[(at_lo & g > 0) | (at_up & g < 0)] <- 0
  out$max_gradient <- max(abs(g) * pmax(1, abs(x))) / max(1, abs(f))
  out$gradient <- out$max_gradient <= vm_gtol[[if (is.null(hess)) "alone" else "with_hessian"]]
  if (!is.null(hess)) {
    H <- hess(x)
    out$H <- H
    int <- !at_bound
    Hi <- H[int, int, drop = FALSE]
    e <- if (all(is.finite(Hi))) eigen(Hi, symmetric = TRUE, only.values = TRUE)$values
    out$hessian <- !is.null(e) && (length(e) == 0 || min(e) > 1e-10 * max(abs(e)))
    if (out$hessian) {
      out$decrement <- if (any(int)) 0.5 * sum(g[int] * solve(Hi, g[int])) else 0
      out$newton <- out$decrement <= vm_newton_tol
    }
  }
  out$passed <- out$gradient && !isFALSE(out$newton) && !isFALSE(out$hessian)
  out
}

# Newton steps on the free interior block, halved until they improve, kept inside the bounds.
vm_newton <- function(fun, grad, hess, x, f, chk, bounds, steps = 6) {
  for (i in seq_len(steps)) {
    int <- !chk$at_bound
    g <- grad(x)
    dx <- numeric(length(x))
    dx[int] <- -solve(chk$H[int, int, drop = FALSE], g[int])
    t <- 1
    moved <- FALSE
    while (t > 1e-3) {
      xn <- pmin(pmax(x + t * dx, bounds$lower), bounds$upper)
      fn <- fun(xn)
      if (is.finite(fn) && fn <= f) {
        x <- xn
        f <- fn
        moved <- TRUE
        break
      }
      t <- t / 2
    }
    chk <- vm_checks(grad, hess, x, f, bounds)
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

# The attempts as a table, log-likelihoods on the scale of the data.
vm_attempts_frame <- function(attempts, sc) {
  if (!length(attempts)) {
    return(data.frame(start = character(0), algorithm = character(0), status = integer(0),
                      loglik = numeric(0), max_gradient = numeric(0), hessian_pd = logical(0),
                      passed = logical(0), evaluations = numeric(0)))
  }
  data.frame(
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
}
