# From a long data frame (one row per observation) to checked per-observation vectors. Every
# problem is reported in terms of the user's columns and rows, so that nothing malformed
# reaches the native layer.

vm_column_roles <- c(series = "series", component = "component", time = "time",
                     start = "start", end = "end", value = "value", group = "group",
                     variance = "variance")

vm_columns <- function(columns) {
  out <- vm_column_roles
  if (is.null(columns) || length(columns) == 0) return(as.list(out))
  if (is.list(columns)) {
    columns <- vapply(columns, function(x) if (is.null(x)) NA_character_ else
      as.character(x)[1], character(1))
  }
  typed <- is.character(columns) || all(is.na(columns))
  if (!typed || is.null(names(columns)) || any(names(columns) == "")) {
    vm_stop("columns must be a named character vector such as c(value = \"y\", time = \"t\")")
  }
  bad <- setdiff(names(columns), names(vm_column_roles))
  if (length(bad)) {
    vm_stop("unknown column role ", vm_list(vm_quote(bad)), " in columns; the roles are ",
            vm_list(names(vm_column_roles)))
  }
  out[names(columns)] <- as.character(columns)
  out <- as.list(out)
  attr(out, "given") <- names(columns)
  out
}

# The column of a role, or NULL when the role is not in use. A column the user named must exist.
vm_role <- function(data, cols, role) {
  name <- cols[[role]]
  if (is.na(name)) return(NULL)
  if (name %in% names(data)) return(data[[name]])
  if (role %in% attr(cols, "given")) {
    vm_stop("column ", vm_quote(name), " (given for ", role, " in columns) is not in the data; ",
            "the data have ", vm_list(vm_quote(names(data)), 12))
  }
  NULL
}

vm_as_text <- function(x) as.character(x)

vm_levels <- function(x) {
  if (is.factor(x)) return(intersect(levels(x), as.character(x)))
  sort(unique(as.character(x)))
}

