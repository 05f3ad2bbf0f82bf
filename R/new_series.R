# Predictions for series the fit has not seen. Such a series is a new draw from the fitted
# population: the same parameters, its own path of the process (from the stationary start, or
# the model's start), its own random level drawn from Psi, its own noise. Without observations
# of its own its predictions are the population's; with values in newdata they are conditioned
# on those. Both come from a model of the new series alone at the fit's estimate, which the
# predictions of fitted series then read as they read the fit.

# The rows of newdata whose series the fit has not seen (none for a model of one series read
# without a series column).
vm_new_series_rows <- function(object, newdata, columns) {
  cols <- vm_columns(columns)
  name <- cols$series
  if (is.na(name) || !name %in% names(newdata)) return(integer(0))
  which(!vm_as_text(newdata[[name]]) %in% object$model$structure$series)
}

# The fit seen from the new series: a model of those series alone, with their own observations
# (the rows of newdata with values) as its data, and the prepared rows to predict.
vm_new_series_fit <- function(object, newdata, columns) {
  model <- object$model
  st <- model$structure
  cols <- vm_columns(columns)
  new <- unique(vm_as_text(newdata[[cols$series]]))
  if (isTRUE(model$per_series_offsets)) {
    vm_stop("series ", vm_list(vm_quote(new)), " in newdata ", if (length(new) > 1) "are" else
      "is", " not among the fit's series, and the model gives every series an offset of its ",
      "own (per_series_offsets = TRUE), which a new series lacks; random levels (random = ",
      "\"level\") describe a population of series")
  }
  value <- if (cols$value %in% names(newdata)) newdata[[cols$value]] else NULL
  if (!is.null(value) && !is.numeric(value) && !all(is.na(value))) {
    vm_stop("in newdata: column ", vm_quote(cols$value), " (the values of the new series) must ",
            "be numeric (found ", class(value)[1], ")")
  }
  model$series <- new
  view <- object
  view$model <- model
  obs <- vm_newdata(view, newdata, columns)
  view$model <- vm_complete(model, series = new)
  if (!identical(view$model$structure$par_names, st$par_names)) {
    vm_stop("the parameters of a new series differ from the fit's")  # a fault of ours
  }
  y <- if (is.null(value)) rep(NA_real_, nrow(obs)) else as.numeric(value)[obs$row]
  if (any(is.infinite(y))) {
    vm_stop("in newdata: the values of the new series must be finite or NA; row ",
            obs$row[which(is.infinite(y))[1]], " is ", y[is.infinite(y)][1])
  }
  obs$value <- ifelse(is.na(y), 0, y)
  own <- obs[!is.na(y), , drop = FALSE]
  view$obs <- own
  # the new series' own rows carry their random design; its inputs are those newdata gives
  # (the rows' input events), none of the fitted series'
  kept <- vm_prepared_of(object)
  ev <- kept$inputs
  if (!is.null(ev)) ev <- list(series = integer(0), time = numeric(0),
                               values = ev$values[integer(0), , drop = FALSE])
  design <- attr(obs, "random_design")
  if (!is.null(design)) design <- unname(design)[!is.na(y), , drop = FALSE]
  view$prepared <- list(inputs = ev, random_design = design, level = kept$level,
                        grain_size = kept$grain_size)
  view$native_args <- NULL
  view$handle <- vm_handle_cache()
  n_own <- table(factor(own$series, levels = new))
  vm_check_new_diffuse(view, n_own)
  list(fit = view, obs = obs, n_own = n_own)
}

# A fit by groups predicts a new series from its level's fit, the level read off newdata's by
# column: the fits (with the rows of newdata each answers) per level that newdata names.
vm_by_new_series <- function(object, newdata, fresh, columns) {
  col <- object$by$column
  cols <- vm_columns(columns)
  series <- vm_as_text(newdata[[cols$series]][fresh])
  lv <- if (col %in% names(newdata)) vm_as_text(newdata[[col]][fresh]) else rep(NA, length(fresh))
  if (anyNA(lv)) {
    bad <- unique(series[is.na(lv)])
    vm_stop("series ", vm_list(vm_quote(bad)), " in newdata ", if (length(bad) > 1) "are" else
      "is", " not among the fit's series; a fit by ", vm_quote(col), " predicts a new series ",
      "from the parameters of its level: give ", if (length(bad) > 1) "their" else "its", " ",
      col, " in newdata's column ", vm_quote(col))
  }
  unknown <- setdiff(lv, object$by$levels)
  if (length(unknown)) {
    vm_stop("newdata gives a new series the ", col, " ", vm_list(vm_quote(unknown)), ", not a ",
            "level of the fit (", vm_list(vm_quote(object$by$levels), 12), ")")
  }
  varies <- unique(series[lv != unname(lv[match(series, series)])])
  if (length(varies)) {
    vm_stop("the ", col, " of a series must be the same in all its rows, but it varies within ",
            "new series ", vm_list(vm_quote(varies)), " in newdata")
  }
  lapply(unique(lv), function(l) {
    sub <- object$by$groups[[match(l, object$by$levels)]]
    used <- c(vm_covariate_vars(sub$model), vm_random_columns(sub$model))
    list(fit = sub, rows = fresh[lv == l], drop = if (!(col %in% used)) col)
  })
}

# A diffuse start is unknown with a flat prior: a new series has no population prediction of
# it, only one conditioned on observations of its own that identify it.
vm_check_new_diffuse <- function(view, n_own) {
  kind <- view$model$structure$start_kind
  if (is.null(kind) || !any(kind == "diffuse")) return(invisible())
  need <- sum(kind == "diffuse")
  few <- names(n_own)[n_own < need]
  if (length(few)) {
    vm_stop("the start of ", vm_list(vm_quote(names(kind)[kind == "diffuse"])), " is diffuse ",
            "(unknown, with a flat prior), so new series ", vm_list(vm_quote(few)), " ",
            "without ", need, " observation", if (need > 1) "s", " of ",
            if (length(few) > 1) "their" else "its", " own ", "in newdata ",
            if (length(few) > 1) "have" else "has", " no prediction: give values for ",
            if (length(few) > 1) "them" else "it", " in newdata's value column")
  }
}

# Rows of several prediction frames in the order of the rows they answer: `key` gives each part's
# newdata row of every output row. Columns a part lacks (start and end) are NA there.
vm_bind_predictions <- function(parts, keys) {
  names_all <- unique(unlist(lapply(parts, names)))
  like <- function(k) Find(function(p) k %in% names(p), parts)[[k]]
  parts <- lapply(parts, function(p) {
    for (k in setdiff(names_all, names(p))) p[[k]] <- like(k)[rep(NA_integer_, nrow(p))]
    p[names_all]
  })
  out <- do.call(rbind, parts)
  out <- out[order(unlist(keys)), , drop = FALSE]
  rownames(out) <- NULL
  out
}
