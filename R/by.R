# Parameters by groups of series. The likelihood is a sum over independent series, so a model
# whose members take one value per level of a series-level column is one native model per
# level, each with the structure of the shared model, and a map from the global parameter
# vector onto each level's vector: a shared parameter maps to one global index in every level,
# a parameter by level to its own. The objective is the sum over the levels, the gradient
# sum_g J_g' g_g and the Hessian sum_g J_g' H_g J_g. All levels run on one internal scale, so a
# parameter means the same in every level.

# The members by= may name: as ou_model's arguments name them, or as the parameter names do.
vm_by_aliases <- list(
  drift = "drift", diffusion = "sigma", sigma = "sigma", theta = "theta", start = "start",
  offsets = "offset", offset = "offset", error = c("var_add", "var_mult", "var_pow"),
  var_add = "var_add", var_mult = "var_mult", var_pow = "var_pow",
  covariates = "beta", beta = "beta", psi = "psi", random = "psi", loadings = "loading",
  loading = "loading", lhs = "lhs"
)

# by = list(<column> = <members>): one series-level column and the members that take a value
# per level of it.
vm_by <- function(by) {
  if (is.null(by)) return(NULL)
  if (!is.list(by) || length(by) != 1 || is.null(names(by)) || is.na(names(by)) ||
      names(by) == "") {
    vm_stop("by must be a list of one named element: the series-level column and the members ",
            "whose parameters take a value per level, e.g. ",
            "by = list(Sex = c(\"drift\", \"diffusion\"))")
  }
  members <- by[[1]]
  if (!is.character(members) || length(members) == 0 || anyNA(members)) {
    vm_stop("by$", names(by), " must name members of the model, some of ",
            vm_list(vm_quote(names(vm_by_aliases)), 20))
  }
  bad <- setdiff(members, names(vm_by_aliases))
  if (length(bad)) {
    vm_stop("by names unknown member", if (length(bad) > 1) "s", " ", vm_list(vm_quote(bad)),
            "; the members are ", vm_list(vm_quote(names(vm_by_aliases)), 20))
  }
  members <- unique(members)
  list(column = names(by), members = members,
       elements = unique(unlist(vm_by_aliases[members], use.names = FALSE)))
}

# The by-structure of a prepared fit: the level of every series (from the data's column, which
# must be constant within each series), the global parameters and their map onto each level.
vm_by_setup <- function(prep, data, by) {
  col <- by$column
  if (!is.data.frame(data) || !(col %in% names(data))) {
    vm_stop("by column ", vm_quote(col), " is not in the data",
            if (is.data.frame(data)) paste0("; the data have ", vm_list(vm_quote(names(data)),
                                                                        12)))
  }
  v <- data[[col]]
  if (!is.null(dim(v))) vm_stop("by column ", vm_quote(col), " must be a plain column")
  v <- v[prep$obs$row]
  s <- prep$obs$series
  if (anyNA(v)) {
    vm_stop("by column ", vm_quote(col), " is missing (NA) in ",
            vm_list(vm_quote(unique(s[is.na(v)]))), "; every series needs its level")
  }
  levels <- vm_levels(v)
  text <- vm_as_text(v)
  per <- tapply(text, factor(s, unique(s)), unique, simplify = FALSE)
  varies <- lengths(per) > 1
  if (any(varies)) {
    k <- which(varies)[1]
    vm_stop("by column ", vm_quote(col), " varies within series ",
            vm_list(vm_quote(names(per)[varies]), 5), " (series ", vm_quote(names(per)[k]),
            " has ", vm_list(vm_quote(per[[k]])), "); by = needs a column that is constant ",
            "within each series")
  }
  series_level <- stats::setNames(unlist(per), names(per))
  st <- prep$model$structure
  el <- st$elements
  # A member without free parameters has nothing to vary by level (a list of every member, say,
  # for a model without covariates): said, not refused.
  none <- by$members[!vapply(by$members, function(m) {
    any(el$member %in% vm_by_aliases[[m]] & !is.na(el$param))
  }, logical(1))]
  if (length(none)) {
    message("velmora: by lists ", vm_list(vm_quote(none)), ", of which the model has no free ",
            "parameters; ", if (length(none) > 1) "they stay" else "it stays", " as it is")
  }
  free <- !is.na(el$param)
  is_by <- vapply(seq_len(st$n_par), function(p) any(el$member[free & el$param == p] %in%
                                                       by$elements), logical(1))
  L <- length(levels)
  index <- matrix(0L, L, st$n_par, dimnames = list(levels, st$par_names))
  names_g <- character(0)
  for (p in seq_len(st$n_par)) {
    k <- length(names_g)
    if (is_by[p]) {
      index[, p] <- k + seq_len(L)
      names_g <- c(names_g, paste0(st$par_names[p], ":", levels))
    } else {
      index[, p] <- k + 1L
      names_g <- c(names_g, st$par_names[p])
    }
  }
  base_of <- integer(length(names_g))
  for (p in seq_len(st$n_par)) base_of[index[, p]] <- p
  list(column = col, members = by$members, levels = levels, series_level = series_level,
       is_by = stats::setNames(is_by, st$par_names), index = index, base_of = base_of,
       par_names = names_g, base = st, structure = vm_by_structure(st, index, is_by, names_g,
                                                                  base_of, levels))
}

