# The parts of a fit's result made after the optimiser: estimates on a bound, standard errors
# and the checks of the estimate.

# Parameters on a bound where the gradient points out of the feasible region (the checks'
# projected gradient, the Karush-Kuhn-Tucker condition) are estimates at that bound: their
# bounds by name, on the scale of the data.
vm_bound_estimates <- function(fit, at_bound) {
  b <- ifelse(abs(fit$par - fit$lower) <= abs(fit$par - fit$upper), fit$lower, fit$upper)
  stats::setNames(b[at_bound], names(fit$par)[at_bound])
}

# "<par> is estimated at its bound <b>", one line per parameter.
vm_bound_lines <- function(fit) {
  b <- fit$checks$on_bound
  if (!length(b)) return(character(0))
  paste0(names(b), " is estimated at its bound ", format(signif(b, 3)), " (no standard error)")
}

# Standard errors from the Hessian (given on the internal scale, mapped back): of the interior
# block when parameters sit on a bound, none when that block is singular, with the direction
# named.
vm_add_vcov <- function(fit, H, at_bound, sc) {
  n <- length(fit$par)
  nm <- names(fit$par)
  fit$hessian <- NULL
  fit$vcov <- matrix(NA_real_, n, n, dimnames = list(nm, nm))
  fit$hessian_pd <- NA
  if (!is.null(H) && n > 0) {
    a <- sc$a
    fit$hessian <- if (is.null(sc$C)) H * outer(a, a) else vm_data_hessian(H, sc)
    dimnames(fit$hessian) <- list(nm, nm)
    int <- !at_bound
    Hi <- H[int, int, drop = FALSE]
    e <- if (all(is.finite(Hi))) eigen(Hi, symmetric = TRUE) else NULL
    xi <- (a * fit$par + sc$b)[int]
    pd <- !is.null(e) && vm_definite(Hi, xi, e$values)
    fit$hessian_pd <- pd
    if (pd) {
      if (length(e$values) && min(e$values) <= 1e-10 * max(abs(e$values))) {
        # definite only relative to the parameters' sizes: inverted in those units
        D <- pmax(1, abs(xi))
        e <- eigen(Hi * outer(D, D), symmetric = TRUE)
        e$vectors <- e$vectors * D
      }
      Vi <- e$vectors %*% (t(e$vectors) / e$values)
      fit$vcov[int, int] <- if (is.null(sc$C)) Vi / outer(a[int], a[int]) else
        vm_data_vcov(Vi, sc, int)
    } else {
      if (!is.null(e) && !is.null(sc$C)) e <- vm_uncentred_direction(e, sc, int)
      fit$null_direction <- if (!is.null(e)) vm_null_direction(e, nm[int])
      vm_warn("the Hessian of minus the log-likelihood is not positive definite at the ",
              "estimate",
              if (length(fit$null_direction)) paste0(" (singular in the direction of ",
                                                     vm_list(names(fit$null_direction)), ")"),
              ", so standard errors are not available (NA); the model may have more ",
              "parameters than the data identify, or the optimiser may not have converged")
    }
  }
  fit$se <- stats::setNames(sqrt(pmax(diag(fit$vcov), 0)), nm)
  if (n == 0) fit$se <- stats::setNames(numeric(0), character(0))
  fit
}

# The parameters with the largest weights in the eigenvector of the smallest eigenvalue.
vm_null_direction <- function(e, nm) {
  v <- e$vectors[, length(e$values)]
  v <- v * sign(v[which.max(abs(v))])
  keep <- order(-abs(v))[seq_len(min(4, length(v)))]
  keep <- keep[abs(v[keep]) >= 0.25 * max(abs(v))]
  stats::setNames(round(v[keep], 3), nm[keep])
}

vm_warn_checks <- function(fit) {
  what <- vm_failed_checks(fit)
  if (!length(what)) return(invisible())
  vm_warn("the fit failed its convergence checks after ", nrow(fit$attempts), " attempt",
          if (nrow(fit$attempts) > 1) "s", ": ", paste(what, collapse = "; "),
          "; the estimate may not be the maximum (see fit$attempts); try other starting values ",
          "(init), another algorithm or a larger control$maxeval")
}

# Observations with a density bound what the data can identify; a singular Hessian shows a
# direction they leave open.
vm_check_identified <- function(checks, n_obs, n_par, hessian_pd) {
  checks$n_obs <- n_obs
  checks$identified <- n_obs >= n_par && !isFALSE(hessian_pd)
  if (!checks$identified) checks$passed <- FALSE
  checks
}

# The checks the result fails, in words.
vm_failed_checks <- function(fit) {
  ch <- fit$checks
  c(
    if (!ch$finite) "the log-likelihood is not finite",
    if (isFALSE(ch$gradient)) paste0("the gradient in the free directions is not zero (largest ",
                                     "component ", format(signif(ch$max_gradient, 3)),
                                     " relative to the objective)"),
    if (isFALSE(ch$newton)) paste0("a Newton step would still raise the log-likelihood by ",
                                   format(signif(ch$decrement, 3))),
    # a Hessian that is not positive definite had its warning with the standard errors
    if (isFALSE(ch$bounds)) {
      paste0("the log-likelihood rises as ", vm_list(vm_quote(names(fit$par)[ch$off_bound])),
             " move", if (length(ch$off_bound) == 1) "s", " off ",
             if (length(ch$off_bound) == 1) "its bound" else "their bounds")
    },
    if (isFALSE(ch$hessian) && !isFALSE(fit$hessian_pd)) {
      "the Hessian is not positive definite on the free parameters"
    },
    if (isFALSE(ch$identified) && ch$n_obs < length(fit$par)) {
      paste0("the data have ", ch$n_obs, " observation", if (ch$n_obs != 1) "s", " for ",
             length(fit$par), " free parameters, too few to identify them")
    }
  )
}
