# Inputs that drive the state, as ou_model() reads them: their kinds and the pattern of their
# effects on the state.

# Inputs that drive the state: data columns named with their kind, "hold" (the value holds
# until the next row that gives one) or "impulse" (the state jumps by B v at the row's time).
vm_input_kinds <- function(x) {
  if (is.null(x) || length(x) == 0) return(NULL)
  kinds <- c("hold", "impulse")
  if (!is.character(x) || is.null(names(x)) || anyNA(x) || any(names(x) == "") ||
      anyDuplicated(names(x)) || !all(x %in% kinds)) {
    vm_stop('inputs must be a character vector naming data columns with their kind, ',
            'e.g. c(dose = "impulse", heater = "hold"); kinds are "hold" and "impulse"')
  }
  x
}

# The pattern of the effects B (components x inputs): NA free, numbers fixed.
vm_input_effects <- function(x, inputs, comp) {
  if (is.null(inputs)) {
    if (!identical(x, "full")) vm_stop("input_effects needs inputs")
    return(NULL)
  }
  d <- length(comp)
  k <- length(inputs)
  if (is.character(x) && length(x) == 1 && x %in% c("full", "diagonal")) {
    if (x == "full") return(matrix(NA_real_, d, k, dimnames = list(comp, names(inputs))))
    if (d != k) {
      vm_stop('input_effects = "diagonal" needs one input per component (', d,
              " components, ", k, " inputs); give a pattern matrix instead")
    }
    p <- matrix(0, d, k, dimnames = list(comp, names(inputs)))
    diag(p) <- NA
    return(p)
  }
  if (is.logical(x) && is.matrix(x)) x <- ifelse(is.na(x) | x, NA_real_, 0)
  if (!is.matrix(x) || !(is.numeric(x) || all(is.na(x))) || nrow(x) != d || ncol(x) != k ||
      any(is.infinite(x))) {
    vm_stop('input_effects must be "full", "diagonal" or a ', d, " x ", k, " matrix ",
            "(components x inputs) with NA for free and numbers for fixed effects")
  }
  matrix(as.numeric(x), d, k, dimnames = list(comp, names(inputs)))
}

vm_check_input_names <- function(model) {
  clash <- intersect(names(model$inputs), model$covariates)
  if (length(clash)) {
    vm_stop("column ", vm_list(vm_quote(clash)), " is named both as an input and as a ",
            "covariate; an input drives the state, a covariate shifts the observations: ",
            "use each column in one role")
  }
  invisible()
}