# The structure of the global parameters: the elements of parameters by level once per level
# (names suffixed ":<level>"), the others once, each with its global parameter.
vm_by_structure <- function(st, index, is_by, names_g, base_of, levels) {
  el <- st$elements
  by_el <- !is.na(el$param) & is_by[pmax(el$param, 1L)]
  once <- el[!by_el, , drop = FALSE]
  once$param <- ifelse(is.na(once$param), NA_integer_, index[1, pmax(once$param, 1L)])
  per <- lapply(seq_along(levels), function(g) {
    e <- el[by_el, , drop = FALSE]
    e$param <- index[g, e$param]
    e$name <- paste0(e$name, ":", levels[g])
    e$lead <- paste0(e$lead, ":", levels[g])
    e
  })
  out <- st
  out$elements <- do.call(rbind, c(list(once), per))
  rownames(out$elements) <- NULL
  out$par_names <- names_g
  out$lower <- stats::setNames(unname(st$lower[base_of]), names_g)
  out$positive <- stats::setNames(unname(st$positive[base_of]), names_g)
  out$n_par <- length(names_g)
  out$by <- list(index = index, levels = levels, base = st)
  out
}

# The internal scale of the global parameters: each one that of its base parameter.
vm_by_scaling <- function(sc, by) {
  sc$a <- sc$a[by$base_of]
  sc$b <- sc$b[by$base_of]
  sc
}

# A base vector (one value per parameter of the shared model) as a global one.
vm_by_expand <- function(x, by) stats::setNames(unname(x[by$base_of]), by$par_names)

# Starting values: the shared ones from all series, those by level from the level's series (on
# the common scale), so that each level starts where a fit of its series alone would.
# `init_of(prep)` gives the base vector of prepared data.
vm_by_init <- function(auto, iprep, by, init_of = vm_init) {
  out <- vm_by_expand(auto, by)
  if (!any(by$is_by)) return(out)
  series <- vm_by_series(by, by$base$series)
  for (g in seq_along(series)) {
    own <- tryCatch(init_of(vm_by_subset(iprep, series[[g]])), error = function(e) NULL)
    if (is.null(own) || any(!is.finite(own))) next
    k <- by$index[g, by$is_by]
    out[k] <- own[by$is_by]
  }
  out
}

# The prepared data of one level: its series (numbered anew), its observations, the model's
# structure with those series.
vm_by_subset <- function(prep, series) {
  rows <- which(prep$obs$series %in% series)
  out <- prep
  for (f in c("variable", "group", "start", "end", "value", "variance", "density")) {
    if (!is.null(prep[[f]])) out[[f]] <- prep[[f]][rows]
  }
  out$series <- match(prep$obs$series[rows], series) - 1L
  if (!is.null(prep$exo)) out$exo <- prep$exo[rows, , drop = FALSE]
  out$obs <- prep$obs[rows, , drop = FALSE]
  out$model$series <- series
  out$model$structure$series <- series
  out
}

