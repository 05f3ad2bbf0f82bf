# The second step of vm_prepare: the values of the rows read, and their names against the model.

#' The data checked against the model.
#'
#' An object of class `vm_checked`, a list:
#' * `model`: the model with the random design's basis and terms, and its series, groups and
#'   structure completed from the data (`vm_complete()`);
#' * `read`: the `vm_read` object it checked (its data, columns, time unit and counts);
#' * on the kept rows: `rows`, `value`, `start`, `end`, `variance` (numeric, 0 without a
#'   variance column), `exo`, `random_design` (rows x random terms, NULL for levels), and the
#'   0-based indices `series` (a list: `levels`, `index`), `variable` (the observed variable)
#'   and `group`;
#' * `inputs`: the input events (`vm_input_events()`), NULL without inputs.
#' Errors, in this order: values and times not finite, the random design, an interval that
#' starts after its end, the variance and covariate values, a fit's identifiability, then
#' series, held inputs, the structure, components and groups the model does not know.
#' @noRd
vm_prepare_check <- function(read, quiet = FALSE, fitting = FALSE) {
  stopifnot(inherits(read, "vm_read"))
  model <- read$model
  cols <- read$cols
  rows <- read$rows
  col_name <- function(role) vm_col_name(cols, role)

  vm_check_finite(read$value, rows, col_name("value"))
  start <- read$start
  end <- read$end
  vm_check_finite(start, rows, "time")
  vm_check_finite(end, rows, "time")
  # the random design reads the times, so it is built once they are finite
  random <- vm_random_design(model, read$data, rows, cols$time, start, end, fresh = fitting)
  model <- vm_random_complete(model, random)
  after <- start > end
  if (any(after)) {
    k <- which(after)[1]
    vm_stop(sum(after), " observation(s) start after their end, first in row ", rows[k],
            " (start ", format(start[k]), " > end ", format(end[k]), " in model time); ",
            "swap ", col_name("start"), " and ", col_name("end"), " or fix the times")
  }
  variance <- read$variance
  if (!is.null(variance)) {
    vm_check_finite(variance, rows, col_name("variance"))
    if (any(variance < 0)) {
      vm_stop("column ", col_name("variance"), " (variance covariate) must not be negative; ",
              "row ", rows[which(variance < 0)[1]], " is ", variance[which(variance < 0)[1]])
    }
  } else {
    variance <- rep(0, length(rows))
  }
  exo <- read$exo
  uses <- read$uses
  if (!is.null(exo)) for (j in seq_len(ncol(exo))) {
    vm_check_finite(exo[uses[, j], j], rows[uses[, j]], vm_quote(colnames(exo)[j]))
  }

  if (fitting) {
    vm_announce_columns(read$data, cols, model, quiet)
    vm_check_identifiable(read$value, NULL, model)
  }
  series_names <- vm_match_series(model, read$series, length(rows), cols)
  input_events <- vm_input_events(model, read$inp, read$events$rows, read$all_series,
                                  read$all_start, series_names)
  component <- read$component
  group <- read$group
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
  variable <- vm_match_component(model, component, rows, cols)
  group_idx <- vm_match_group(model, group, cols, length(rows))
  structure(list(
    model = model, read = read, rows = rows, value = read$value, start = start, end = end,
    variance = variance, exo = exo, random_design = random$X, series = series_names,
    variable = variable, group = group_idx, inputs = input_events
  ), class = "vm_checked")
}

vm_check_finite <- function(x, rows, what) {
  bad <- !is.finite(x)
  if (any(bad)) {
    vm_stop(what, " must be finite; row ", rows[which(bad)[1]], " is ", x[which(bad)[1]])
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
