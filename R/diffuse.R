# Diffuse starts: the kind of each component's start ("diffuse": unknown, with a flat prior on
# its value at the series' first time; "stationary": drawn from its stationary distribution),
# the default for a singular drift, and what a fit needs beside them (the warning of an
# unbounded free start, the start of a simulation).

vm_start_kinds <- c("diffuse", "stationary")

# Whether `start` asks for start kinds: "diffuse", or a character vector named by components.
vm_is_start_kind <- function(start) {
  is.character(start) && (identical(start, "diffuse") || !is.null(names(start)))
}

# The kinds of a `start` that names them, one per component (unnamed components stationary).
vm_parse_start_kind <- function(start, comp) {
  if (identical(unname(start), "diffuse") && is.null(names(start))) {
    return(stats::setNames(rep("diffuse", length(comp)), comp))
  }
  nm <- names(start)
  if (anyNA(nm) || any(nm == "") || anyDuplicated(nm)) {
    vm_stop("a start given per component needs distinct component names, e.g. ",
            'start = c(level = "diffuse", cycle = "stationary")')
  }
  bad <- setdiff(nm, comp)
  if (length(bad)) {
    vm_stop("start names ", vm_list(vm_quote(bad)), " that are not components; the components ",
            "are ", vm_list(vm_quote(comp)))
  }
  if (anyNA(start) || !all(start %in% vm_start_kinds)) {
    vm_stop('a start given per component takes "diffuse" or "stationary" for each, not ',
            vm_list(vm_quote(unique(setdiff(start, vm_start_kinds)))))
  }
  kind <- stats::setNames(rep("stationary", length(comp)), comp)
  kind[nm] <- start
  kind
}

# Where the drift A = lhs^-1 A0 can be nonzero (NA entries are free, so possibly nonzero).
vm_drift_coupling <- function(model) {
  A0 <- model$drift
  nz <- is.na(A0) | A0 != 0
  P <- model$lhs
  if (!is.null(P) && any(is.na(P[row(P) != col(P)]) | P[row(P) != col(P)] != 0)) {
    nz[] <- TRUE
  }
  nz
}

# Components i that reach a component of `set` along the couplings (i drifts towards j where
# A[i, j] can be nonzero), the set included.
vm_drifting_towards <- function(set, nz) {
  repeat {
    more <- set | apply(nz[, set, drop = FALSE], 1, any)
    if (all(more == set)) return(set)
    set <- more
  }
}

# The default kinds for a drift whose fixed pattern makes it singular: diffuse for every
# non-stationary block (a block of mutually coupled components with a fixed drift whose
# eigenvalues do not all have positive real parts) and what drifts towards it, stationary for
# the rest. NULL when no such block is known.
vm_default_start_kind <- function(model) {
  d <- length(model$components)
  nz <- vm_drift_coupling(model)
  reach <- nz | diag(d) > 0
  for (k in seq_len(d)) reach <- reach | (reach[, k] %o% reach[k, ])
  bad <- rep(FALSE, d)
  P <- model$lhs %||% diag(d)
  for (i in seq_len(d)) {
    block <- reach[i, ] & reach[, i]
    A0 <- model$drift[block, block, drop = FALSE]
    Pb <- P[block, block, drop = FALSE]
    if (anyNA(A0) || anyNA(Pb)) next
    ev <- eigen(solve(Pb, A0), only.values = TRUE)$values
    if (any(Re(ev) <= 0)) bad[i] <- TRUE
  }
  if (!any(bad)) return(NULL)
  diffuse <- vm_drifting_towards(bad, nz)
  stats::setNames(ifelse(diffuse, "diffuse", "stationary"), model$components)
}

# The kinds closed under the couplings: a component that drifts towards a diffuse one is
# diffuse too. NULL when nothing is diffuse (a plain stationary start).
vm_close_start_kind <- function(kind, model) {
  if (is.null(kind) || !any(kind == "diffuse")) return(NULL)
  diffuse <- vm_drifting_towards(kind == "diffuse", vm_drift_coupling(model))
  kind[diffuse] <- "diffuse"
  kind
}

# A stationary block beside a diffuse one needs a stationary distribution of its own.
vm_check_start_kind <- function(model) {
  kind <- model$start_kind
  S <- kind == "stationary"
  if (!any(S)) return(invisible())
  A0 <- model$drift[S, S, drop = FALSE]
  P <- (model$lhs %||% diag(length(kind)))[S, S, drop = FALSE]
  if (anyNA(A0) || anyNA(P)) return(invisible())
  ev <- eigen(solve(P, A0), only.values = TRUE)$values
  if (all(Re(ev) > 0)) return(invisible())
  vm_stop("the stationary start of ", vm_list(vm_quote(names(kind)[S])), " needs a drift ",
          "block whose eigenvalues have positive real parts, but it has ",
          vm_list(format(signif(ev, 4))), '; give those components start = "diffuse"')
}

# The start specification of a diffuse model: that of theta (the start sits at its mean, the
# core moves it along the diffuse components), with the kind of each component.
vm_start_kind_spec <- function(theta_spec, kind) {
  structure(theta_spec, start_kind = ifelse(kind == "diffuse", 1L, 2L))
}

# A free start with estimated noise on an observation at the first time of a series that
# observes the start component: the likelihood grows without bound as the start takes that
# value and the noise variance goes to zero.
vm_warn_free_start <- function(prep) {
  st <- prep$model$structure
  if (!st$has_start || isTRUE(st$has_loadings)) return(invisible())
  el <- st$elements
  start_free <- !is.na(el$param[el$member == "start"])
  t0 <- stats::ave(prep$start, prep$series, FUN = min)
  first <- prep$end == t0 & prep$start == prep$end
  k <- prep$variable + 1L
  index <- if (st$error_by == "group") prep$group + 1L else k
  add <- el[el$member == "var_add", , drop = FALSE]
  noisy <- !is.na(add$param[index])
  hit <- first & start_free[k] & noisy
  if (!any(hit)) return(invisible())
  comp <- prep$model$components[unique(k[hit])]
  warning("velmora: the free start ", vm_list(vm_quote(comp)), " is observed with estimated ",
          "noise at the first time of a series, so its likelihood is unbounded (the start at ",
          "the observation, the noise variance towards 0); a diffuse start (start = ",
          '"diffuse") has none of this', call. = FALSE)
}

# The start of a simulation from a diffuse model: a point start, with each diffuse component at
# `at` (named by components; theta where missing) and the others at theta.
vm_simulation_start_spec <- function(sp, kind, at = NULL) {
  spec <- sp$theta
  for (k in which(kind == "diffuse")) {
    v <- at[names(kind)[k]]
    if (is.null(at) || is.na(v)) next
    spec[k, ] <- 0
    spec[k, ncol(spec)] <- v
  }
  spec
}

# The first observed value of each diffuse component in a fit's data (the earliest
# observation of it).
vm_first_values <- function(fit) {
  kind <- fit$model$structure$start_kind
  obs <- fit$obs
  out <- stats::setNames(rep(NA_real_, length(kind)), names(kind))
  for (k in names(kind)[kind == "diffuse"]) {
    o <- obs[obs$component == k, , drop = FALSE]
    if (nrow(o)) out[[k]] <- o$value[order(o$end)[1]]
  }
  out
}
