# Checks of an ou_model() description across its arguments: terms that each argument allows
# but that do not go together.

# In this order: psi without random terms, random terms with loadings, inputs with a diffuse
# start, a stationary start the drift cannot have.
vm_check_model_terms <- function(model, psi_given) {
  if (is.null(model$random) && psi_given) {
    vm_stop("psi is the covariance pattern of random levels; give random = \"level\" with it, ",
            "or drop psi")
  }
  if (!is.null(model$random) && !is.null(model$loadings)) {
    vm_stop("random levels with loadings are not supported: give the observed variables ",
            "per-series offsets (per_series_offsets = TRUE) or drop the loadings")
  }
  if (length(model$inputs) && !is.null(model$start_kind)) {
    vm_stop("inputs that drive the state need a stationary, free or given start; this model ",
            "starts diffuse (", vm_list(vm_quote(names(model$start_kind)[model$start_kind ==
            "diffuse"])), "): give start = \"free\" or start values")
  }
  vm_check_stationary_start(model)
}

# A stationary start needs the stationary distribution: known to be missing when the drift is
# fixed with an eigenvalue whose real part is not positive (a random walk, a trend).
vm_check_stationary_start <- function(model) {
  P <- model$lhs %||% diag(length(model$components))
  if (!is.null(model$start) || !is.null(model$start_kind) || anyNA(model$drift) || anyNA(P))
    return(invisible())
  ev <- eigen(solve(P, model$drift), only.values = TRUE)$values
  if (all(Re(ev) > 0)) return(invisible())
  vm_stop("a stationary start needs a drift whose eigenvalues have positive real parts, but ",
          "this drift has ", vm_list(format(signif(ev, 4))), '; give start = "diffuse", ',
          '"free" or a start vector for a random walk or a trend')
}

