# The structure of a model: one row per element of every parameter member, in the order the
# native parameter space reads them, with its fixed value or its free parameter. The ten
# specification matrices and the named parameter vector are read off this table.

`%||%` <- function(a, b) if (is.null(a)) b else a

# Everything the structure depends on is known (series matter only for per-series offsets).
vm_model_complete <- function(model) {
  !is.null(model$groups) && (!model$per_series_offsets || !is.null(model$series)) &&
    (is.null(model$covariate_formula) || !is.null(model$covariate_design))
}

# Fills in series and groups (from the data when the model leaves them open) and builds the
# structure.
vm_complete <- function(model, series = NULL, groups = NULL) {
  if (is.null(model$series) && !is.null(series)) model$series <- series
  if (is.null(model$groups)) model$groups <- groups %||% character(0)
  if (model$per_series_offsets && is.null(model$series)) model$series <- "1"
  model$structure <- vm_structure(model)
  model
}

# One label per covariate effect: the column, or component:column for effects per component.
vm_effect_labels <- function(model) model$covariate_terms$label %||% model$covariates

vm_structure <- function(model) {
  comp <- model$components
  d <- length(comp)
  has_groups <- length(model$groups) > 0
  group_names <- if (has_groups) model$groups else "(all)"
  error_by <- model$error_by %||% if (has_groups) "group" else "component"
  # with loadings the noise belongs to the observed variables
  observed <- vm_observed_names(model)
  index_names <- if (error_by == "group") group_names else observed

  rows <- list()
  # positive: the bound 0 itself is excluded (a zero drift or noise term is degenerate).
  add <- function(member, name, fixed, lower = -Inf, positive = FALSE, empty = FALSE) {
    rows[[length(rows) + 1]] <<- data.frame(member = member, name = name, fixed = fixed,
                                            lower = lower, positive = positive, empty = empty,
                                            stringsAsFactors = FALSE)
  }
  bracket <- function(prefix, ...) paste0(prefix, "[", paste(..., sep = ","), "]")

  # Drift and lhs are read column-major.
  A0 <- model$drift
  # With P = I and a diagonal A0 the eigenvalues are the diagonal: bound it at 0.
  diag_only <- is.null(model$lhs) && all(A0[row(A0) != col(A0)] %in% 0)
  for (j in seq_len(d)) for (i in seq_len(d)) {
    on_bound <- diag_only && i == j
    add("drift", bracket("drift", comp[i], comp[j]), A0[i, j], if (on_bound) 0 else -Inf,
        on_bound)
  }
  P <- model$lhs %||% diag(d)
  for (j in seq_len(d)) for (i in seq_len(d)) add("lhs", bracket("lhs", comp[i], comp[j]), P[i, j])
  # The diffusion factor is read row by row; its diagonal is kept positive because the sign of
  # a column of L does not change Sigma = Q Q', and a zero makes exact observations degenerate.
  L <- model$diffusion
  for (i in seq_len(d)) for (j in seq_len(i)) {
    add("sigma", bracket("sigma", comp[i], comp[j]), L[i, j], if (i == j) 0 else -Inf, i == j)
  }
  for (i in seq_len(d)) add("theta", bracket("theta", comp[i]), model$theta[i])
  if (!is.null(model$start)) {
    for (i in seq_len(d)) add("start", bracket("start", comp[i]), model$start[i])
  }
  vm_offset_rows(model, has_groups, group_names, add, bracket)
  vm_error_rows(model, index_names, add, bracket, error_by, has_groups)
  for (z in vm_effect_labels(model)) add("beta", bracket("beta", z), NA_real_)
  # the Cholesky factor of the covariance of the random levels, read like the diffusion factor
  # (over the (component, term) pairs of random coefficients, labelled "x1:time")
  if (!is.null(model$random)) {
    lab <- vm_random_labels(model)
    for (i in seq_along(lab)) for (j in seq_len(i)) {
      # a level variance of 0 (no spread between series) is a model, and an estimate
      add("psi", bracket("psi", lab[i], lab[j]), model$psi[i, j], if (i == j) 0 else -Inf)
    }
  }
  # Loadings are read column-major: variables within components.
  Lo <- model$loadings
  for (j in seq_len(ncol(Lo) %||% 0)) for (i in seq_along(observed)) {
    add("loading", bracket("loading", observed[i], comp[j]), Lo[i, j])
  }

  # Input effects are read column-major: components within inputs.
  B <- model$input_effects
  for (j in seq_len(ncol(B) %||% 0)) for (i in seq_len(d)) {
    add("input", bracket("input", comp[i], colnames(B)[j]), B[i, j])
  }

  el <- do.call(rbind, rows)
  el <- vm_apply_fixed(el, model$fixed)
  el <- vm_unreached_means(el, model, comp)
  el <- vm_assign_params(el, model$shared)
  free <- !is.na(el$param)
  n_par <- if (any(free)) max(el$param[free]) else 0L
  first <- match(seq_len(n_par), el$param)
  lower <- vapply(seq_len(n_par), function(k) max(el$lower[which(el$param == k)]), numeric(1))
  positive <- vapply(seq_len(n_par), function(k) any(el$positive[which(el$param == k)]),
                     logical(1))
  list(
    elements = el,
    par_names = el$lead[first],
    lower = stats::setNames(lower, el$lead[first]),
    positive = stats::setNames(positive, el$lead[first]),
    n_par = n_par,
    d = d,
    group_names = group_names,
    has_groups = has_groups,
    n_groups = length(group_names),
    error_by = error_by,
    index_names = index_names,
    has_start = !is.null(model$start),
    start_kind = model$start_kind,
    has_exo = length(model$covariates) > 0,
    has_loadings = !is.null(Lo),
    has_levels = !is.null(model$random),
    has_inputs = length(model$inputs) > 0,
    inputs = model$inputs,
    random_terms = vm_random_terms(model),
    observed = observed,
    series = model$series
  )
}

