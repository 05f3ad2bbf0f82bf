# The fit runs on an internal scale where the times have unit median spacing and the values of
# each component unit spread (a walk: unit increments over that spacing; a component that moves
# an observed one at a fixed rate: a unit rate), so that neither the optimiser's tolerances nor
# the starting values, nor the fixed entries of the model, depend on the user's units. An OU model is closed under these maps: with t' = (t - t0) / c and
# x' = S^-1 (x - mu), S = diag(s),
#   dx' = -c S^-1 A S (x' - theta') dt' + sqrt(c) S^-1 Q dW',
# so elementwise A0'[i,j] = c A0[i,j] s[j] / s[i], P'[i,j] = P[i,j] s[j] / s[i],
# L'[i,j] = sqrt(c) L[i,j] / s[i], theta' = (theta - mu) / s, an offset or covariate effect of an
# observation of component k scales by 1 / s[k], var_add by 1 / s[k]^2 (with the variance
# covariate and its centre), var_mult and var_pow are unchanged. The log-likelihood changes by
# the Jacobian of the values only: loglik = loglik' - sum_j log s[k_j], over the observations
# that carry a density. A diffuse start's log-likelihood is the density of the observations
# after the diffuse ones, which the core alone picks: on the internal scale it adds log s[k_j]
# of each diffuse observation back, so that the sum runs over all observations with a density.

# Element-wise affine maps e' = a e + b of every element of the structure, or NULL when a free
# parameter would need two different maps (shared across elements of different scales).
vm_element_map <- function(st, ct, mu, s, s_group, s_index, s_beta, s_input = NULL) {
  el <- st$elements
  d <- st$d
  m <- el$member
  a <- rep(1, nrow(el))
  b <- rep(0, nrow(el))
  pos <- stats::ave(seq_along(m), m, FUN = seq_along)
  k <- m %in% c("drift", "lhs")
  i <- (pos[k] - 1L) %% d + 1L
  j <- (pos[k] - 1L) %/% d + 1L
  a[k] <- ifelse(m[k] == "drift", ct, 1) * s[j] / s[i]
  rows_L <- unlist(lapply(seq_len(d), function(r) rep(r, r)))
  k <- m == "sigma"
  a[k] <- sqrt(ct) / s[rows_L[pos[k]]]
  # b' = S^-1 b for a random level: its Cholesky factor scales by row like sigma, without c
  k <- m == "psi"
  # (row r of the factor of random coefficients is a coefficient of component (r - 1) %/% p + 1)
  n_terms <- max(length(st$random_terms), 1L)
  rows_P <- unlist(lapply(seq_len(d * n_terms), function(r) rep(r, r)))
  a[k] <- 1 / s[(rows_P[pos[k]] - 1L) %/% n_terms + 1L]
  k <- m %in% c("theta", "start")
  a[k] <- 1 / s[pos[k]]
  b[k] <- -mu[pos[k]] / s[pos[k]]
  k <- m == "offset"
  a[k] <- 1 / s_group[(pos[k] - 1L) %% st$n_groups + 1L]
  k <- m == "var_add"
  a[k] <- 1 / s_index[pos[k]]^2
  a[m == "beta"] <- 1 / s_beta
  # dx' = S^-1 dx: a held input's effect per unit of time scales by c / s[i], an impulse's by
  # 1 / s[i]; the inputs themselves run in units of s_input
  k <- m == "input"
  if (any(k)) {
    i <- (pos[k] - 1L) %% d + 1L
    j <- (pos[k] - 1L) %/% d + 1L
    a[k] <- ifelse(st$inputs[j] == "hold", ct, 1) * (s_input %||% rep(1, length(st$inputs)))[j] /
      s[i]
  }
  # var_mult and var_pow keep their values, but only where the covariate and its centre share
  # one scale (the default terms, mult 1 and pow 1, make the variance the covariate itself).
  k <- m %in% c("var_mult", "var_pow")
  mixed <- !is.finite(s_index[pos[k]]) & !(el$fixed[k] %in% 1)
  if (any(mixed)) return(NULL)
  # An element fixed at 0 without a shift stays 0 under any scale.
  zero <- !is.na(el$fixed) & el$fixed == 0 & b == 0
  a[zero & !is.finite(a)] <- 1
  if (any(!is.finite(a) | a <= 0)) return(NULL)
  free <- !is.na(el$param)
  for (p in unique(el$param[free])) {
    e <- which(el$param == p)
    if (diff(range(a[e])) > 1e-12 * max(a[e]) || diff(range(b[e])) > 1e-12 * max(1, abs(b[e]))) {
      return(NULL)
    }
  }
  list(a = a, b = b)
}

