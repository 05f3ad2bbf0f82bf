# The one seam between the fit and the native likelihood: objective, gradient and Hessian of
# minus the log-likelihood of a model handle at a parameter vector. Other back ends (threads,
# a cluster of R processes) stand in here with the same three functions.
vm_evaluator <- function(handle, parallel = FALSE) {
  grad_name <- if (parallel) "quorlet__parallelgrad" else "quorlet__grad"
  fun <- function(x) vm_call("quorlet__fun", handle, unname(x))
  grad <- function(x) as.vector(vm_call(grad_name, handle, unname(x)))
  list(
    fun = fun,
    grad = grad,
    hess = function(x) {
      H <- if (length(x) > vm_analytic_hessian_max) vm_gradient_differences(fun, grad, x)
           else vm_call("quorlet__hess", handle, unname(x))
      (H + t(H)) / 2
    },
    handle = handle
  )
}

# Above this many free parameters the Hessian comes from central differences of the exact
# gradient (2 P gradients, each a few objectives' worth) instead of the exact second-order pass,
# whose cost grows with P^2.
vm_analytic_hessian_max <- 40
vm_hessian_method <- function(n_par) {
  if (n_par > vm_analytic_hessian_max) "gradient differences" else "analytic"
}

# Column i: (g(x + h e_i) - g(x - h e_i)) / (2 h), h = 1e-5 max(1, |x_i|) on the optimiser's
# scale; a side that the model rejects gives way to the one-sided difference.
vm_gradient_differences <- function(fun, grad, x) {
  n <- length(x)
  H <- matrix(NA_real_, n, n)
  g0 <- NULL
  for (i in seq_len(n)) {
    h <- 1e-5 * max(1, abs(x[i]))
    up <- x
    up[i] <- up[i] + h
    dn <- x
    dn[i] <- dn[i] - h
    ok_up <- is.finite(fun(up))
    ok_dn <- is.finite(fun(dn))
    if (ok_up && ok_dn) {
      H[, i] <- (grad(up) - grad(dn)) / (2 * h)
    } else if (ok_up || ok_dn) {
      if (is.null(g0)) g0 <- grad(x)
      H[, i] <- if (ok_up) (grad(up) - g0) / h else (g0 - grad(dn)) / h
    }
  }
  H
}
