# The local optimisers a fit can use: nloptr's gradient-based (LD) and derivative-free (LN)
# algorithms that honour bounds and need no settings beyond tolerances and an evaluation budget.
vm_algorithms <- c(
  "NLOPT_LD_LBFGS", "NLOPT_LD_MMA", "NLOPT_LD_CCSAQ", "NLOPT_LD_SLSQP",
  "NLOPT_LD_TNEWTON_PRECOND_RESTART", "NLOPT_LD_VAR2",
  "NLOPT_LN_BOBYQA", "NLOPT_LN_COBYLA", "NLOPT_LN_NELDERMEAD", "NLOPT_LN_SBPLX"
)

vm_check_algorithm <- function(algorithm) {
  if (!is.character(algorithm) || length(algorithm) != 1 || is.na(algorithm)) {
    vm_stop("algorithm must be one name, e.g. \"NLOPT_LD_LBFGS\"")
  }
  if (algorithm %in% vm_algorithms) return(algorithm)
  near <- vm_algorithms[utils::adist(toupper(algorithm), vm_algorithms) <= 3]
  vm_stop("unknown algorithm ", vm_quote(algorithm),
          if (length(near)) paste0(" (did you mean ", vm_list(vm_quote(near)), "?)"),
          "; the algorithms are ", vm_list(vm_algorithms, 12))
}