# The scale of a prepared data set: the first candidate, from per-component scales down to the
# identity, under which every free parameter maps exactly.
vm_scaling <- function(prep) {
  st <- prep$model$structure
  d <- st$d
  k <- prep$variable + 1L
  mu_k <- s_k <- numeric(d)
  for (j in seq_len(d)) {
    y <- prep$value[k == j]
    mu_k[j] <- if (length(y)) mean(y) else 0
    s_k[j] <- if (length(y) > 1) stats::sd(y) else NA
  }
  ct <- vm_time_scale(prep)
  s_k <- vm_walk_scales(prep, st, k, s_k, ct)
  s_common <- exp(mean(log(s_k[is.finite(s_k) & s_k > 0])))
  if (!is.finite(s_common)) s_common <- max(1, abs(mean(prep$value)))
  seen <- is.finite(s_k) & s_k > 0
  s_k[!seen] <- s_common
  t0 <- min(prep$start)

  # A group takes the scale of its component when all its observations are of one component.
  comp_of <- function(idx, n) vapply(seq_len(n) - 1L, function(g) {
    u <- unique(k[idx == g])
    if (length(u) == 1) u else if (length(u) == 0) 0L else NA_integer_
  }, integer(1))
  g_comp <- comp_of(prep$group, st$n_groups)
  by_group <- st$error_by == "group"
  candidate <- function(ct, mu, s, per_component) {
    s <- vm_driven_scales(st, seen, s, ct)
    pick <- function(cmp) ifelse(is.na(cmp), NA, ifelse(cmp == 0, s_common, s[pmax(cmp, 1L)]))
    s_group <- if (per_component) pick(g_comp) else rep(s[1], st$n_groups)
    s_index <- if (by_group) s_group else if (isTRUE(st$has_loadings))
      rep(s[1], length(st$observed)) else s
    s_beta <- if (per_component && d > 1) NA else s[1]
    map <- vm_element_map(st, ct, mu, s, s_group, s_index, s_beta, prep$input_scale)
    if (is.null(map)) return(NULL)
    list(c = ct, t0 = if (ct == 1 && all(s == 1) && all(mu == 0)) 0 else t0, mu = mu, s = s,
         map = map)
  }
  if (isTRUE(st$has_loadings)) {
    # The data's variables are not the state's components: one common scale for values and
    # state, no shift, so that every loading keeps its value.
    s_all <- stats::sd(prep$value)
    if (!is.finite(s_all) || s_all <= 0) s_all <- 1
    sc <- candidate(ct, rep(0, d), rep(s_all, d), FALSE) %||%
      candidate(1, rep(0, d), rep(1, d), FALSE)
    sc$obs_mu <- rep(0, length(st$observed))
    sc$obs_s <- rep(sc$s[1], length(st$observed))
    return(vm_scaling_finish(sc, st, k, prep))
  }
  sc <- candidate(ct, mu_k, s_k, d > 1) %||%
    candidate(ct, mu_k, rep(s_common, d), FALSE) %||%
    candidate(ct, rep(mean(mu_k), d), rep(s_common, d), FALSE) %||%
    candidate(ct, rep(0, d), rep(1, d), FALSE) %||%
    candidate(1, rep(0, d), rep(1, d), FALSE)
  vm_scaling_finish(sc, st, k, prep)
}

# A walk's values spread with the length of its series, not with its behaviour: its scale is
# that of its increments over the typical spacing ct (the root of the summed squared increments
# per unit of time, times ct), which rescaling times or values maps alike.
vm_walk_scales <- function(prep, st, k, s, ct) {
  A0 <- vm_fixed_drift(st)
  if (is.null(A0) || !vm_has_walk_start(st) || isTRUE(st$has_loadings)) return(s)
  for (j in which(colSums(is.na(A0) | A0 != 0) == 0)) {
    on <- which(k == j)
    t <- (prep$start[on] + prep$end[on]) / 2
    o <- order(prep$series[on], t)
    y <- prep$value[on][o]
    t <- t[o]
    same <- diff(prep$series[on][o]) == 0 & diff(t) > 0
    rate <- sum(diff(y)[same]^2) / sum(diff(t)[same])
    if (is.finite(rate) && rate > 0) s[j] <- sqrt(rate * ct)
  }
  s
}

