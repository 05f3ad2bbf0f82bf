# Random coefficients: random = ~ 1 + time (any one-sided formula of data columns). Every series
# draws b_s ~ N(0, Psi) over the (component, term) pairs, component by component with the terms
# within, and an observation of component k adds z' b_(s, k), z its row of the formula's model
# matrix (the random design). random = "level" and random = ~ 1 are the random levels (no
# design: weight 1).

# Random levels replace what per-series offsets would estimate one by one.
vm_random <- function(x, per_series_offsets) {
  if (is.null(x)) return(NULL)
  if (inherits(x, "formula")) {
    if (length(x) != 2) vm_stop("random must be a one-sided formula such as ~ 1 + time")
    tt <- stats::terms(x)
    if (length(attr(tt, "term.labels")) == 0 && attr(tt, "intercept") == 1) x <- "level"
    if (length(attr(tt, "term.labels")) == 0 && attr(tt, "intercept") == 0) {
      vm_stop("random = ~ 0 has no terms; give random = NULL for no random coefficients")
    }
  } else if (!identical(x, "level")) {
    vm_stop('random must be NULL, "level" or a one-sided formula such as ~ 1 + time')
  }
  if (per_series_offsets) {
    vm_stop("random levels and per-series offsets describe the same thing (a level per series); ",
            "use one of random = \"level\" and per_series_offsets = TRUE")
  }
  x
}

# The terms of the random coefficients: NULL for levels; else the model matrix's column names
# once data have given them (model$random_terms), before that the formula's own labels.
vm_random_terms <- function(model) {
  if (!inherits(model$random, "formula")) return(NULL)
  if (!is.null(model$random_terms)) return(model$random_terms)
  tt <- stats::terms(model$random)
  c(if (attr(tt, "intercept") == 1) "(Intercept)", attr(tt, "term.labels"))
}

# The (component, term) labels of the coefficients, "x1:(Intercept)", "x1:time", ...; the
# components alone for levels.
vm_random_labels <- function(model) vm_coef_labels(model$components, vm_random_terms(model))

vm_coef_labels <- function(comp, terms) {
  if (is.null(terms)) return(comp)
  paste0(rep(comp, each = length(terms)), ":", rep(terms, length(comp)))
}

# The pattern of Psi's factor over the q coefficients, from "full", "diagonal" or a q x q matrix.
vm_random_pattern <- function(model, psi) {
  q <- length(vm_random_labels(model))
  vm_square_pattern(psi, q, "psi", lower_only = TRUE)
}

# The random design of the observations `rows` of data (one row per observation, one column per
# term) and its basis: the formula's expansion where the time column (time_name, in the model's
# time: the data's numbers, dates in the time unit) is the instant, averaged over the interval
# for an interval average. The basis (terms, factor levels, contrasts, poly's coefficients) is
# learnt on the rows of a fit (`fresh`, or a model without one yet) and kept in the model, so
# that new rows and new series get the same columns. NULL for levels.
vm_random_design <- function(model, data, rows, time_name, start, end, fresh) {
  f <- model$random
  if (!inherits(f, "formula")) return(NULL)
  vars <- all.vars(f)
  missing_vars <- setdiff(vars, c(names(data), time_name))
  if (length(missing_vars)) {
    vm_stop("random formula refers to ", vm_list(vm_quote(missing_vars)),
            ", not columns of the data (", vm_list(vm_quote(names(data)), 12), ")")
  }
  fr <- as.data.frame(data)[rows, setdiff(vars, time_name), drop = FALSE]
  for (v in names(fr)) {
    if (anyNA(fr[[v]])) {
      vm_stop("random formula column ", vm_quote(v), " has missing values (row ",
              rows[which(is.na(fr[[v]]))[1]], ")")
    }
  }
  interval <- NULL
  if (time_name %in% vars) {
    fr[[time_name]] <- start
    avg <- which(end > start)
    if (length(avg)) {
      interval <- list(var = time_name, rows = avg,
                       at = function(u) start[avg] + u * (end[avg] - start[avg]))
    }
  }
  basis <- if (fresh) NULL else model$random_basis
  if (is.null(basis)) {
    if (!is.null(interval)) {
      vm_interval_rule(stats::terms(f), paste(deparse(f), collapse = " "), time_name, "random")
    }
    basis <- vm_design_build(f, vm_interval_data(fr, interval, 0.5), what = "random",
                             intercept = TRUE, refuse_aliased = FALSE)
  }
  X <- vm_design_average(basis, fr, seq_len(nrow(fr)), interval, "random")
  if (!all(is.finite(X))) vm_stop("the random formula gives values that are not finite")
  list(X = X, basis = basis)
}