# require_value = FALSE for requests of simulated observations (no value column needed).
# fitting = TRUE adds what only a fit needs: offsets only for cells with observations, the
# checks that the data can identify a model, and the message on columns taken by default.
vm_prepare <- function(model, data, columns = NULL, time_unit = "days", time_info = NULL,
                       require_value = TRUE, quiet = FALSE, fitting = FALSE,
                       unit_given = FALSE) {
  if (stats::is.ts(data)) data <- vm_ts_frame(data, model, columns)
  if (!is.data.frame(data)) {
    vm_stop("data must be a data frame with one row per observation (found ", class(data)[1], ")")
  }
  if (nrow(data) == 0) vm_stop("the data have no rows (an empty data frame)")
  cols <- vm_columns(columns)
  d <- length(model$components)
  n <- nrow(data)
  col_name <- function(role) vm_quote(cols[[role]])

  value <- vm_role(data, cols, "value")
  if (require_value && is.null(value)) {
    vm_stop("column ", col_name("value"), " with the observed values is not in the data; ",
            "name yours with columns = c(value = \"<column>\") (the data have ",
            vm_list(vm_quote(names(data)), 12), ")")
  }
  if (!is.null(value) && !is.numeric(value)) {
    vm_stop("column ", col_name("value"), " must be numeric (found ", class(value)[1],
            "); convert it with as.numeric()")
  }
  if (is.null(value)) value <- rep(0, n)

  # Times: an instant per row, or an interval from start to end.
  time <- vm_role(data, cols, "time")
  t1 <- vm_role(data, cols, "start")
  t2 <- vm_role(data, cols, "end")
  # A time column without any value (say a logical NA column) is as good as absent, unless it is
  # the only one.
  no_interval <- is.null(t1) || is.null(t2) || all(is.na(t1) | is.na(t2))
  if (!is.null(time) && all(is.na(time))) {
    if (no_interval) {
      vm_stop("column ", col_name("time"), " holds no times: all ", n, " values are NA")
    }
    time <- NULL
  }
  if (!is.null(t1) && !is.null(t2) && all(is.na(t1) | is.na(t2))) {
    if (is.null(time)) {
      vm_stop("columns ", col_name("start"), " and ", col_name("end"), " hold no intervals: ",
              "every row has a missing start or end")
    }
    t1 <- t2 <- NULL
  }
  if (xor(is.null(t1), is.null(t2))) {
    vm_stop("interval averages need both a ", col_name("start"), " and an ", col_name("end"),
            " column; only ", if (is.null(t1)) col_name("end") else col_name("start"),
            " is in the data")
  }
  if (is.null(time) && is.null(t1)) {
    vm_stop("the data need a time column: ", col_name("time"), " for instants, or ",
            col_name("start"), " and ", col_name("end"), " for interval averages; ",
            "name yours with columns = c(time = \"<column>\")")
  }
  first_time <- if (!is.null(time)) time else t1
  if (is.null(time_info)) {
    time_info <- vm_time_info(first_time, if (!is.null(time)) cols$time else cols$start,
                              time_unit, unit_given)
  }
  to_time <- function(x, role) vm_to_model_time(x, time_info, paste("column", col_name(role)))
  tt <- if (!is.null(time)) to_time(time, "time") else rep(NA_real_, n)
  a <- if (!is.null(t1)) to_time(t1, "start") else rep(NA_real_, n)
  b <- if (!is.null(t2)) to_time(t2, "end") else rep(NA_real_, n)
  use_interval <- is.na(tt) & !is.na(a) & !is.na(b)
  start <- ifelse(use_interval, a, tt)
  end <- ifelse(use_interval, b, tt)

  series <- vm_role(data, cols, "series")
  component <- vm_role(data, cols, "component")
  group <- vm_role(data, cols, "group")
  variance <- vm_role(data, cols, "variance")
  if (!is.null(variance) && !is.numeric(variance)) {
    vm_stop("column ", col_name("variance"), " (variance covariate) must be numeric (found ",
            class(variance)[1], ")")
  }
  if (is.null(model$covariate_formula)) {
    exo <- vm_covariate_columns(model, data)
  } else {
    # a fit builds its design on its data; new data get the fit's columns
    fx <- vm_formula_exo(model, data, vm_row_components(model, component, n), fresh = fitting,
                         interval = vm_interval_times(data, cols$time, use_interval, a, b,
                                                      time_info))
    model <- fx$model
    exo <- fx$exo
  }

  inp <- vm_input_columns(model, data)
  # Rows with anything missing are dropped, once, with a count; a row that gives inputs and no
  # value is an event, not an observation.
  miss <- is.na(value) | is.na(start) | is.na(end)
  for (x in list(series, component, group, variance)) if (!is.null(x)) miss <- miss | is.na(x)
  events <- if (!is.null(inp)) {
    given <- rowSums(!is.na(inp)) > 0 & !is.na(start) &
      (if (is.null(series)) TRUE else !is.na(series))
    list(rows = which(given), only = given & is.na(value))
  }
  uses <- vm_covariate_uses(model, exo, component)
  if (!is.null(exo)) {
    miss <- miss | rowSums(is.na(exo) & uses) > 0
    vm_check_covariates_present(exo, uses)
  }
  event_only <- if (is.null(events)) rep(FALSE, n) else events$only
  rows <- which(!miss)
  dropped <- miss & !event_only
  if (any(dropped) && !quiet) {
    message("velmora: dropped ", sum(dropped), " of ", n, " rows with missing values")
  }
  if (length(rows) == 0) vm_stop("the data have no complete rows (", n, " rows, all with missing values)")
  keep <- function(x) if (is.null(x)) NULL else x[rows]
  all_start <- start; all_series <- series
  value <- value[rows]; start <- start[rows]; end <- end[rows]
  series <- keep(series); component <- keep(component); group <- keep(group)
  variance <- keep(variance)
  if (!is.null(exo)) {
    exo <- exo[rows, , drop = FALSE]
    uses <- uses[rows, , drop = FALSE]
  }

  vm_check_finite(value, rows, col_name("value"))
  vm_check_finite(start, rows, "time")
  vm_check_finite(end, rows, "time")
  random <- vm_random_design(model, data, rows, cols$time, start, end, fresh = fitting)
  model <- vm_random_complete(model, random)
  random_design <- random$X
  after <- start > end
  if (any(after)) {
    k <- which(after)[1]
    vm_stop(sum(after), " observation(s) start after their end, first in row ", rows[k],
            " (start ", format(start[k]), " > end ", format(end[k]), " in model time); ",
            "swap ", col_name("start"), " and ", col_name("end"), " or fix the times")
  }
  if (!is.null(variance)) {
    vm_check_finite(variance, rows, col_name("variance"))
    if (any(variance < 0)) {
      vm_stop("column ", col_name("variance"), " (variance covariate) must not be negative; ",
              "row ", rows[which(variance < 0)[1]], " is ", variance[which(variance < 0)[1]])
    }
  } else {
    variance <- rep(0, length(rows))
  }
  if (!is.null(exo)) for (j in seq_len(ncol(exo))) {
    vm_check_finite(exo[uses[, j], j], rows[uses[, j]], vm_quote(colnames(exo)[j]))
  }

  if (fitting) {
    vm_announce_columns(data, cols, model, quiet)
    vm_check_identifiable(value, NULL, model)
  }
  series_names <- vm_match_series(model, series, length(rows), cols)
  input_events <- vm_input_events(model, inp, events$rows, all_series, all_start, series_names)
  data_groups <- if (is.null(model$groups) && !is.null(group)) vm_levels(group)
  if (is.null(group) && !is.null(model$loadings) &&
      (is.null(model$groups) || identical(model$groups, vm_observed_names(model)))) {
    # Loaded variables differ in level: without a group column each one is its own group, so
    # that the offsets are their levels.
    data_groups <- if (is.null(model$groups)) vm_observed_names(model)
    group <- if (is.null(component)) rep(data_groups[1], length(rows)) else
      if (is.numeric(component)) data_groups[component] else vm_as_text(component)
  }
  model <- vm_complete(model, series = series_names$levels, groups = data_groups)
  st <- model$structure
  variable <- vm_match_component(model, component, rows, cols)
  group_idx <- vm_match_group(model, group, cols, length(rows))
  density <- rep(TRUE, length(rows))
  merged <- 0L
  if (fitting) {
    # Exact observations of a state the filter already knows exactly carry no density: equal
    # repeats are merged, contradicting ones refused, and an exact first observation fixes a
    # free start.
    exact <- vm_exact_rows(st, variable, group_idx, variance)
    keep_rows <- vm_exact_repeats(exact, series_names, variable, group_idx, start, end, value,
                                  exo, rows, model, quiet)
    if (!all(keep_rows)) {
      merged <- sum(!keep_rows)
      value <- value[keep_rows]; start <- start[keep_rows]; end <- end[keep_rows]
      series_names$index <- series_names$index[keep_rows]; variable <- variable[keep_rows]
      group_idx <- group_idx[keep_rows]; variance <- variance[keep_rows]
      if (!is.null(exo)) exo <- exo[keep_rows, , drop = FALSE]
      if (!is.null(random_design)) random_design <- random_design[keep_rows, , drop = FALSE]
      rows <- rows[keep_rows]; exact <- exact[keep_rows]
    }
    known <- vm_known_start(model, st, exact, series_names, variable, start, end, value, rows,
                            quiet, group_idx)
    model <- known$model
    density <- !known$at_start
    vm_check_identifiable(value, variable, model)
    model$observed <- model$components[sort(unique(variable)) + 1L]
    model$cells <- vm_observed_cells(st, series_names$index, group_idx,
                                     model$per_series_offsets)
    model <- vm_excess_means(model, variable, group_idx, series_names$index, quiet)
    st <- model$structure
    vm_exact_loaded_system(st, exact, series_names, variable, group_idx, start, end, value,
                           exo, rows, model)
  }

  index <- if (st$error_by == "group") group_idx else variable
  var_center <- vm_center(model, st, index, variance)

  obs <- data.frame(row = rows,
                    series = series_names$levels[series_names$index + 1L],
                    component = vm_observed_names(model)[variable + 1L],
                    start = start, end = end, value = value,
                    group = if (st$has_groups) st$group_names[group_idx + 1L] else NA_character_,
                    variance = variance, stringsAsFactors = FALSE)
  if (!is.null(exo)) obs <- cbind(obs, exo)
  # the data columns that formulas read, kept with the rows (a fit keeps its obs) so that
  # simulated data come in the data's own terms
  if (!is.null(model$covariate_formula)) {
    attr(obs, "covariate_data") <- as.data.frame(data)[rows, vm_covariate_vars(model),
                                                        drop = FALSE]
    rownames(attr(obs, "covariate_data")) <- NULL
  }
  list(
    model = model,
    obs = obs,
    series = series_names$index,
    variable = variable,
    group = group_idx,
    start = start,
    end = end,
    value = as.numeric(value),
    variance = as.numeric(variance),
    exo = vm_exo_design(model, exo, variable),
    random_design = random_design,
    var_center = var_center,
    time_info = time_info,
    dropped = sum(dropped),
    inputs = input_events,
    n_events = if (is.null(input_events)) 0L else length(input_events$time),
    input_scale = vm_input_scale(list(inputs = input_events)),
    merged = merged,
    n_rows = n,
    density = density,
    known_start = if (fitting) known$values,
    covariate_data = attr(obs, "covariate_data")
  )
}