# The series of each level, in the model's order.
vm_by_series <- function(by, series) {
  lapply(stats::setNames(by$levels, by$levels), function(l) {
    intersect(series, names(by$series_level)[by$series_level == l])
  })
}

# A back end over the levels' handles, answering vm_backend_call() as one handle does.
vm_by_backend <- function(handles, index) {
  structure(list(handles = handles, index = index), class = "vm_by_handle")
}

vm_by_call <- function(name, backend, x) {
  idx <- backend$index
  n <- length(x)
  at <- function(g) x[idx[g, ]]
  G <- seq_along(backend$handles)
  switch(name,
    quorlet__fun = sum(vapply(G, function(g) vm_call(name, backend$handles[[g]], at(g)),
                              numeric(1))),
    velmora__fungrad = {
      obj <- 0
      grad <- numeric(n)
      for (g in G) {
        r <- vm_call(name, backend$handles[[g]], at(g))
        obj <- obj + r$objective
        grad[idx[g, ]] <- grad[idx[g, ]] + as.vector(r$gradient)
      }
      list(objective = obj, gradient = grad)
    },
    quorlet__hess = {
      H <- matrix(0, n, n)
      for (g in G) {
        k <- idx[g, ]
        H[k, k] <- H[k, k] + vm_call(name, backend$handles[[g]], at(g))
      }
      H
    },
    vm_stop("internal: ", name, " is not available for a model with parameters by group")
  )
}

# The levels' native models on the scale of the data, built on first use and kept with the fit
# (not saved: a restored fit builds them again).
vm_by_handle <- function(fit) {
  cache <- fit$by$cache
  ok <- !is.null(cache$backend) &&
    !identical(tryCatch(vm_by_call("quorlet__fun", cache$backend, unname(fit$par)),
                        error = function(e) NULL), NULL)
  if (!ok) {
    handles <- lapply(fit$by$groups, function(g) vm_handle(g))
    cache$backend <- vm_by_backend(handles, fit$by$index)
  }
  cache$backend
}

# The fit of one level as a fit of the shared model to that level's series: its parameters,
# their covariance block, its observations and native model. Methods that run the filter over
# rows or series route each series to its level's fit.
vm_by_group_fit <- function(fit, g, prep_g, args_g) {
  k <- fit$by$index[g, ]
  base <- fit$by$base
  sub <- fit
  sub$by <- NULL
  sub$par <- stats::setNames(unname(fit$par[k]), base$par_names)
  sub$vcov <- fit$vcov[k, k, drop = FALSE]
  dimnames(sub$vcov) <- list(base$par_names, base$par_names)
  sub$se <- stats::setNames(unname(fit$se[k]), base$par_names)
  for (f in c("init", "lower", "upper")) sub[[f]] <- stats::setNames(unname(fit[[f]][k]),
                                                                      base$par_names)
  sub$model <- prep_g$model
  sub$obs <- prep_g$obs
  sub$nobs <- nrow(prep_g$obs)
  sub$df <- length(k)
  sub$at_bound <- base$par_names[unique(fit$by$base_of[match(fit$at_bound, names(fit$par))])]
  sub$scaling$a <- fit$scaling$a[k]
  sub$scaling$b <- fit$scaling$b[k]
  sub$prepared <- args_g
  sub$handle <- vm_handle_cache()
  sub$loglik <- NA_real_
  sub$hessian <- NULL
  sub$history <- NULL
  class(sub) <- "ou_fit"
  sub
}

# Which level's fit each of `series` belongs to; unknown series are refused by name.
vm_by_route <- function(fit, series) {
  lv <- fit$by$series_level[as.character(series)]
  if (anyNA(lv)) {
    bad <- unique(as.character(series)[is.na(lv)])
    vm_stop("series ", vm_list(vm_quote(bad)), " ", if (length(bad) > 1) "are" else "is",
            " not among the series of the fit by ", vm_quote(fit$by$column), "; predictions ",
            "for a new series are not available with parameters by group")
  }
  match(lv, fit$by$levels)
}