# Random coefficients: per component a least-squares fit of the design within each series that
# has more observations than terms; the starting spread of each coefficient is the robust spread
# (mad) of the series' estimates, at least a small share of the level's and at most twice the
# values' spread per unit of its term (a series whose design is nearly collinear extrapolates
# wildly), and the moments of the state are taken from the residuals within the series.
vm_init_coefs <- function(prep, level, d) {
  Z <- prep$random_design
  p <- ncol(Z)
  k_obs <- prep$variable + 1L
  within <- level
  lv <- vm_init_levels(prep, level, d)
  spread <- pmax(apply(Z, 2, stats::sd), 1e-8)
  size <- pmax(apply(abs(Z), 2, max), 1e-8)
  sd <- unlist(lapply(seq_len(d), function(k) {
    floor <- ifelse(apply(Z, 2, function(z) diff(range(z)) == 0), lv$sd[k], 0.05 * lv$sd[k] / spread)
    y <- level[k_obs == k]
    cap <- pmax(2 * (if (length(y) > 1) stats::sd(y) else 1) / size, floor)
    est <- NULL
    for (s in unique(prep$series[k_obs == k])) {
      on <- which(k_obs == k & prep$series == s)
      if (length(on) <= p) next
      fit <- stats::lm.fit(Z[on, , drop = FALSE], level[on])
      if (fit$rank < p) next
      within[on] <<- fit$residuals
      est <- rbind(est, fit$coefficients)
    }
    if (is.null(est) || nrow(est) < 2) return(floor)
    pmin(pmax(apply(est, 2, stats::mad), floor), cap)
  }))
  list(sd = sd, within = within)
}

# After the data: the basis, the terms from the design's columns, and the pattern of Psi for
# them (a pattern given by name is laid out again when a factor term brought columns of its own).
vm_random_complete <- function(model, design) {
  if (is.null(design)) return(model)
  model$random_basis <- design$basis
  terms <- colnames(design$X)
  if (!identical(terms, vm_random_terms(model))) {
    model$random_terms <- terms
    model$psi <- vm_random_pattern(model, model$psi_given %||% "full")
  }
  model
}

# With random coefficients the rows of the native "level:<component>:<term>" histories become the
# columns `b:<term>` and `b_sd:<term>` of their component's rows (the same at every time).
vm_coef_columns <- function(fit, out) {
  terms <- fit$model$structure$random_terms
  lev <- startsWith(out$component, "level:")
  state <- out[!lev, , drop = FALSE]
  key <- function(comp, i) paste(out$series[i], comp, format(out$time[i]), sep = "\r")
  for (term in terms) {
    on <- which(lev & endsWith(out$component, paste0(":", term)))
    comp <- substr(out$component[on], 7L, nchar(out$component[on]) - nchar(term) - 1L)
    src <- on[match(key(state$component, which(!lev)), key(comp, on))]
    state[[paste0("b:", term)]] <- out$mean[src]
    state[[paste0("b_sd:", term)]] <- out$sd[src]
  }
  state
}

# Simulated values plus the effects z' b_s of random coefficients, b_s ~ N(0, Psi) drawn per
# series in series order after the process (R's generator).
vm_add_coef_draws <- function(prep, par, values) {
  st <- prep$model$structure
  Psi <- vm_natural(st, par)$psi
  q <- nrow(Psi)
  p <- length(st$random_terms)
  n_series <- length(st$series)
  ev <- eigen(Psi, symmetric = TRUE)
  root <- ev$vectors %*% diag(sqrt(pmax(ev$values, 0)), q)
  B <- t(root %*% matrix(stats::rnorm(q * n_series), q, n_series))  # series x q
  Z <- prep$random_design
  cols <- prep$variable * p + 1L
  eff <- vapply(seq_len(nrow(Z)), function(i) {
    sum(Z[i, ] * B[prep$series[i] + 1L, cols[i] + seq_len(p) - 1L])
  }, numeric(1))
  as.numeric(values) + eff
}

# The random design of rows laid out like fit$obs: the fitted rows' own, or the rows' when they
# carry it (attribute "random_design"); NULL without random coefficients.
vm_obs_random_design <- function(fit, obs) {
  if (is.null(fit$model$structure$random_terms)) return(NULL)
  if (!is.null(attr(obs, "random_design"))) return(attr(obs, "random_design"))
  Z <- vm_prepared_of(fit)$random_design
  i <- match(obs$row, fit$obs$row)
  same <- !anyNA(i) && all(obs$series == fit$obs$series[i] & obs$start == fit$obs$start[i] &
                             obs$end == fit$obs$end[i])
  if (!same) {
    vm_stop("predictions at new rows with random coefficients are not available yet; ",
            "predict the fitted rows or the states")
  }
  Z[i, , drop = FALSE]
}

# The data columns a random formula reads.
vm_random_columns <- function(model) {
  if (inherits(model$random, "formula")) all.vars(model$random) else character(0)
}

# Rows of new data carry their random design with them (see vm_obs_random_design).
vm_with_random_design <- function(obs, design) {
  if (!is.null(design)) attr(obs, "random_design") <- unname(design)
  obs
}
