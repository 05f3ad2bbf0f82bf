#' Print a model description
#'
#' Shows the structure of an [ou_model()]: the drift, diffusion factor and
#' left-hand-side patterns (free parameters as `[k]`, fixed entries as their
#' values), the mean, start, the factor of the random levels' covariance,
#' offsets, extra variance and covariates, and the list of free parameters.
#'
#' @param x an `ou_model`.
#' @param ... unused.
#' @return `x`, invisibly.
#' @examples
#' print(ou_model(c("a", "b"), drift = "diagonal", error = "add"))
#' @export
print.ou_model <- function(x, ...) {
  complete <- !is.null(x$structure)
  st <- if (complete) x$structure else vm_structure(vm_complete(vm_without_effects(x)))
  comp <- x$components
  cat("Ornstein-Uhlenbeck state-space model\n")
  cat("  components: ", vm_list(comp, 20), "\n", sep = "")
  cat("  series:     ", if (is.null(x$series)) "taken from the data" else vm_list(x$series),
      "\n", sep = "")
  cat("  groups:     ", if (is.null(x$groups)) "taken from the data (none without a group column)"
      else if (length(x$groups) == 0) "none" else vm_list(x$groups), "\n", sep = "")
  kind <- x$start_kind
  cat("  start:      ", if (!is.null(kind)) {
    if (all(kind == "diffuse")) "diffuse" else
      paste0(names(kind), " ", kind, collapse = ", ")
  } else if (is.null(x$start)) "stationary" else "at the first time of each series",
      "\n", sep = "")
  cat("  error:      ", if (length(x$error)) paste0(vm_list(x$error), ", by ", st$error_by)
      else "none (variance covariate only)", "\n", sep = "")
  cat("  covariates: ", if (length(x$covariates)) vm_list(vm_effect_labels(x)) else
    if (!is.null(x$covariate_formula)) vm_covariate_formula_text(x) else "none", "\n",
      sep = "")
  if (!is.null(x$by)) {
    cat("  by:         ", vm_list(x$by$members, 20), " per level of ", vm_quote(x$by$column),
        "\n", sep = "")
  }
  show <- function(title, member, nr, nc, by_row = FALSE, rn = comp, cn = comp) {
    lab <- vm_labels(st, member)
    m <- matrix("", nr, nc, dimnames = list(rn, cn))
    if (by_row) {
      k <- 0
      for (i in seq_len(nr)) for (j in seq_len(i)) {
        k <- k + 1
        m[i, j] <- lab[k]
      }
    } else {
      m[] <- lab
    }
    cat("\n", title, "\n", sep = "")
    print(noquote(m), right = TRUE)
  }
  d <- length(comp)
  show("Drift A0 (drift = P^-1 A0):", "drift", d, d)
  if (!is.null(x$lhs)) show("Left-hand side P:", "lhs", d, d)
  show("Diffusion factor L (diffusion = Q Q', Q = P^-1 L):", "sigma", d, d, by_row = TRUE)
  show("Long-term mean theta:", "theta", 1, d, rn = "")
  if (!is.null(x$start)) show("Start:", "start", 1, d, rn = "")
  if (!is.null(x$random)) {
    show("Random levels, factor of Psi (level of each series ~ N(0, Psi)):", "psi", d, d,
         by_row = TRUE)
  }
  if (!is.null(x$loadings)) show("Loadings (observed variable = L[k, ] x + offset + noise):",
                                 "loading", nrow(x$loadings), d, rn = rownames(x$loadings))
  if (complete) {
    n_cells <- sum(st$elements$member == "offset")
    if (st$has_groups || n_cells > 1 || x$offsets == "free") show("Offsets:", "offset", st$n_groups, n_cells / st$n_groups, rn = st$group_names,
         cn = if (n_cells > st$n_groups) st$series else "")
    if (length(x$error)) {
      for (term in c("add", "mult", "pow")) {
        show(paste0("Extra variance, ", term, ":"), paste0("var_", term), 1,
             length(st$index_names), rn = "", cn = st$index_names)
      }
    }
    if (st$has_exo) show("Covariate effects:", "beta", 1, length(vm_effect_labels(x)),
                         rn = "", cn = vm_effect_labels(x))
    cat("\nFree parameters (", st$n_par, "):\n", sep = "")
    if (st$n_par) {
      cat(paste0("  [", seq_len(st$n_par), "] ", st$par_names, collapse = "\n"), "\n", sep = "")
    }
  } else {
    cat("\nOffsets, extra variance and the full parameter list follow from the data's ",
        "series and groups (see ou_fit()).\n", sep = "")
  }
  invisible(x)
}

vm_labels <- function(st, member) {
  el <- st$elements[st$elements$member == member, , drop = FALSE]
  ifelse(is.na(el$param), format(el$fixed, digits = 4, trim = TRUE),
         paste0("[", el$param, "]"))
}

# A model whose covariate formulas are not expanded yet has no effects: constraints on them wait
# for the data.
vm_without_effects <- function(x) {
  if (is.null(x$covariate_formula) || !is.null(x$covariate_design)) return(x)
  x$fixed <- x$fixed[!startsWith(names(x$fixed), "beta[")]
  x$shared <- lapply(x$shared, function(s) s[!startsWith(s, "beta[")])
  x$shared <- x$shared[lengths(x$shared) >= 2]
  x
}