# The time column at a fraction u of each interval of the interval rows, in the column's kind,
# for the formulas that read it (NULL when the data have no such column or no intervals).
vm_interval_times <- function(data, var, use_interval, start, end, time_info) {
  rows <- which(use_interval)
  if (is.null(var) || !(var %in% names(data)) || !length(rows)) return(NULL)
  orig <- data[[var]]
  at <- function(u) {
    t <- vm_from_model_time(start[rows] + u * (end[rows] - start[rows]), time_info)
    if (inherits(orig, "difftime")) units(t) <- units(orig)
    t
  }
  list(var = var, rows = rows, at = at)
}

vm_check_finite <- function(x, rows, what) {
  bad <- !is.finite(x)
  if (any(bad)) {
    vm_stop(what, " must be finite; row ", rows[which(bad)[1]], " is ", x[which(bad)[1]])
  }
}

# Columns the model names (its covariates or inputs) must be in the data.
vm_require_columns <- function(z, data, what) {
  missing <- setdiff(z, names(data))
  if (length(missing)) {
    vm_stop(what, " column ", vm_list(vm_quote(missing)), " of the model is not in the data; ",
            "the data have ", vm_list(vm_quote(names(data)), 12))
  }
}

vm_covariate_columns <- function(model, data) {
  z <- model$covariates
  if (length(z) == 0) return(NULL)
  vm_require_columns(z, data, "covariate")
  for (name in z) {
    if (!is.null(dim(data[[name]])) && NCOL(data[[name]]) != 1) {
      vm_stop("covariate column ", vm_quote(name), " holds a matrix of ", NCOL(data[[name]]),
              " columns; give each covariate as a column of its own")
    }
    if (!is.numeric(data[[name]]) && !all(is.na(data[[name]]))) {
      vm_stop("covariate column ", vm_quote(name), " must be numeric (found ",
              class(data[[name]])[1], ")")
    }
  }
  exo <- as.matrix(as.data.frame(lapply(data[z], as.numeric)))
  colnames(exo) <- z
  exo
}

