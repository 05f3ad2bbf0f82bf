# Loadings: observed variables that are linear combinations of the state components.

# entries free, numbers fixed.
vm_loadings <- function(x, comp) {
  if (is.null(x)) return(NULL)
  d <- length(comp)
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x) && all(is.na(x))) || ncol(x) != d ||
      nrow(x) < 1) {
    vm_stop("loadings must be a matrix with one row per observed variable and one column per ",
            "component (", d, ": ", vm_list(comp), "), NA for free and numbers for fixed entries")
  }
  vars <- rownames(x)
  if (is.null(vars) || anyNA(vars) || any(vars == "") || anyDuplicated(vars)) {
    vm_stop("loadings need distinct, non-empty row names: the observed variables the data's ",
            "component column names")
  }
  if (!is.null(colnames(x)) && !identical(colnames(x), comp)) {
    vm_stop("the columns of loadings are named ", vm_list(vm_quote(colnames(x))),
            "; they must be the components ", vm_list(vm_quote(comp)), " in that order")
  }
  if (any(is.infinite(x))) vm_stop("loadings must not contain infinite values")
  p <- matrix(as.numeric(x), nrow(x), d, dimnames = list(vars, comp))
  if (any(colSums(is.na(p) | p != 0) == 0)) {
    bad <- comp[colSums(is.na(p) | p != 0) == 0]
    vm_stop("no observed variable loads on component ", vm_list(vm_quote(bad)),
            "; give it a free (NA) or non-zero loading")
  }
  if (any(rowSums(is.na(p) | p != 0) == 0)) {
    vm_stop("loadings: variable ", vm_quote(vars[rowSums(is.na(p) | p != 0) == 0][1]),
            " loads on no component")
  }
  p
}

# The names the data's component column uses: the observed variables with loadings, else the
# state components.
vm_observed_names <- function(model) {
  if (is.null(model$loadings)) model$components else rownames(model$loadings)
}

# A loading column and the diffusion of its component trade scale: with every loading of the
# column and the component's diffusion free, the likelihood is flat along that trade.
vm_warn_loading_scale <- function(model) {
  L <- model$loadings
  if (is.null(L)) return(invisible())
  comp <- model$components
  fixed_names <- names(model$fixed)
  for (j in seq_along(comp)) {
    names_j <- paste0("loading[", rownames(L), ",", comp[j], "]")
    has_scale <- any(!is.na(L[, j]) & L[, j] != 0) || any(names_j %in% fixed_names)
    sigma_free <- is.na(model$diffusion[j, j]) &&
      !(paste0("sigma[", comp[j], ",", comp[j], "]") %in% fixed_names)
    if (!has_scale && sigma_free) {
      warning("the loadings of component ", vm_quote(comp[j]), " and its diffusion are all ",
              "free, so their scales trade against each other: fix one loading (say to 1) or ",
              "the diffusion", call. = FALSE)
    }
  }
  invisible()
}
