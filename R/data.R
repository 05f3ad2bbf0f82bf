# From a long data frame (one row per observation) to checked per-observation vectors. Every
# problem is reported in terms of the user's columns and rows, so that nothing malformed
# reaches the native layer.
# vm_prepare runs three steps: read (this file), check (data_check.R) and complete
# (data_complete.R); exact observations are in data_exact.R, inputs in data_inputs.R.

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
# The three steps run in this order so that a data frame with several faults is told the first
# one a reader meets: the columns, then their values against the model, then the exact rows.
vm_prepare <- function(model, data, columns = NULL, time_unit = "days", time_info = NULL,
                       require_value = TRUE, quiet = FALSE, fitting = FALSE,
                       unit_given = FALSE) {
  read <- vm_prepare_read(model, data, columns, time_unit, time_info, require_value, quiet,
                          fitting, unit_given)
  vm_prepare_complete(vm_prepare_check(read, quiet, fitting), quiet, fitting)
}

vm_col_name <- function(cols, role) vm_quote(cols[[role]])

#' The data read for a model: its columns by role, times and kinds of rows.
#'
#' An object of class `vm_read`, a list:
#' * `model`: the model, with the covariate design learnt on the data (formulas);
#' * `data`, `cols` (the roles' columns, `vm_columns()`), `n` (the data's rows), `time_info`;
#' * `rows`: the complete rows kept (row numbers of `data`), `dropped` how many rows with missing
#'   values were dropped (an event row, inputs without a value, is not dropped);
#' * on the kept rows: `value` (0 without a value column), `start`, `end` (model time; equal
#'   for an instant), and the role columns `series`, `component`, `group`, `variance` as the
#'   data give them (NULL when absent);
#' * `exo` (rows x covariates) and `uses` (which covariate each row needs), NULL without
#'   covariates;
#' * `inp` (all rows x inputs), `events` (`rows`: the rows that give an input, `only`: those
#'   that give nothing else), and `all_start`, `all_series` on all rows, for the input events.
#' Errors: the data's shape (columns absent or of the wrong kind, no times, no complete row).
#' @noRd
vm_prepare_read <- function(model, data, columns = NULL, time_unit = "days", time_info = NULL,
                            require_value = TRUE, quiet = FALSE, fitting = FALSE,
                            unit_given = FALSE) {
  if (stats::is.ts(data)) data <- vm_ts_frame(data, model, columns)
  if (!is.data.frame(data)) {
    vm_stop("data must be a data frame with one row per observation (found ", class(data)[1], ")")
  }
  if (nrow(data) == 0) vm_stop("the data have no rows (an empty data frame)")
  cols <- vm_columns(columns)
  n <- nrow(data)
  col_name <- function(role) vm_col_name(cols, role)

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
  structure(list(
    model = model, data = data, cols = cols, n = n, time_info = time_info, rows = rows,
    dropped = sum(dropped), value = value[rows], start = start[rows], end = end[rows],
    series = keep(series), component = keep(component), group = keep(group),
    variance = keep(variance),
    exo = if (!is.null(exo)) exo[rows, , drop = FALSE],
    uses = if (!is.null(exo)) uses[rows, , drop = FALSE],
    inp = inp, events = events, all_start = start, all_series = series
  ), class = "vm_read")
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