# A component that no observation sees and that moves an observed one at a fixed rate (a
# trend's slope, which the level integrates) is in units of that one per unit of time: its
# scale makes the rate one per typical spacing, so the fixed entry is the same in any units.
vm_driven_scales <- function(st, seen, s, ct) {
  A0 <- vm_fixed_drift(st)
  if (is.null(A0) || isTRUE(st$has_loadings)) return(s)
  repeat {
    found <- FALSE
    for (j in which(!seen)) {
      i <- which(seen & !is.na(A0[, j]) & A0[, j] != 0)[1]
      if (is.na(i)) next
      s[j] <- s[i] / (ct * abs(A0[i, j]))
      seen[j] <- found <- TRUE
    }
    if (!found) return(s)
  }
}

# A start from which a walk can run: free, or diffuse (a walk's spread then says nothing of
# its behaviour either).
vm_has_walk_start <- function(st) st$has_start || any(st$start_kind == "diffuse")

# The fixed entries of the drift A0 (NA where free) when the left-hand side is the identity,
# else NULL.
vm_fixed_drift <- function(st) {
  el <- st$elements
  P <- el$fixed[el$member == "lhs"]
  if (anyNA(P) || any(P != as.vector(diag(st$d)))) return(NULL)
  matrix(el$fixed[el$member == "drift"], st$d)
}

# The maps of the free parameters and the Jacobian; obs_mu and obs_s are the shift and scale of
# the values of each observed variable.
vm_scaling_finish <- function(sc, st, k, prep) {
  el <- st$elements
  first <- match(seq_len(st$n_par), el$param)
  sc$a <- sc$map$a[first]
  sc$b <- sc$map$b[first]
  sc$obs_mu <- sc$obs_mu %||% sc$mu
  sc$obs_s <- sc$obs_s %||% sc$s
  # Only observations with a density change with the units of the values; an exact observation
  # of a known state is a point mass.
  sc$log_jacobian <- sum(log(sc$obs_s[k][prep$density %||% TRUE]))
  sc
}

# Median spacing of the distinct times of each series; the mean spacing or the span when most
# times coincide.
vm_time_scale <- function(prep) {
  gaps <- unlist(lapply(split(prep$end, prep$series), function(t) diff(sort(unique(t)))))
  gaps <- gaps[gaps > 0]
  ct <- if (length(gaps)) stats::median(gaps) else 0
  if (!is.finite(ct) || ct <= 0) ct <- diff(range(c(prep$start, prep$end)))
  if (!is.finite(ct) || ct <= 0) ct <- 1
  ct
}

# The prepared data and the model on the internal scale: times, values, variance covariates and
# centres, and the fixed values of the structure.
vm_scale_prep <- function(prep, sc) {
  k <- prep$variable + 1L
  out <- prep
  out$start <- (prep$start - sc$t0) / sc$c
  out$end <- (prep$end - sc$t0) / sc$c
  out$value <- (prep$value - sc$obs_mu[k]) / sc$obs_s[k]
  out$variance <- prep$variance / sc$obs_s[k]^2
  el <- prep$model$structure$elements
  fixed <- !is.na(el$fixed)
  el$fixed[fixed] <- sc$map$a[fixed] * el$fixed[fixed] + sc$map$b[fixed]
  out$model$structure$elements <- el
  # The centre of the variance covariate is in the units of the covariate.
  st <- prep$model$structure
  idx <- if (st$error_by == "group") prep$group else prep$variable
  s_idx <- vapply(seq_along(prep$var_center) - 1L, function(i) {
    u <- unique(sc$obs_s[k[idx == i]])
    if (length(u)) u[1] else 1
  }, numeric(1))
  out$var_center <- prep$var_center / s_idx^2
  out$value_log_scale <- log(sc$obs_s)
  if (!is.null(prep$inputs)) {
    out$inputs$time <- (prep$inputs$time - sc$t0) / sc$c
    out$inputs$values <- sweep(prep$inputs$values, 2, prep$input_scale, "/")
  }
  out$exo <- vm_centred_exo(prep$exo, prep$variable, sc)
  out
}

# par' = a (C par) + b, C the map of the centred covariates (vm_centre_covariates) or the
# identity.
vm_to_internal <- function(par, sc) {
  if (is.null(sc$C)) return(sc$a * par + sc$b)
  stats::setNames(sc$a * as.vector(sc$C %*% par) + sc$b, names(par))
}
vm_from_internal <- function(par, sc) {
  if (is.null(sc$C)) return((par - sc$b) / sc$a)
  stats::setNames(as.vector(solve(sc$C, (par - sc$b) / sc$a)), names(par))
}
