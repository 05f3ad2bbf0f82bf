# Exact observations (no measurement error): repeats merged, contradictions refused, and a
# free start fixed by an exact first observation.

# Rows observed without measurement error: no additive variance for their index, and no
# variance covariate (or no multiplicative term) to give them one.
vm_exact_rows <- function(st, variable, group, variance) {
  el <- st$elements
  index <- if (st$error_by == "group") group else variable
  term <- function(m) {
    e <- el[el$member == m, , drop = FALSE]
    e$fixed[index + 1L]
  }
  add <- term("var_add")
  mult <- term("var_mult")
  add %in% 0 & (variance <= 0 | mult %in% 0)
}

# Exact rows repeating one observation (series, component, group, covariates, and time or
# interval within a relative tolerance): equal ones are merged into the first, with one message;
# differing ones cannot both hold and are an error. The result says which rows stay.
vm_exact_repeats <- function(exact, series_names, variable, group, start, end, value, exo,
                             rows, model, quiet) {
  keep <- rep(TRUE, length(value))
  if (sum(exact) < 2) return(keep)
  idx <- which(exact)
  tol <- 1e-10 * max(1, max(start), -min(start), max(end), -min(end))
  # Without covariates the key is three integers: a numeric order finds whether any rows repeat
  # without a string per row (the order of its keys differs, its runs of equal keys do not).
  if (is.null(exo)) {
    o <- idx[order(series_names$index[idx], variable[idx], group[idx], start[idx], end[idx])]
    k <- which(abs(diff(start[o])) <= tol)
    i <- o[k]
    j <- o[k + 1L]
    eq <- function(x) (x[i] == x[j] & !is.na(x[i] == x[j])) | (is.na(x[i]) & is.na(x[j]))
    if (!any(eq(series_names$index) & eq(variable) & eq(group) & abs(end[j] - end[i]) <= tol)) {
      return(keep)
    }
  }
  key <- paste(series_names$index[idx], variable[idx], group[idx],
               if (!is.null(exo)) do.call(paste, as.data.frame(exo[idx, , drop = FALSE])))
  o <- idx[order(key, start[idx], end[idx])]
  key <- key[match(o, idx)]
  n <- length(o)
  same <- c(FALSE, key[-1] == key[-n] & abs(diff(start[o])) <= tol & abs(diff(end[o])) <= tol)
  if (!any(same)) return(keep)
  cluster <- cumsum(!same)
  lead <- o[match(cluster, cluster)]
  vtol <- 1e-12 * max(abs(value))
  differ <- same & abs(value[o] - value[lead]) > vtol
  describe <- function(i) {
    j <- lead[i]
    when <- if (start[o[i]] == end[o[i]]) paste("time", format(end[o[i]])) else
      paste0("interval [", format(start[o[i]]), ", ", format(end[o[i]]), "]")
    paste0("rows ", rows[j], " and ", rows[o[i]], " (series ",
           vm_quote(series_names$levels[series_names$index[j] + 1L]), ", component ",
           vm_quote(model$components[variable[j] + 1L]), ", ", when, ": ",
           format(value[j]), " and ", format(value[o[i]]), ")")
  }
  if (any(differ)) {
    k <- which(differ)
    vm_stop(length(k), " exact observation", if (length(k) > 1) "s contradict" else
      " contradicts", " another of the same component at the same time: ",
      paste(vapply(utils::head(k, 3), describe, character(1)), collapse = "; "),
      if (length(k) > 3) "; ...", ". Without measurement error both cannot hold; give the ",
      "model measurement error, e.g. ou_model(..., error = \"add\"), or correct the data")
  }
  dup <- o[same]
  keep[dup] <- FALSE
  if (!quiet) {
    message("velmora: ", length(dup), " row", if (length(dup) > 1) "s repeat" else
      " repeats", " an exact observation (same series, component and time, no measurement ",
      "error) and ", if (length(dup) > 1) "are" else "is", " merged with the first: row",
      if (length(dup) > 1) "s", " ", vm_list(sort(rows[dup]), 5))
  }
  keep
}

