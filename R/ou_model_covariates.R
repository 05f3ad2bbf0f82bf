# Covariate effects given by column names: shared by all components, or per component (per
# observed variable with loadings); formulas are in formula.R.

vm_covariate_names <- function(x) {
  if (is.null(x) || length(x) == 0) return(character(0))
  if (is.list(x)) return(unique(unlist(lapply(x, vm_covariate_names), use.names = FALSE)))
  if (!is.character(x) || anyNA(x) || any(x == "") || anyDuplicated(x)) {
    vm_stop("covariates must be a vector of distinct column names")
  }
  x
}

# Effects per component: one row per (component, covariate) in the order given; NULL for effects
# shared by all components.
vm_covariate_terms <- function(x, comp, what = "components") {
  if (!is.list(x)) return(NULL)
  if (length(x) == 0) return(NULL)
  if (is.null(names(x)) || any(names(x) == "") || anyDuplicated(names(x)) ||
      !all(names(x) %in% comp)) {
    vm_stop("a list of covariates must be named by ", what, " (", vm_list(vm_quote(comp)),
            "), each once")
  }
  terms <- do.call(rbind, lapply(names(x), function(k) {
    z <- vm_covariate_names(x[[k]])
    data.frame(component = rep(k, length(z)), covariate = z, stringsAsFactors = FALSE)
  }))
  if (is.null(terms) || nrow(terms) == 0) vm_stop("the list of covariates names no column")
  terms$label <- paste0(terms$component, ":", terms$covariate)
  terms
}

# The covariate design the native code reads: the data columns themselves, or with effects per
# component (observed variable, with loadings) one column per (component, covariate), zero on
# the other components' observations. variable: the 0-based component of each row of X.
vm_exo_design <- function(model, X, variable) {
  terms <- model$covariate_terms
  if (is.null(X) || is.null(terms)) return(X)
  X <- as.matrix(X)
  on <- outer(variable + 1L, match(terms$component, vm_observed_names(model)), "==")
  # a component's rows carry no value (maybe NA) for covariates it does not use
  out <- X[, terms$covariate, drop = FALSE]
  out[!on] <- 0
  dimnames(out) <- list(NULL, terms$label)
  out
}
