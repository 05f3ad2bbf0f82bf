# Where a fit may go and where it starts: the bounds on the internal scale (positive terms,
# decay rates the data see as white noise) and the starting values (automatic, given, or
# along a failed fit's white-noise ridge).

vm_bounds <- function(st, lower, upper) {
  lo <- st$lower
  up <- stats::setNames(rep(Inf, st$n_par), st$par_names)
  set <- function(target, given, what) {
    if (is.null(given)) return(target)
    if (!is.numeric(given) || is.null(names(given)) || anyNA(given)) {
      vm_stop(what, " must be a named numeric vector, e.g. c(\"theta[x1]\" = 0)")
    }
    vm_check_empty(st$elements, names(given), what)
    bad <- setdiff(names(given), st$par_names)
    if (length(bad)) {
      vm_stop(what, " names ", vm_list(vm_quote(bad)), " that are not free parameters; ",
              "they are ", vm_list(st$par_names, 12))
    }
    target[names(given)] <- given
    target
  }
  lo <- set(lo, lower, "lower")
  up <- set(up, upper, "upper")
  if (any(lo >= up)) {
    vm_stop("lower bound not below upper bound for ", vm_list(vm_quote(st$par_names[lo >= up])))
  }
  list(lower = lo, upper = up)
}

# On the internal scale, where the data's time and value scales are 1. A positive parameter whose
# bound is 0 stays 1e-8 of that scale away from it. Variance terms stay at least 1e-6 of the
# spread of the data: a zero measurement-error variance makes two exact observations of one
# component at one time that disagree a degenerate point that the filter scores as finite, so
# the likelihood would reward running to 0; any positive variance scores the contradiction as
# it deserves. Neither bound replaces a bound the user gives, and neither excludes a starting
# value the user gives: the bound then lies at that value.
vm_positive_bounds <- function(st, bounds, init, user_lower = NULL, given = character(0)) {
  mine <- !(st$par_names %in% user_lower)
  k <- st$positive & bounds$lower == 0 & mine
  if (any(init[k] <= 0)) {
    vm_stop("starting values of ", vm_list(vm_quote(st$par_names[k & init <= 0])),
            " must be positive")
  }
  user <- st$par_names %in% given
  floor_at <- function(b, v) ifelse(user[v], pmin(b, pmax(init[v], 0)), b)
  bounds$lower[k] <- floor_at(1e-8, k)
  member <- st$elements$member[match(seq_len(st$n_par), st$elements$param)]
  v <- member %in% c("var_add", "var_mult") & bounds$lower <= 1e-6 & mine
  bounds$lower[v] <- floor_at(1e-6, v)
  bounds
}

# A component's own decay rate (a free diagonal drift entry with no free coupling in its row or
# column) beyond 30 over the shortest spacing of distinct times leaves it uncorrelated between
# any two of them (below 1e-13): it is white noise there, and the likelihood is flat in the
# rate. A factor that the data see as white noise has its supremum at an infinite rate with the
# stationary variance fixed; the bound turns that into an estimate on the bound. A user's upper
# bound is not overridden, and a start beyond the bound leaves the rate unbounded.
vm_rate_bounds <- function(st, bounds, init, prep, user_upper = NULL) {
  k <- vm_own_rates(st) & !(st$par_names %in% user_upper)
  if (!any(k)) return(bounds)
  gaps <- unlist(lapply(split(c(prep$start, prep$end), c(prep$series, prep$series)),
                        function(t) diff(sort(unique(t)))))
  gaps <- gaps[gaps > 0]
  if (!length(gaps)) return(bounds)
  cap <- 30 / min(gaps)
  # a start beyond it (a user's) keeps the rate unbounded: the plateau there is no estimate
  k <- k & init <= cap
  bounds$upper[k] <- pmin(bounds$upper[k], cap)
  bounds
}

# The parameters that are a component's own decay rate and nothing else (see vm_rate_bounds).
vm_own_rates <- function(st) {
  out <- stats::setNames(rep(FALSE, st$n_par), st$par_names)
  A0 <- vm_fixed_drift(st)
  if (is.null(A0)) return(out)
  el <- st$elements
  p <- matrix(el$param[el$member == "drift"], st$d)
  for (j in seq_len(st$d)) {
    i <- p[j, j]
    coupled <- is.na(A0[j, -j]) | A0[j, -j] != 0 | is.na(A0[-j, j]) | A0[-j, j] != 0
    if (is.na(i) || any(coupled) || sum(el$param == i, na.rm = TRUE) != 1) next
    out[i] <- TRUE
  }
  out
}