# Exact observations of loaded variables over one instant or interval of one series are a
# linear system in the state there (the loadings), the free offsets and the free covariate
# effects: y - fixed offset - fixed effects = L x + G o + Z beta. When no values of the unknowns
# solve it, no parameter vector gives the data a density; the rows are named. Rows whose
# loadings hold a free parameter are left out (a subsystem without solution has none either).
vm_exact_loaded_system <- function(st, exact, series_names, variable, group, start, end, value,
                                   exo, rows, model) {
  if (!isTRUE(st$has_loadings) || sum(exact) < 2) return(invisible())
  el <- st$elements
  lo <- el[el$member == "loading", , drop = FALSE]
  n_obs <- length(st$observed)
  L <- matrix(lo$fixed, n_obs, st$d)
  fixed_rows <- rowSums(is.na(L)) == 0
  use <- exact & fixed_rows[variable + 1L]
  if (sum(use) < 2) return(invisible())
  off <- el[el$member == "offset", , drop = FALSE]
  n_g <- st$n_groups
  cell <- group + 1L + if (isTRUE(model$per_series_offsets)) n_g * series_names$index else 0L
  beta <- el[el$member == "beta", , drop = FALSE]
  X <- if (nrow(beta)) vm_exo_design(model, exo, variable) else NULL
  idx <- which(use)
  key <- paste(series_names$index[idx], start[idx], end[idx], sep = "\r")
  for (set in split(idx, key)) {
    if (length(set) < 2) next
    rhs <- value[set] - ifelse(is.na(off$fixed[cell[set]]), 0, off$fixed[cell[set]])
    M <- L[variable[set] + 1L, , drop = FALSE]
    free_off <- off$param[cell[set]]
    for (p in unique(free_off[!is.na(free_off)])) M <- cbind(M, as.numeric(free_off %in% p))
    if (!is.null(X)) {
      Xs <- X[set, , drop = FALSE]
      fixed_b <- !is.na(beta$fixed)
      if (any(fixed_b)) rhs <- rhs - Xs[, fixed_b, drop = FALSE] %*% beta$fixed[fixed_b]
      for (p in unique(beta$param[!fixed_b])) {
        M <- cbind(M, rowSums(Xs[, which(beta$param %in% p), drop = FALSE]))
      }
    }
    r <- qr.resid(qr(M), as.numeric(rhs))
    if (max(abs(r)) > 1e-8 * max(1, abs(rhs))) {
      when <- if (start[set[1]] == end[set[1]]) paste("time", format(end[set[1]])) else
        paste0("interval [", format(start[set[1]]), ", ", format(end[set[1]]), "]")
      vm_stop("the exact observations in rows ", vm_list(rows[set], 6), " (series ",
              vm_quote(series_names$levels[series_names$index[set[1]] + 1L]), ", ", when,
              ": ", vm_list(paste0(st$observed[variable[set] + 1L], " = ",
                                   format(value[set], trim = TRUE)), 6),
              ") contradict the loadings: no state gives all of them. Without measurement ",
              "error they cannot all hold; give the model measurement error, e.g. ",
              "ou_model(..., error = \"add\"), or correct the data")
    }
  }
  invisible()
}