# Column-major over groups x series when offsets are per series. A cell (group, or group and
# series) without observations has no offset the data could identify: it stays at 0 and is no
# parameter. The reference is the first cell with observations.
vm_offset_rows <- function(model, has_groups, group_names, add, bracket) {
  per_series <- model$per_series_offsets
  series <- if (per_series) model$series else "(all)"
  cells <- model$cells %||% matrix(TRUE, length(group_names), length(series))
  reference <- which(cells)[1]
  for (s in seq_along(series)) for (g in seq_along(group_names)) {
    name <- if (has_groups && per_series) bracket("offset", group_names[g], series[s])
    else if (has_groups) bracket("offset", group_names[g])
    else if (per_series) bracket("offset", series[s])
    else "offset"
    cell <- (s - 1L) * length(group_names) + g
    empty <- !cells[cell]
    fixed <- if (empty) 0 else switch(model$offsets,
                                      none = 0,
                                      free = NA_real_,
                                      reference = if (cell == reference) 0 else NA_real_)
    add("offset", name, fixed, empty = empty)
  }
}

# Names that refer to offsets of cells without observations are an error of their own.
vm_check_empty <- function(el, names, what) {
  bad <- intersect(names, el$name[el$empty])
  if (length(bad)) {
    vm_stop(what, " names ", vm_list(vm_quote(bad)), ", the offset of a group",
            if (any(grepl(",", bad))) " and series pair" else "",
            " without observations; such offsets are not parameters of the model")
  }
}

vm_error_rows <- function(model, index_names, add, bracket, error_by, has_groups) {
  # Terms that are not free are fixed so that the variance is the variance covariate itself.
  defaults <- c(add = 0, mult = 1, pow = 1)
  lowers <- c(add = 0, mult = 0, pow = -Inf)
  single <- error_by == "group" && !has_groups
  for (term in names(defaults)) {
    for (i in index_names) {
      name <- if (single) paste0("var_", term) else bracket(paste0("var_", term), i)
      # the noise of a component that no observation reaches is no parameter
      free <- term %in% model$error && (error_by == "group" || is.null(model$observed) ||
                                          !is.null(model$loadings) ||
                                          i %in% model$observed)
      add(paste0("var_", term), name, if (free) NA_real_ else defaults[[term]], lowers[[term]])
    }
  }
}

# The mean enters the process only through A0 theta (the mean moves as E start + (I - E) theta
# from a start, and the stationary distribution needs a nonsingular drift): where column k of
# the drift is fixed at zero (a random walk, the level of a trend), theta[k] reaches no
# observation, whatever the other columns are, and is fixed at 0, unless the user shares it.
vm_unreached_means <- function(el, model, comp) {
  A0 <- matrix(el$fixed[el$member == "drift"], length(comp))
  named <- unlist(model$shared)
  for (k in which(colSums(is.na(A0) | A0 != 0) == 0)) {
    i <- which(el$name == paste0("theta[", comp[k], "]"))
    if (is.na(el$fixed[i]) && !(el$name[i] %in% named)) el$fixed[i] <- 0
  }
  el
}

