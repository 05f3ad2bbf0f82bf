# The one seam between the fit and the native likelihood: objective, gradient and Hessian of
# minus the log-likelihood of a model handle at a parameter vector. Other back ends (threads,
# a cluster of R processes) stand in here with the same three functions.
vm_evaluator <- function(handle, parallel = FALSE) {
  grad_name <- if (parallel) "quorlet__parallelgrad" else "quorlet__grad"
  list(
    fun = function(x) vm_call("quorlet__fun", handle, unname(x)),
    grad = function(x) as.vector(vm_call(grad_name, handle, unname(x))),
    hess = function(x) {
      H <- vm_call("quorlet__hess", handle, unname(x))
      (H + t(H)) / 2
    },
    handle = handle
  )
}