# A free start component whose series begin with an exact observation of it is that
# observation: known, not estimated (the filter holds the start without variance, so the
# observation carries no density, only a penalty on its distance). A fixed start must agree
# with such observations. Returns the model (with those start components fixed), the rows at
# the start that carry no density, and the values taken as known.
vm_known_start <- function(model, st, exact, series_names, variable, start, end, value, rows,
                           quiet, group = NULL) {
  none <- list(model = model, at_start = rep(FALSE, length(value)), values = NULL)
  # a random level gives every first observation the level's variance, whatever the start
  if (!st$has_start || !any(exact) || isTRUE(st$has_levels)) return(none)
  t0 <- vapply(split(start, series_names$index), min, numeric(1))
  t0 <- t0[match(series_names$index, as.integer(names(t0)))]
  tol <- 1e-10 * max(1, abs(c(start, end)))
  first <- exact & start == end & abs(end - t0) <= tol
  if (!any(first)) return(none)
  if (isTRUE(st$has_loadings)) {
    # the component each first row sees and its value on that component's scale
    seen <- vm_loaded_start_rows(st, model, first, series_names, variable, group, value, rows)
    variable[first] <- seen$component
    value[first] <- seen$value
  }
  el <- st$elements
  se <- el[el$member == "start", , drop = FALSE]
  shared_param <- function(p) !is.na(p) && sum(el$param %in% p) > 1
  at_start <- rep(FALSE, length(value))
  values <- numeric(0)
  fixed <- model$fixed
  for (k in unique(variable[first])) {
    i <- which(first & variable == k)
    y <- value[i]
    j <- k + 1L
    name <- se$name[j]
    comp <- vm_quote(model$components[j])
    fixed_value <- se$fixed[j]
    if (shared_param(se$param[j]) || name %in% names(values)) next
    target <- if (is.na(fixed_value)) y[1] else fixed_value
    bad <- abs(y - target) > 1e-12 * max(abs(value))
    if (any(bad)) {
      vm_stop("the exact observation", if (length(i) > 1) "s", " of component ", comp,
              " at the first time of ", if (length(i) > 1) "their series" else "its series",
              " (row", if (length(i) > 1) "s", " ", vm_list(rows[i], 5), ": ",
              vm_list(format(y), 5), ") ",
              if (is.na(fixed_value)) "differ, but every series starts at one state"
              else paste0("differ from the fixed start ", format(fixed_value)),
              ". The start has no variance, so they cannot hold; give the model measurement ",
              "error, e.g. ou_model(..., error = \"add\"), or a stationary start")
    }
    at_start[i] <- TRUE
    if (is.na(fixed_value)) {
      fixed[[name]] <- target
      values[[name]] <- target
    }
  }
  if (length(values)) {
    model$fixed <- fixed
    model$structure <- vm_structure(model)
    if (!quiet) {
      message("velmora: ", vm_list(paste0(names(values), " = ", format(values))),
              if (length(values) > 1) " are" else " is", " taken as known, not estimated: ",
              "the exact first observation of a free start")
    }
  }
  list(model = model, at_start = at_start, values = values)
}

# An exact observation of a loaded variable at a series' first time fixes a free start
# component only where the variable is that one component times a fixed loading, with a fixed
# offset and no covariate effect; a combination of components (a sum) or a free offset is not
# fixed by it, and scored against a start without variance it would be a penalty, no density.
vm_loaded_start_rows <- function(st, model, first, series_names, variable, group, value, rows) {
  el <- st$elements
  L <- matrix(el$fixed[el$member == "loading"], length(st$observed), st$d)
  off <- el$fixed[el$member == "offset"]
  i <- which(first)
  cell <- group[i] + 1L +
    if (isTRUE(model$per_series_offsets)) st$n_groups * series_names$index[i] else 0L
  Li <- L[variable[i] + 1L, , drop = FALSE]
  one <- rowSums(is.na(Li)) == 0 & rowSums(Li != 0) == 1 & !is.na(off[cell]) & !st$has_exo
  if (!all(one)) {
    bad <- i[!one]
    vm_stop("the exact observation", if (length(bad) > 1) "s", " in row",
            if (length(bad) > 1) "s", " ", vm_list(rows[bad], 5), " (",
            vm_list(paste0(st$observed[variable[bad] + 1L], " = ", format(value[bad], trim = TRUE)),
                    5),
            ") at the first time of ", if (length(bad) > 1) "their series" else "its series",
            " see", if (length(bad) == 1) "s", " a combination of start components, a free ",
            "offset or covariate effects; a free start has no variance, so such an observation ",
            "has no density. Give the model measurement error, e.g. ou_model(..., error = ",
            "\"add\"), or a stationary start")
  }
  k <- max.col(Li != 0, ties.method = "first")
  list(component = k - 1L, value = (value[i] - off[cell]) / Li[cbind(seq_along(i), k)])
}