# Row-wise results for rows `obs` (laid out like fit$obs): each level's fit answers for the rows
# of its series, `each(level_fit, rows)`, and the answers go back in the order of the rows.
# The answers are data frames, vectors or lists of vectors, one element per row.
vm_by_obs <- function(fit, obs, each) {
  g_of <- vm_by_route(fit, obs$series)
  n <- nrow(obs)
  place <- function(out, p, k) {
    if (is.data.frame(p)) {
      if (is.null(out)) out <- p[rep(NA_integer_, n), , drop = FALSE]
      out[k, ] <- p
    } else if (is.list(p)) {
      if (is.null(out)) out <- lapply(p, function(x) x[rep(NA_integer_, n)])
      for (j in names(p)) out[[j]][k] <- p[[j]]
    } else {
      if (is.null(out)) out <- p[rep(NA_integer_, n)]
      out[k] <- p
    }
    out
  }
  out <- NULL
  for (g in unique(g_of)) {
    k <- which(g_of == g)
    out <- place(out, each(fit$by$groups[[g]], obs[k, , drop = FALSE]), k)
  }
  if (is.data.frame(out)) rownames(out) <- NULL
  out
}

# Smoothed histories: each level's series from its level's fit, in the fit's order of series.
vm_by_history <- function(fit, out_t, draws, level) {
  series <- fit$model$structure$series
  parts <- lapply(fit$by$groups, function(sub) {
    own <- sub$model$structure$series
    t <- if (is.list(out_t)) out_t[match(own, series)] else out_t
    if (is.list(t) && !any(lengths(t))) return(NULL)
    vm_history(sub, t, draws = draws, level = level)
  })
  out <- do.call(rbind, parts)
  out <- out[order(match(out$series, series)), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# newdata may carry the by column; where it does, it must give each series the fit's level.
vm_by_check_newdata <- function(fit, newdata, cols) {
  col <- fit$by$column
  if (!(col %in% names(newdata)) || is.null(cols$series) || !(cols$series %in% names(newdata))) {
    return(invisible())
  }
  given <- vm_as_text(newdata[[col]])
  own <- unname(fit$by$series_level[vm_as_text(newdata[[cols$series]])])
  bad <- !is.na(given) & !is.na(own) & given != own
  if (any(bad)) {
    k <- which(bad)[1]
    vm_stop("newdata gives series ", vm_quote(newdata[[cols$series]][k]), " the ", col, " ",
            vm_quote(given[k]), ", but the fit has it in ", vm_quote(own[k]))
  }
  invisible()
}

vm_by_refuse <- function(what) {
  vm_stop(what, " is not available for a fit with parameters by group (by =); fit the ",
          "levels' series separately for it")
}

# The restarts of a by-fit: those of the shared model, the same in every level.
vm_by_restarts <- function(iprep, init, bounds, by) {
  first <- match(seq_len(by$base$n_par), by$base_of)
  base_bounds <- lapply(bounds, function(b) b[first])
  alt <- vm_restart_inits(iprep, init[first], base_bounds)
  lapply(seq_along(alt), function(j) {
    a <- alt[[j]]
    x <- vm_by_init(a$par, iprep, by, function(p) {
      vm_restart_inits(p, init[first], base_bounds)[[j]]$par
    })
    span <- ifelse(is.finite(bounds$upper - bounds$lower), bounds$upper - bounds$lower,
                   pmax(abs(x), 1))
    a$par <- pmin(pmax(x, bounds$lower + 1e-3 * span), bounds$upper - 1e-3 * span)
    a
  })
}

# The joint optimisation starts from the maxima of the levels alone: each level's series fitted
# with the shared model on its own native model (its parameters by level then start at their
# level's maximum, the shared ones at the levels' mean weighted by observations). Over every
# member the joint maximum is then the levels' maxima; a joint run from the pooled start alone
# can stop short of them on a flat ridge (a small decay rate against a level spread).
vm_by_level_starts <- function(by, backend, iprep, init, bounds, algorithm, control, hessian) {
  series <- vm_by_series(by, by$base$series)
  counts <- c(objective = 0, gradient = 0, hessian = 0)
  est <- list()
  n_obs <- numeric(0)
  for (g in seq_along(series)) {
    k <- by$index[g, ]
    b <- lapply(bounds, function(x) unname(x[k]))
    x0 <- stats::setNames(unname(init[k]), by$base$par_names)
    sub <- vm_by_subset(iprep, series[[g]])
    ev <- vm_evaluator(backend$handles[[g]], numeric_derivs = control$deriv_step > 0)
    opt <- tryCatch(vm_optimise(ev, x0, b, algorithm, control,
                                function() vm_restart_inits(sub, x0, b),
                                check_hessian = hessian, mark = FALSE,
                                floors = by$base$positive),
                    error = function(e) NULL)
    counts <- counts + ev$counts()
    if (is.null(opt) || !is.finite(opt$objective)) next
    est[[length(est) + 1]] <- list(g = g, par = opt$par)
    n_obs <- c(n_obs, length(sub$value))
  }
  out <- init
  if (!length(est)) return(list(init = out, counts = counts))
  shared <- stats::setNames(numeric(by$base$n_par), by$base$par_names)
  for (i in seq_along(est)) shared <- shared + est[[i]]$par * n_obs[i] / sum(n_obs)
  out[by$index[1, !by$is_by]] <- shared[!by$is_by]
  for (e in est) out[by$index[e$g, by$is_by]] <- e$par[by$is_by]
  list(init = pmin(pmax(out, bounds$lower), bounds$upper), counts = counts)
}

# The fit's record of its levels: the global structure as the fit's, the shared one and the map
# kept, and one fit per level for the methods that run the filter.
vm_by_finish <- function(fit, by, preps, args) {
  fit$model$structure <- by$structure
  fit$prepared <- NULL
  fit$by <- list(column = by$column, members = by$members, levels = by$levels,
                 series_level = by$series_level, index = by$index, base_of = by$base_of,
                 base = by$base, cache = new.env(parent = emptyenv()))
  fit$by$groups <- lapply(seq_along(preps), function(g) {
    vm_by_group_fit(fit, g, preps[[g]], args[[g]])
  })
  names(fit$by$groups) <- by$levels
  class(fit) <- c("ou_fit_by", "ou_fit")
  fit
}

#' @export
simulate.ou_fit_by <- function(object, nsim = 1, seed = NULL, par = object$par, ...) {
  if (!vm_is_count(nsim, 1)) vm_stop("nsim must be a positive whole number")
  par <- vm_match_par(par, names(object$par), "par")
  if (!is.null(seed)) set.seed(seed)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  rng <- get(".Random.seed", envir = globalenv())
  series <- object$model$structure$series
  g_of <- vm_by_route(object, object$obs$series)
  one <- function() {
    out <- NULL
    states <- NULL
    for (g in unique(g_of)) {
      sub <- object$by$groups[[g]]
      at <- if (!is.null(sub$model$structure$start_kind)) vm_first_values(sub)
      s <- vm_simulate(vm_prep_from_fit(sub), unname(par[object$by$index[g, ]]), start_at = at)
      k <- which(g_of == g)
      if (is.null(out)) out <- s[rep(NA_integer_, nrow(object$obs)), , drop = FALSE]
      out[k, ] <- s
      states <- rbind(states, attr(s, "states"))
    }
    rownames(out) <- NULL
    states <- states[order(match(states$series, series)), , drop = FALSE]
    rownames(states) <- NULL
    attr(out, "states") <- states
    out
  }
  sims <- lapply(seq_len(nsim), function(i) one())
  out <- if (nsim == 1) sims[[1]] else sims
  attr(out, "seed") <- rng
  out
}
