# The derivative entry points as the tests call them, and their check against numDeriv.
#
# API
#
# grad_of(h, p), hess_of(h, p), pgrad_of(h, p), partial_of(h, p)  quorlet__grad, quorlet__hess,
#   quorlet__parallelgrad and quorlet__partial of handle h at p (p through vm_par).
# silent(m, ...)  new_handle(m, ...) at level -1: the library prints nothing.
# quiet(expr)  the value of expr; what it prints is discarded.
# expect_numderiv(h, p, tolGrad = 1e-6, tolHess = 1e-5, tolForward = NULL, eps = 1e-3,
#                 label = NULL)
#   The analytic gradient and Hessian of the objective at p against numDeriv's gradient and
#   Hessian of vm_fun (eps: numDeriv's Hessian step, NULL for its default); with tolForward also
#   the gradient against minus the summed per-observation scores. Returns list(grad, hess)
#   invisibly.

grad_of <- function(h, p) vm_call("quorlet__grad", h, vm_par(h, p))
hess_of <- function(h, p) vm_call("quorlet__hess", h, vm_par(h, p))
pgrad_of <- function(h, p) vm_call("quorlet__parallelgrad", h, vm_par(h, p))
partial_of <- function(h, p) vm_call("quorlet__partial", h, vm_par(h, p))

# Two handles that must agree: objective to 1e-12, gradient and Hessian to tol.
expect_same_passes <- function(h1, h2, p, tol = 1e-10) {
  expect_near(vm_fun(h2, p), vm_fun(h1, p), 1e-12)
  expect_near(vm_call("quorlet__grad", h2, p), vm_call("quorlet__grad", h1, p), tol)
  expect_near(vm_call("quorlet__hess", h2, p), vm_call("quorlet__hess", h1, p), tol)
}

silent <- function(m, ...) new_handle(m, control = c(0L, 0L, 0L, 0L), ...)

quiet <- function(expr) attr(vm_output(expr), "value")

# numDeriv steps a parameter at zero by eps; at its default 1e-4 the Hessian of most fixtures
# is rounding-bound, hence the larger default here.
expect_numderiv <- function(h, p, tolGrad = 1e-6, tolHess = 1e-5, tolForward = NULL, eps = 1e-3,
                            label = NULL) {
  f <- function(q) vm_fun(h, q)
  lab <- function(what) paste(c(label, what), collapse = " ")
  g <- grad_of(h, p)
  expect_near(g, numDeriv::grad(f, p), tolGrad, label = lab("gradient"))
  if (!is.null(tolForward)) {
    expect_near(g, -colSums(partial_of(h, p)$grad), tolForward, label = lab("forward"))
  }
  H <- hess_of(h, p)
  args <- if (is.null(eps)) list() else list(eps = eps)
  expect_near(H, numDeriv::hessian(f, p, method.args = args), tolHess, label = lab("Hessian"))
  invisible(list(grad = g, hess = H))
}
