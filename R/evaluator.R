# The one seam between the fit and the native likelihood: objective, gradient and Hessian of
# minus the log-likelihood at a parameter vector, for any back end. A back end is a model handle
# of this process or a "vm_cluster_handle" (see R/cluster.R); both answer vm_backend_call(), so
# the Hessian policy, the pass counts and the method a fit reports live here once. The counts are
# native passes: objectives, fused objective-and-gradient passes and second-order Hessians.
vm_evaluator <- function(backend, numeric_derivs = FALSE) {
  counts <- c(objective = 0, gradient = 0, hessian = 0)
  # The last few fused passes, keyed on their parameter vectors: optimisers that ask for the
  # objective and the gradient separately at one point, and the checks at the best point of a
  # run, get both from one reverse-mode pass.
  recent <- list()
  key <- function(x) as.numeric(unname(x))
  lookup <- function(x) {
    for (r in recent) if (identical(r$x, x)) return(r)
    NULL
  }
  fungrad <- function(x) {
    x <- key(x)
    r <- lookup(x)
    if (is.null(r)) {
      counts[["gradient"]] <<- counts[["gradient"]] + 1
      v <- vm_backend_call(backend, "velmora__fungrad", x)
      r <- list(x = x, objective = v$objective, gradient = as.vector(v$gradient))
      recent <<- c(list(r), recent[seq_len(min(length(recent), 3))])
    }
    r
  }
  fun <- function(x) {
    x <- key(x)
    r <- lookup(x)
    if (!is.null(r)) return(r$objective)
    counts[["objective"]] <<- counts[["objective"]] + 1
    vm_backend_call(backend, "quorlet__fun", x)
  }
  method <- function(n_par) vm_hessian_method(n_par, numeric_derivs)
  hess <- function(x) {
    x <- key(x)
    H <- if (method(length(x)) == "gradient differences") {
      vm_gradient_differences(fungrad, x)  # counted as the gradient passes it makes
    } else {
      counts[["hessian"]] <<- counts[["hessian"]] + 1
      vm_backend_call(backend, "quorlet__hess", x)
    }
    (H + t(H)) / 2
  }
  list(fun = fun, grad = function(x) fungrad(x)$gradient, fungrad = fungrad, hess = hess,
       hessian_method = method, counts = function() counts, handle = backend)
}

vm_backend_call <- function(backend, name, x) {
  if (inherits(backend, "vm_cluster_handle")) vm_cluster_call(name, backend, x)
  else if (inherits(backend, "vm_by_handle")) vm_by_call(name, backend, x)
  else vm_call(name, backend, x)
}

# Cost of the exact second-order pass in gradient passes, per pair of parameters: it carries
# P (P + 1) / 2 second-derivative sets through the filter, where central differences of the
# reverse-mode gradient cost 2 P gradient passes. The median of the ratio measured on the fit
# table of bench/bench_fit.R (0.2 to 1.2 across its models); the bench prints both costs.
vm_hessian_pair_cost <- 0.6

# "analytic" where the exact pass is the cheaper one (a few parameters), "gradient differences"
# otherwise; with numerical derivatives (control$deriv_step) the Richardson Hessian of the
# objective, since differences of differences would lose the accuracy the step buys.
vm_hessian_method <- function(n_par, numeric_derivs = FALSE) {
  if (numeric_derivs) return("numerical differences")
  if (vm_hessian_pair_cost * n_par * (n_par + 1) / 2 <= 2 * n_par) "analytic"
  else "gradient differences"
}

# Column i: (g(x + h e_i) - g(x - h e_i)) / (2 h), h = 1e-5 max(1, |x_i|) on the optimiser's
# scale; a side that the model rejects gives way to the one-sided difference. fungrad gives the
# objective with each gradient, so each column costs two passes.
vm_gradient_differences <- function(fungrad, x) {
  n <- length(x)
  H <- matrix(NA_real_, n, n)
  g0 <- NULL
  for (i in seq_len(n)) {
    h <- 1e-5 * max(1, abs(x[i]))
    # a parameter just off 0 (a variance near its floor) keeps its sign: a step across 0 would
    # difference over the kink of the map that keeps it positive; one on its floor keeps the
    # full step, which the curvature check of bounds reads
    if (abs(x[i]) > 1e-6) h <- min(h, abs(x[i]) / 2)
    up <- x
    up[i] <- up[i] + h
    dn <- x
    dn[i] <- dn[i] - h
    r_up <- fungrad(up)
    r_dn <- fungrad(dn)
    ok_up <- is.finite(r_up$objective)
    ok_dn <- is.finite(r_dn$objective)
    if (ok_up && ok_dn) {
      H[, i] <- (r_up$gradient - r_dn$gradient) / (2 * h)
    } else if (ok_up || ok_dn) {
      if (is.null(g0)) g0 <- fungrad(x)$gradient
      H[, i] <- if (ok_up) (r_up$gradient - g0) / h else (g0 - r_dn$gradient) / h
    }
  }
  H
}