# Which covariate each row uses (rows x covariates): all of them, or with effects per component
# those of the row's own component, so that a missing covariate drops only the rows that need
# it. Components are read as vm_match_component reads them; unknown ones use none here and are
# refused there.
vm_covariate_uses <- function(model, exo, component) {
  if (is.null(exo)) return(NULL)
  terms <- model$covariate_terms
  uses <- matrix(TRUE, nrow(exo), ncol(exo), dimnames = dimnames(exo))
  if (is.null(terms)) return(uses)
  own <- vm_row_components(model, component, nrow(exo))
  for (j in seq_len(ncol(exo))) {
    uses[, j] <- !is.na(own) & own %in% terms$component[terms$covariate == colnames(exo)[j]]
  }
  uses
}

# The observed variable each row names, read as vm_match_component reads it (NA or unknown names
# where it refuses them).
vm_row_components <- function(model, component, n) {
  comp <- vm_observed_names(model)
  if (is.null(component)) rep(comp[1], n) else
    if (is.numeric(component)) comp[component] else vm_as_text(component)
}

# A covariate without any value where rows need it is named, not reported as dropped rows.
vm_check_covariates_present <- function(exo, uses) {
  empty <- vapply(seq_len(ncol(exo)), function(j) {
    any(uses[, j]) && all(is.na(exo[uses[, j], j]))
  }, logical(1))
  if (any(empty)) {
    vm_stop("covariate column ", vm_list(vm_quote(colnames(exo)[empty])), " holds no values ",
            "(all NA", if (!all(uses[, empty])) " on the rows whose component uses it", ")")
  }
}

vm_match_series <- function(model, series, n, cols) {
  if (is.null(series)) {
    levels <- model$series %||% "1"
    if (length(levels) > 1) {
      vm_stop("the model has ", length(levels), " series, so the data need a ",
              vm_quote(cols$series), " column; name yours with columns = c(series = \"<column>\")")
    }
    return(list(levels = levels, index = rep(0L, n)))
  }
  text <- vm_as_text(series)
  levels <- model$series %||% vm_levels(series)
  k <- match(text, levels)
  if (anyNA(k)) {
    bad <- unique(text[is.na(k)])
    vm_stop("series ", vm_list(vm_quote(bad)), " in the data ",
            if (length(bad) > 1) "are" else "is", " not among the model's series (",
            vm_list(vm_quote(levels)), "); give series = NULL to ou_model() to take them from ",
            "the data")
  }
  list(levels = levels, index = k - 1L)
}

