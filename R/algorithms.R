# The local optimisers a fit can use: PORT's nlminb and nloptr's gradient-based (LD) and
# derivative-free (LN) algorithms that honour bounds and need no settings beyond tolerances and
# an evaluation budget.

#' Optimisers that ou_fit() accepts
#'
#' `"NLOPT_LD_LBFGS"` is the default. `"nlminb"` is the PORT quasi-Newton method
#' of \pkg{stats}, bound-constrained; the others are \pkg{nloptr} algorithms that
#' honour bounds (gradient-based ones, `NLOPT_LD_*`, use the exact gradient;
#' `NLOPT_LN_*` are derivative-free).
#' @return A character vector of algorithm names.
#' @examples
#' supported_algorithms()
#' @export
supported_algorithms <- function() {
  c("nlminb", "NLOPT_LD_LBFGS", "NLOPT_LD_SLSQP", "NLOPT_LD_MMA", "NLOPT_LD_CCSAQ",
    "NLOPT_LD_TNEWTON_PRECOND_RESTART", "NLOPT_LD_VAR2", "NLOPT_LN_BOBYQA", "NLOPT_LN_COBYLA",
    "NLOPT_LN_NELDERMEAD", "NLOPT_LN_SBPLX")
}


vm_check_algorithm <- function(algorithm) {
  if (!is.character(algorithm) || length(algorithm) != 1 || is.na(algorithm)) {
    vm_stop("algorithm must be one name, e.g. \"NLOPT_LD_LBFGS\"")
  }
  known <- supported_algorithms()
  if (algorithm %in% known) return(algorithm)
  near <- known[utils::adist(toupper(algorithm), toupper(known)) <= 3]
  vm_stop("unknown algorithm ", vm_quote(algorithm),
          if (length(near)) paste0(" (did you mean ", vm_list(vm_quote(near)), "?)"),
          "; the algorithms are ", vm_list(known, 12))
}