# The observations identify one mean per observed variable and offset cell; theta and the free
# offsets may have more. The surplus factor means (the last first) are fixed at 0, with a
# message naming them. Free loadings take generic values for the count.
vm_excess_means <- function(model, variable, group, series, quiet = FALSE) {
  st <- vm_structure(model)
  el <- st$elements
  is_mean <- el$member %in% c("theta", "offset") & !is.na(el$param)
  params <- unique(el$param[is_mean])
  if (length(params) < 2) {
    model$structure <- st
    return(model)
  }
  Lo <- model$loadings %||% diag(st$d)
  Lo[is.na(Lo)] <- 0.5 + (seq_len(sum(is.na(Lo))) * 0.618) %% 1
  n_g <- st$n_groups
  cell <- group + if (sum(el$member == "offset") > n_g) series * n_g else 0L
  rows <- unique(data.frame(k = variable + 1L, cell = cell + 1L))
  off <- which(el$member == "offset")
  th <- which(el$member == "theta")
  X <- vapply(params, function(p) {
    x <- numeric(nrow(rows))
    for (j in which(el$param[th] %in% p)) x <- x + Lo[rows$k, j]
    x + (el$param[off][rows$cell] %in% p)
  }, numeric(nrow(rows)))
  X <- matrix(X, nrow(rows))
  rank <- function(M) if (ncol(M)) qr(M, tol = 1e-9)$rank else 0L
  r <- rank(X)
  drop <- integer(0)
  for (p in rev(intersect(params, el$param[th]))) {
    if (r == ncol(X) - length(drop)) break
    keep <- setdiff(seq_along(params), c(drop, match(p, params)))
    if (rank(X[, keep, drop = FALSE]) == r) drop <- c(drop, match(p, params))
  }
  if (length(drop)) {
    nm <- el$lead[match(params[drop], el$param)]
    if (!quiet) {
      message("velmora: the observed variables identify ", r, " means, but the model has ",
              length(params), " mean parameters (theta and offsets); fixing ",
              vm_list(vm_quote(nm)), " at 0 (choose otherwise with fixed = or offsets =)")
    }
    model$fixed <- c(model$fixed, stats::setNames(rep(0, length(nm)), nm))
    st <- vm_structure(model)
  }
  model$structure <- st
  model
}

vm_apply_fixed <- function(el, fixed) {
  if (length(fixed) == 0) return(el)
  vm_check_empty(el, names(fixed), "fixed")
  k <- match(names(fixed), el$name)
  if (anyNA(k)) {
    bad <- names(fixed)[is.na(k)]
    vm_stop("fixed names ", vm_list(vm_quote(bad)), " that are not parameters of the model; ",
            "its parameters are ", vm_list(el$name, 12))
  }
  el$fixed[k] <- unname(fixed)
  el
}

vm_assign_params <- function(el, shared) {
  el$param <- NA_integer_
  lead <- stats::setNames(el$name, el$name)
  for (set in shared) {
    vm_check_empty(el, set, "shared")
    k <- match(set, el$name)
    if (anyNA(k)) {
      vm_stop("shared names ", vm_list(vm_quote(set[is.na(k)])),
              " that are not parameters of the model; its parameters are ",
              vm_list(el$name, 12))
    }
    if (any(!is.na(el$fixed[k]))) {
      vm_stop("shared names ", vm_list(vm_quote(set[!is.na(el$fixed[k])])),
              " that are fixed; only free parameters can be shared")
    }
    lead[set] <- set[1]
  }
  # one parameter per leader, numbered in the order of its first element, whatever the order
  # of the names in `shared`
  free <- is.na(el$fixed)
  keys <- unname(lead[el$name[free]])
  el$param[free] <- match(keys, unique(keys))
  el$lead <- unname(lead[el$name])
  el
}

# The specification matrix of one member: one row per element, a coefficient column per free
# parameter and the constant last.
vm_spec <- function(structure, member) {
  el <- structure$elements[structure$elements$member == member, , drop = FALSE]
  n_par <- structure$n_par
  spec <- matrix(0, nrow(el), n_par + 1)
  free <- !is.na(el$param)
  spec[cbind(which(free), el$param[free])] <- 1
  spec[!free, n_par + 1] <- el$fixed[!free]
  spec
}

# The parameter vector as named values of every element (fixed ones included).
vm_element_values <- function(structure, par) {
  el <- structure$elements
  v <- el$fixed
  free <- !is.na(el$param)
  v[free] <- par[el$param[free]]
  stats::setNames(v, el$name)
}