vm_match_component <- function(model, component, rows, cols) {
  comp <- vm_observed_names(model)
  d <- length(comp)
  what <- if (is.null(model$loadings)) "components" else "observed variables"
  if (is.null(component)) {
    if (d > 1) {
      vm_stop("the model has ", d, " ", what, " (", vm_list(comp), "), so the data need a ",
              vm_quote(cols$component), " column naming the observed ",
              if (is.null(model$loadings)) "component" else "variable", "; ",
              "name yours with columns = c(component = \"<column>\")")
    }
    return(rep(0L, length(rows)))
  }
  if (is.numeric(component)) {
    bad <- !(component %in% seq_len(d))
    if (any(bad)) {
      vm_stop("unknown component ", component[bad][1], " in row ", rows[which(bad)[1]],
              ": numeric components are indices from 1 to ", d, " (", vm_list(comp), ")")
    }
    return(as.integer(component) - 1L)
  }
  k <- match(vm_as_text(component), comp)
  if (anyNA(k)) {
    bad <- unique(vm_as_text(component)[is.na(k)])
    vm_stop("unknown component ", vm_list(vm_quote(bad)), " in the data (first in row ",
            rows[which(is.na(k))[1]], "); the model's ", what, " are ", vm_list(vm_quote(comp)))
  }
  k - 1L
}

vm_match_group <- function(model, group, cols, n) {
  st <- model$structure
  if (!st$has_groups) {
    if (!is.null(group) && cols$group %in% attr(cols, "given")) {
      vm_stop("the data have a group column (", vm_quote(cols$group), ") but the model has no ",
              "groups; give groups to ou_model() or drop the column from columns")
    }
    return(rep(0L, n))
  }
  if (is.null(group)) {
    vm_stop("the model has groups (", vm_list(vm_quote(st$group_names)), ") but the data have ",
            "no group column ", vm_quote(cols$group), "; name yours with ",
            "columns = c(group = \"<column>\")")
  }
  k <- match(vm_as_text(group), st$group_names)
  if (anyNA(k)) {
    bad <- unique(vm_as_text(group)[is.na(k)])
    vm_stop("group ", vm_list(vm_quote(bad)), " in the data ",
            if (length(bad) > 1) "are" else "is", " not among the model's groups (",
            vm_list(vm_quote(st$group_names)), ")")
  }
  k - 1L
}

# Geometric mean of the positive variance covariates of each index, so that var_mult is the
# extra variance at a typical covariate.
vm_center <- function(model, st, index, variance) {
  n_index <- length(st$index_names)
  if (!is.null(model$var_center)) {
    if (length(model$var_center) != n_index) {
      vm_stop("var_center has ", length(model$var_center), " values but the extra-variance ",
              "terms have ", n_index, " indices (", vm_list(st$index_names), ")")
    }
    return(model$var_center)
  }
  vapply(seq_len(n_index) - 1L, function(i) {
    w <- variance[index == i & variance > 0]
    if (length(w)) exp(mean(log(w))) else 1
  }, numeric(1))
}

# Which cells of the offsets (groups, by series with per-series offsets) hold observations.
vm_observed_cells <- function(st, series, group, per_series) {
  n_s <- if (per_series) length(st$series) else 1L
  cells <- matrix(FALSE, st$n_groups, n_s)
  cells[cbind(group + 1L, if (per_series) series + 1L else 1L)] <- TRUE
  cells
}

# Columns with a role's default name are taken by the role. A series column is what a panel is
# made of, so it goes unsaid; a group or variance column changes the model's noise and offsets,
# which is said once per session and role.
vm_announced <- new.env(parent = emptyenv())

vm_announce_columns <- function(data, cols, model, quiet) {
  roles <- c(group = "the observation group", variance = "the variance covariate")
  taken <- vapply(names(roles), function(r) {
    !is.na(cols[[r]]) && !(r %in% attr(cols, "given")) && cols[[r]] %in% names(data) &&
      !(r == "group" && identical(model$groups, character(0))) &&
      is.null(vm_announced[[r]])
  }, logical(1))
  if (any(taken) && !quiet) {
    r <- names(roles)[taken]
    for (x in r) vm_announced[[x]] <- TRUE
    message("velmora: taking column", if (length(r) > 1) "s", " ",
            paste0(vm_quote(unlist(cols[r])), " as ", roles[r], collapse = ", "),
            " by ", if (length(r) > 1) "their default names" else "its default name",
            "; map columns with columns = c(", r[1], " = \"<column>\") or switch one off with ",
            r[1], " = NA (said once per session)")
  }
}

