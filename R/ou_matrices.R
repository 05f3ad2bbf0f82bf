#' Model matrices at a parameter vector
#'
#' Maps a vector of free parameters to the matrices of the model, the same way
#' the fitting code does: the drift \eqn{A = P^{-1} A_0}{A = P^-1 A0}, the diffusion
#' \eqn{\Sigma = Q Q'}{Sigma = Q Q'} with \eqn{Q = P^{-1} L}{Q = P^-1 L}, the long-term mean and the other
#' terms.
#'
#' @param x an [ou_model()] (with its series and groups known) or an [ou_fit()].
#' @param par named or ordered values of the free parameters; for a fit the
#'   estimate by default.
#' @return A list with `drift`, `drift_unscaled` (\eqn{A_0}{A0}), `lhs` (\eqn{P}),
#'   `sigma_factor` (\eqn{L}), `diffusion` (\eqn{\Sigma}{Sigma}), `stationary` (the
#'   stationary covariance \eqn{V}, solving \eqn{A V + V A' = \Sigma}{A V + V A' = Sigma}; `NULL`
#'   when it does not exist), `theta`, `start` (`NULL` for a stationary start),
#'   `offset` (groups by series, or one column), `var_add`, `var_mult`,
#'   `var_pow`, `beta`, `loadings` (`NULL` without loadings), `psi` (the
#'   covariance \eqn{\Psi}{Psi} of the random levels, `NULL` without them), `input` (the
#'   effects \eqn{B} of the inputs, components by inputs, `NULL` without inputs) and `valid` (whether every eigenvalue of the drift has a
#'   non-negative real part). For a fit with parameters by group (`by` in
#'   [ou_model()]), a list of such lists, one per level, and `par` the
#'   parameters of the fit.
#' @examples
#' m <- ou_model(2, drift = "diagonal", series = 1, groups = character(0))
#' ou_matrices(m, c(0.5, 1, 0.3, 0, 0.4, 10, 20))$diffusion
#' @export
ou_matrices <- function(x, par = NULL) {
  if (inherits(x, "ou_fit")) {
    model <- x$model
    if (is.null(par)) par <- x$par
  } else if (inherits(x, "ou_model")) {
    if (is.null(x$structure)) {
      vm_stop("the model leaves its series or groups to the data; give them to ou_model() ",
              "or use a fit")
    }
    model <- x
    if (is.null(par)) vm_stop("par is needed for a model")
  } else {
    vm_stop("x must be an ou_model or an ou_fit")
  }
  st <- model$structure
  par <- vm_match_par(par, st$par_names, "par")
  if (!is.null(st$by)) {
    return(lapply(stats::setNames(seq_along(st$by$levels), st$by$levels), function(g) {
      vm_natural(st$by$base, unname(par[st$by$index[g, ]]))
    }))
  }
  vm_natural(st, par)
}

# Orders and checks a user's parameter vector against the model's names.
vm_match_par <- function(par, par_names, what) {
  if (!is.numeric(par) || anyNA(par) || any(!is.finite(par))) {
    vm_stop(what, " must be a vector of finite numbers")
  }
  if (!is.null(names(par)) && all(names(par) != "")) {
    missing <- setdiff(par_names, names(par))
    extra <- setdiff(names(par), par_names)
    if (length(missing) || length(extra)) {
      vm_stop(what, " does not match the model's parameters",
              if (length(missing)) paste0("; missing ", vm_list(vm_quote(missing))),
              if (length(extra)) paste0("; unknown ", vm_list(vm_quote(extra))),
              " (the parameters are ", vm_list(par_names, 12), ")")
    }
    return(par[par_names])
  }
  if (length(par) != length(par_names)) {
    vm_stop(what, " has ", length(par), " values but the model has ", length(par_names),
            " free parameters (", vm_list(par_names, 12), ")")
  }
  stats::setNames(as.numeric(par), par_names)
}

vm_natural <- function(st, par) {
  v <- vm_element_values(st, par)
  el <- st$elements
  comp <- unique(sub("^theta\\[(.*)\\]$", "\\1", el$name[el$member == "theta"]))
  d <- st$d
  get <- function(member) unname(v[el$member == member])
  A0 <- matrix(get("drift"), d, d, dimnames = list(comp, comp))
  P <- matrix(get("lhs"), d, d, dimnames = list(comp, comp))
  L <- matrix(0, d, d, dimnames = list(comp, comp))
  L[upper.tri(L, diag = TRUE)] <- get("sigma")  # row by row of L = column by column of L'
  L <- t(L)
  dimnames(L) <- list(comp, comp)
  if (!all(is.finite(P)) || rcond(P) < .Machine$double.eps) {
    vm_stop("the left-hand matrix lhs is singular at these parameter values (",
            paste(format(signif(P, 4)), collapse = ", "), ", by column), so the drift ",
            "and diffusion it scales are undefined")
  }
  A <- solve(P, A0)
  Q <- solve(P, L)
  Sigma <- Q %*% t(Q)
  dimnames(A) <- dimnames(Sigma) <- list(comp, comp)
  n_series_off <- length(get("offset")) / st$n_groups
  offset <- matrix(get("offset"), st$n_groups, n_series_off,
                   dimnames = list(st$group_names,
                                   if (n_series_off > 1 || !is.null(st$series) &&
                                       length(st$series) == n_series_off) st$series else NULL))
  term <- function(name) stats::setNames(get(name), st$index_names)
  ev <- eigen(A, only.values = TRUE)$values
  list(
    drift = A, drift_unscaled = A0, lhs = P, sigma_factor = L, diffusion = Sigma,
    stationary = vm_stationary(A, Sigma),
    theta = stats::setNames(get("theta"), comp),
    start = if (st$has_start) stats::setNames(get("start"), comp) else NULL,
    offset = offset,
    var_add = term("var_add"), var_mult = term("var_mult"), var_pow = term("var_pow"),
    beta = if (st$has_exo) stats::setNames(get("beta"),
                                           sub("^beta\\[(.*)\\]$", "\\1",
                                               el$name[el$member == "beta"])) else NULL,
    loadings = if (isTRUE(st$has_loadings)) matrix(get("loading"), length(st$observed), d,
                                                   dimnames = list(st$observed, comp)) else NULL,
    psi = if (isTRUE(st$has_levels)) {
      vm_level_cov(get("psi"), vm_coef_labels(comp, st$random_terms))
    },
    input = if (isTRUE(st$has_inputs)) matrix(get("input"), d, length(st$inputs),
                                              dimnames = list(comp, names(st$inputs))) else NULL,
    valid = !any(Re(ev) < 0)
  )
}

# Psi = Lp Lp' from the factor's elements row by row, like the diffusion factor.
vm_level_cov <- function(psi, comp) {
  d <- length(comp)
  Lp <- matrix(0, d, d)
  Lp[upper.tri(Lp, diag = TRUE)] <- psi
  Lp <- t(Lp)
  Psi <- Lp %*% t(Lp)
  dimnames(Psi) <- list(comp, comp)
  Psi
}

# A V + V A' = Sigma, through vec(A V + V A') = (I kron A + A kron I) vec(V).
vm_stationary <- function(A, Sigma) {
  d <- nrow(A)
  K <- kronecker(diag(d), A) + kronecker(A, diag(d))
  V <- tryCatch(matrix(solve(K, as.vector(Sigma)), d, d), error = function(e) NULL)
  if (!is.null(V)) dimnames(V) <- dimnames(A)
  V
}
