# The readers of ou_model()'s arguments: each turns one argument into the model's term, or
# refuses it with the argument's name.

vm_choice <- function(x, choices, what) {
  if (!is.character(x) || length(x) < 1 || !(x[1] %in% choices)) {
    vm_stop(what, " must be one of ", vm_list(paste0('"', choices, '"')))
  }
  x[1]
}

vm_component_names <- function(components) {
  if (is.numeric(components)) {
    if (!vm_is_count(components, 1)) {
      vm_stop("components must be a positive whole number or a vector of names")
    }
    return(paste0("x", seq_len(components)))
  }
  if (!is.character(components) || length(components) < 1 || anyNA(components) ||
      any(components == "") || anyDuplicated(components)) {
    vm_stop("components must be a positive whole number or a vector of distinct, non-empty names")
  }
  components
}

vm_level_names <- function(x, what) {
  if (is.null(x)) return(NULL)
  if (is.numeric(x)) {
    if (!vm_is_count(x, if (what == "series") 1 else 0)) {
      vm_stop(what, " must be NULL, a whole number or a vector of names")
    }
    return(as.character(seq_len(x)))
  }
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x) || anyNA(x) || any(x == "") || anyDuplicated(x) ||
      (what == "series" && length(x) == 0)) {
    vm_stop(what, " must be NULL, a whole number or a vector of distinct, non-empty names")
  }
  x
}

# A square pattern: NA = free, numbers fixed. Strings select the standard shapes.
vm_square_pattern <- function(x, d, what, lower_only, named = TRUE) {
  if (is.character(x) && length(x) == 1 && x %in% c("full", "diagonal")) {
    p <- matrix(0, d, d)
    if (x == "full") p[] <- NA else diag(p) <- NA
    if (lower_only) p[upper.tri(p)] <- 0
    return(p)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)) || nrow(x) != d || ncol(x) != d) {
    alt <- if (named) '"full", "diagonal" or ' else ""
    vm_stop(what, " must be ", alt, "a ", d, " x ", d,
            " matrix with NA for free and numbers for fixed entries")
  }
  if (is.logical(x)) {
    p <- ifelse(is.na(x) | x, NA_real_, 0)
  } else {
    p <- x
    storage.mode(p) <- "double"
  }
  dim(p) <- c(d, d)
  if (any(is.infinite(p))) vm_stop(what, " must not contain infinite values")
  if (lower_only) p[upper.tri(p)] <- 0
  p
}

vm_vector_pattern <- function(x, d, what, free_words) {
  if (is.character(x) && length(x) == 1 && x %in% free_words) return(rep(NA_real_, d))
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x)))) || length(x) != d ||
      any(is.infinite(x))) {
    vm_stop(what, " must be ", paste0('"', free_words, '"', collapse = " or "),
            if (what == "start") ', "stationary"' else "",
            " or a numeric vector of length ", d, " (NA entries free)")
  }
  as.numeric(x)
}

vm_error_terms <- function(error) {
  if (is.null(error) || length(error) == 0 || identical(error, "none")) return(character(0))
  ok <- c("add", "mult", "pow")
  if (!is.character(error) || anyNA(error) || !all(error %in% ok)) {
    vm_stop('error must be "none" or any of "add", "mult", "pow"')
  }
  ok[ok %in% error]
}

vm_var_center <- function(x) {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || length(x) < 1 || anyNA(x) || any(!is.finite(x)) || any(x <= 0)) {
    vm_stop("var_center must be NULL or a vector of positive numbers")
  }
  as.numeric(x)
}

vm_fixed <- function(x) {
  if (is.null(x) || length(x) == 0) return(stats::setNames(numeric(0), character(0)))
  if (!is.numeric(x) || is.null(names(x)) || any(names(x) == "") || anyNA(x) ||
      any(!is.finite(x)) || anyDuplicated(names(x))) {
    vm_stop('fixed must be a named numeric vector of finite values, e.g. c("drift[x1,x2]" = 0)')
  }
  x
}

vm_shared <- function(x) {
  if (is.null(x) || length(x) == 0) return(list())
  if (is.character(x)) x <- list(x)
  if (!is.list(x) || !all(vapply(x, function(e) is.character(e) && length(e) >= 2 &&
                                   !anyNA(e), logical(1)))) {
    vm_stop("shared must be a list of character vectors, each naming two or more parameters")
  }
  all_names <- unlist(x)
  if (anyDuplicated(all_names)) {
    vm_stop("parameter ", vm_quote(all_names[anyDuplicated(all_names)]),
            " appears in more than one shared set; merge those sets")
  }
  x
}

