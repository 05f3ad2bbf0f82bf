# The last step of vm_prepare: what the checked rows give the model (exact observations merged
# or taken as a known start, the offsets' cells, the variance centres, the inputs' units) and
# the prepared data the fit, the predictions and the simulation read.

#' The prepared data: a plain list (what vm_prepare returns), read by name by its callers.
#'
#' `model` (complete, with its structure), `obs` (a data frame of the kept rows in the data's
#' terms), the per-row vectors `series`, `variable`, `group` (0-based), `start`, `end`,
#' `value`, `variance`, `exo` (the native covariate design), `random_design`, `density` (FALSE
#' for the exact rows a known start absorbs), and `var_center`, `time_info`, `dropped`,
#' `inputs`, `n_events`, `input_scale`, `merged`, `n_rows`, `known_start`, `covariate_data`.
#' Errors (a fit only): exact observations that contradict each other, the start or the
#' loadings, and a component whose values are all equal.
#' @noRd
vm_prepare_complete <- function(checked, quiet = FALSE, fitting = FALSE) {
  stopifnot(inherits(checked, "vm_checked"))
  read <- checked$read
  model <- checked$model
  rows <- checked$rows
  value <- checked$value
  start <- checked$start
  end <- checked$end
  variance <- checked$variance
  exo <- checked$exo
  random_design <- checked$random_design
  series_names <- checked$series
  variable <- checked$variable
  group_idx <- checked$group
  input_events <- checked$inputs
  st <- model$structure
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
    attr(obs, "covariate_data") <- as.data.frame(read$data)[rows, vm_covariate_vars(model),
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
    time_info = read$time_info,
    dropped = read$dropped,
    inputs = input_events,
    n_events = if (is.null(input_events)) 0L else length(input_events$time),
    input_scale = vm_input_scale(list(inputs = input_events)),
    merged = merged,
    n_rows = read$n,
    density = density,
    known_start = if (fitting) known$values,
    covariate_data = attr(obs, "covariate_data")
  )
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