# Positive parameters a user starts far from the data's scale (on the internal scale, where that
# scale is 1) may make the optimiser crawl: a message says so, and the fit starts there.
vm_far_init <- function(init, st, sc, given, far = 1e6) {
  k <- st$positive & (init > far | init < 1 / far) & st$par_names %in% given
  if (any(k)) {
    message("velmora: starting value", if (sum(k) > 1) "s", " of ",
            vm_list(vm_quote(st$par_names[k])), " (",
            vm_list(format(signif(vm_from_internal(init, sc)[k], 3))), ") ",
            if (sum(k) > 1) "are" else "is", " far from the scale of the data; the fit starts ",
            "there, but may need many steps")
  }
  invisible(init)
}

# A start along the white-noise ridge of a failed fit: the components whose own rate is fast
# (above 10 per typical spacing, the internal unit) move to their bound on the rate, and their
# noise (a diagonal diffusion factor) grows with the root of the rate, so that the stationary
# variance stays.
# NULL when no such component exists (or the diffusion is not diagonal).
vm_white_noise_start <- function(st, x, bounds) {
  rates <- which(vm_own_rates(st) & is.finite(bounds$upper) & x > 10 & x < bounds$upper)
  if (!length(rates)) return(NULL)
  el <- st$elements
  p <- matrix(el$param[el$member == "drift"], st$d)
  rows_L <- unlist(lapply(seq_len(st$d), function(r) rep(r, r)))
  cols_L <- unlist(lapply(seq_len(st$d), function(r) seq_len(r)))
  sig <- el$param[el$member == "sigma"]
  for (i in rates) {
    k <- which(diag(p) == i)
    s_kk <- sig[rows_L == k & cols_L == k]
    off <- sig[rows_L == k & cols_L != k]
    if (is.na(s_kk) || any(!is.na(off)) || sum(el$param == s_kk, na.rm = TRUE) != 1) next
    f <- bounds$upper[i] / x[i]
    x[i] <- bounds$upper[i]
    x[s_kk] <- min(x[s_kk] * sqrt(f), bounds$upper[s_kk])
  }
  x
}

# Automatic values are moved inside the bounds; values the user gives (on the scale of the data)
# must lie inside them. The result is on the internal scale.
vm_user_init <- function(init, auto, st, bounds, sc) {
  lo <- bounds$lower
  up <- bounds$upper
  inside <- function(x) {
    span <- ifelse(is.finite(up - lo), up - lo, pmax(abs(x), 1))
    pmin(pmax(x, lo + 1e-3 * span), up - 1e-3 * span)
  }
  auto <- ifelse(auto > lo & auto < up, auto, inside(auto))
  auto <- stats::setNames(auto, st$par_names)
  if (is.null(init)) return(auto)
  if (!is.numeric(init) || anyNA(init) || any(!is.finite(init))) {
    vm_stop("init must be a vector of finite numbers")
  }
  if (is.null(names(init))) {
    init <- vm_to_internal(vm_match_par(init, st$par_names, "init"), sc)
  } else {
    vm_check_empty(st$elements, names(init), "init")
    bad <- setdiff(names(init), st$par_names)
    if (length(bad)) {
      vm_stop("init names ", vm_list(vm_quote(bad)), " that are not free parameters; they are ",
              vm_list(st$par_names, 12))
    }
    k <- match(names(init), st$par_names)
    init <- vm_set_internal(auto, k, init, sc)
  }
  out <- init < lo | init > up
  if (any(out)) {
    vm_stop("starting values outside their bounds: ", vm_list(vm_quote(st$par_names[out])),
            "; give values within lower and upper")
  }
  stats::setNames(init, st$par_names)
}

vm_check_init <- function(ev, init, st, sc) {
  # the fused pass: the optimiser's first point is this one
  f <- ev$fungrad(init)$objective
  if (is.finite(f)) return(invisible(f))
  x <- vm_from_internal(init, sc)
  # with parameters by group, the first level's (the message names the kind of failure)
  if (!is.null(st$by)) x <- x[st$by$index[1, ]]
  nat <- vm_natural(st$by$base %||% st, x)
  why <- if (!nat$valid) {
    paste0("the drift has eigenvalues ", vm_list(format(signif(eigen(nat$drift,
                                                                      only.values = TRUE)$values, 4))),
           ", but mean reversion needs non-negative real parts")
  } else if (abs(det(nat$drift)) == 0 && !st$has_start) {
    "the drift is singular, and a stationary start needs eigenvalues with positive real parts"
  } else if (!is.null(st$start_kind)) {
    paste0("the likelihood cannot be evaluated there (or the observations of a series do not ",
           "identify its diffuse start: each diffuse component needs observations that ",
           "pin it down)")
  } else {
    "the likelihood cannot be evaluated there"
  }
  vm_stop("the starting values are rejected by the parameter space: ", why,
          "; give other values with init = c(...)")
}