# A fit needs at least two observations, and a component needs values that vary.
vm_check_identifiable <- function(value, variable, model) {
  if (is.null(variable)) {
    if (length(value) < 2) {
      vm_stop("the data hold a single observation; a fit needs at least two")
    }
    return(invisible())
  }
  for (k in unique(variable)) {
    y <- value[variable == k]
    if (length(y) > 1 && all(y == y[1])) {
      vm_stop("the values of component ", vm_quote(vm_observed_names(model)[k + 1L]),
              " are all equal (", format(y[1]), " in ", length(y), " observations); ",
              "their variance and mean reversion cannot be estimated")
    }
  }
  invisible()
}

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

# A time series as the long data frame: its times, and for several columns one component each
# (named by the columns, or taken in order).
vm_ts_frame <- function(x, model, columns) {
  if (length(columns)) {
    vm_stop("columns cannot map the columns of a ts object; give a data frame, e.g. ",
            "data.frame(time = as.numeric(time(x)), value = as.numeric(x))")
  }
  t <- as.numeric(stats::time(x))
  m <- as.matrix(x)
  comp <- model$components
  if (ncol(m) == 1) return(data.frame(time = t, value = as.numeric(m)))
  nm <- colnames(m)
  if (is.null(nm) || !all(nm %in% comp)) {
    if (ncol(m) != length(comp)) {
      vm_stop("the ts object has ", ncol(m), " columns but the model has ", length(comp),
              " components (", vm_list(comp), "); name the columns after the components")
    }
    nm <- comp
  }
  data.frame(time = rep(t, ncol(m)), component = rep(nm, each = nrow(m)),
             value = as.vector(m), stringsAsFactors = FALSE)
}

# The input columns of the model (rows x inputs), numeric; NULL without inputs.
vm_input_columns <- function(model, data) {
  z <- names(model$inputs)
  if (length(z) == 0) return(NULL)
  vm_require_columns(z, data, "input")
  for (name in z) {
    x <- data[[name]]
    if ((!is.null(dim(x)) && NCOL(x) != 1) || (!is.numeric(x) && !all(is.na(x)))) {
      vm_stop("input column ", vm_quote(name), " must be a numeric column (found ",
              class(x)[1], ")")
    }
    if (any(is.infinite(x))) {
      vm_stop("input column ", vm_quote(name), " must be finite or NA; row ",
              which(is.infinite(x))[1], " is ", x[is.infinite(x)][1])
    }
  }
  X <- as.matrix(as.data.frame(lapply(data[z], as.numeric)))
  colnames(X) <- z
  X
}

# The events of the inputs: each row that gives an input, at its time (an interval's start),
# in a series with observations. A held input given two values at one time of a series is
# refused.
vm_input_events <- function(model, inp, rows, series, start, series_names) {
  if (is.null(inp)) return(NULL)
  text <- if (is.null(series)) rep(series_names$levels[1], length(rows)) else
    vm_as_text(series[rows])
  s <- match(text, series_names$levels) - 1L
  keep <- !is.na(s)
  rows <- rows[keep]
  ev <- list(series = s[keep], time = start[rows], values = inp[rows, , drop = FALSE],
             rows = rows)
  held <- which(model$inputs == "hold")
  for (j in held) {
    v <- ev$values[, j]
    on <- !is.na(v)
    key <- paste(ev$series[on], ev$time[on])
    n_distinct <- tapply(v[on], key, function(x) length(unique(x)))
    if (any(n_distinct > 1)) {
      bad <- names(n_distinct)[n_distinct > 1][1]
      r <- ev$rows[on][key == bad]
      vm_stop("held input ", vm_quote(names(model$inputs)[j]), " has different values at one ",
              "time of one series (rows ", vm_list(r), ": ", vm_list(format(v[on][key == bad])),
              "); give one value per time")
    }
  }
  ev
}

# The unit of each input on the internal scale: the root mean square of its non-zero values.
vm_input_scale <- function(prep) {
  v <- prep$inputs$values
  if (is.null(v)) return(NULL)
  apply(v, 2, function(x) {
    x <- x[!is.na(x) & x != 0]
    if (length(x)) sqrt(mean(x^2)) else 1
  })
}
