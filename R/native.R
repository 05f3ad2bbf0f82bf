# The production builder of the native model: the ten specification matrices and the model
# specification that velmora__model reads by name, from a model structure and prepared data.

vm_specs <- function(st) {
  spec <- function(member) vm_spec(st, member)
  list(
    start = if (st$has_start) spec("start") else
      if (!is.null(st$start_kind)) vm_start_kind_spec(spec("theta"), st$start_kind),
    theta = spec("theta"),
    offset = spec("offset"),
    drift = spec("drift"),
    lhs = spec("lhs"),
    diffusion = spec("sigma"),
    var_add = spec("var_add"),
    var_mult = spec("var_mult"),
    var_pow = spec("var_pow"),
    beta = if (st$has_exo) spec("beta") else NULL,
    loadings = if (isTRUE(st$has_loadings)) spec("loading") else NULL,
    levels = if (isTRUE(st$has_levels)) spec("psi") else NULL,
    inputs = if (isTRUE(st$has_inputs)) spec("input") else NULL
  )
}

# Sizes and switches as the simulation takes them: number of series, (unused), number of
# groups, indexing by group.
vm_settings <- function(st, n_series) {
  c(n_series, 0, st$n_groups, if (st$error_by == "group") 1 else 0)
}

vm_screen_width <- function() {
  w <- getOption("width", 80L)
  if (!vm_is_count(w, 1)) 80L else as.integer(w)
}

# The inputs as the core takes them: their effects' specification, which are impulses, and the
# events (values inputs x events); NULL without inputs.
vm_input_list <- function(sp, inputs, kinds) {
  if (is.null(sp$inputs)) return(NULL)
  list(spec = sp$inputs, impulse = as.integer(kinds == "impulse"),
       series = as.integer(inputs$series), time = as.numeric(inputs$time),
       values = t(unname(inputs$values)) + 0)
}

# The model specification of the native model: one list that velmora__model reads by name
# (src/interface/velmora_model.cpp holds the table of its elements). Optional elements (the
# start, covariates, loadings, random levels and their design, inputs) are NULL when absent.
vm_native_args <- function(prep, output_times = numeric(0), level = -1L, deriv_step = 0,
                           grain_size = 1L) {
  st <- prep$model$structure
  sp <- vm_specs(st)
  # On an internal scale the diffuse observations, which carry no density, give the log of
  # their values' unit back (see vm_scaling), so that the Jacobian runs over all observations.
  if (!is.null(st$start_kind) && !is.null(prep$value_log_scale)) {
    attr(sp$start, "value_log_scale") <- as.numeric(prep$value_log_scale)
  }
  list(
    level = as.integer(level), deriv_step = as.numeric(deriv_step),
    grain_size = as.integer(grain_size), screen_width = vm_screen_width(),
    n_series = length(st$series), n_groups = st$n_groups, group_index = st$error_by == "group",
    start_spec = sp$start, theta_spec = sp$theta, offset_spec = sp$offset,
    drift_spec = sp$drift, lhs_spec = sp$lhs, diffusion_spec = sp$diffusion,
    var_add_spec = sp$var_add, var_mult_spec = sp$var_mult, var_pow_spec = sp$var_pow,
    beta_spec = sp$beta, loadings = sp$loadings, levels = sp$levels,
    design = if (!is.null(prep$random_design)) unname(prep$random_design),
    inputs = vm_input_list(sp, prep$inputs, st$inputs),
    series = as.integer(prep$series), variable = as.integer(prep$variable),
    group = as.integer(prep$group), start_time = as.numeric(prep$start),
    end_time = as.numeric(prep$end), exo = if (st$has_exo) unname(prep$exo),
    value = as.numeric(prep$value), variance = as.numeric(prep$variance),
    var_center = as.numeric(prep$var_center), output_times = as.numeric(output_times)
  )
}

vm_new_handle <- function(spec) vm_call("velmora__model", spec)

# --- the handles of a fit ------------------------------------------------------------------------

# What a fit keeps of its prepared model besides its model and observations, which hold the rest
# (vm_prep_from_fit), so that the data are kept once: the input events, the random design, and
# the console level and grain of its handles.
vm_fit_prepared <- function(prep, level = -1L, grain_size = 1L) {
  ev <- prep$inputs
  list(inputs = if (!is.null(ev)) list(series = ev$series, time = ev$time,
                                       values = unname(ev$values) + 0),
       random_design = prep$random_design, level = as.integer(level),
       grain_size = as.integer(grain_size))
}

# The fit's prepared parts; a fit saved by an older release kept them in its native arguments.
vm_prepared_of <- function(fit) {
  if (is.null(fit$native_args)) return(fit$prepared)
  spec <- vm_spec_from_args(fit$native_args)
  ev <- spec$inputs
  list(inputs = if (!is.null(ev)) list(series = ev$series, time = ev$time, values = t(ev$values)),
       random_design = spec$design, level = spec$level, grain_size = spec$grain_size)
}

# The fit's model specification on the scale of the data.
vm_fit_spec <- function(fit) {
  if (!is.null(fit$native_args)) return(vm_spec_from_args(fit$native_args))
  p <- fit$prepared
  vm_native_args(vm_prep_from_fit(fit), level = p$level, grain_size = p$grain_size)
}

# A handle of the fit's model with what a method needs changed: output times; the console level
# (silent; NULL keeps the fit's); the series `series` (0-based) alone, renumbered from 0, with
# their data rows `rows` when known (vm_share_args); more input events `events` (series, time,
# events x inputs). `spec`: the fit's specification, when the caller holds it already.
vm_handle_for <- function(fit, output_times = numeric(0), level = -1L, series = NULL,
                          rows = NULL, events = NULL, spec = vm_fit_spec(fit)) {
  if (!is.null(series)) spec <- vm_share_args(spec, series, rows)
  if (!is.null(events)) {
    ev <- spec$inputs
    ev$series <- c(ev$series, as.integer(events$series))
    ev$time <- c(ev$time, as.numeric(events$time))
    ev$values <- cbind(ev$values, t(unname(events$values)) + 0)
    spec$inputs <- ev
  }
  spec$output_times <- as.numeric(output_times)
  if (!is.null(level)) spec$level <- as.integer(level)
  vm_new_handle(spec)
}

# The 27 positional arguments of quorlet__new by name, as fits of older releases kept them.
vm_legacy_names <- c(
  "par", "control", "deriv_step",
  "start_spec", "theta_spec", "offset_spec", "drift_spec", "lhs_spec", "diffusion_spec",
  "var_add_spec", "var_mult_spec", "var_pow_spec", "beta_spec",
  "loadings", "series", "variable", "group", "start_time", "end_time", "exo", "value",
  "variance", "var_center", "output_times", "sizes", "screen_width", "grain_size"
)

# The specification in a fit's kept native arguments, read as quorlet__new reads them: by name,
# or (a list under other names or none) by position; argument 14 a matrix of loadings, a list of
# the extensions or a vector the core does not read; the level the fourth control less one.
vm_spec_from_args <- function(args) {
  if (length(args) == length(vm_legacy_names) && !setequal(names(args), vm_legacy_names)) {
    names(args) <- vm_legacy_names
  }
  ext <- args$loadings
  ext <- if (is.matrix(ext)) list(loadings = ext) else if (is.list(ext)) ext else list()
  control <- args$control
  out <- list(
    level = if (length(control) > 3) as.integer(control[4]) - 1L else 0L,
    n_series = args$sizes[1], n_groups = args$sizes[3], group_index = args$sizes[4] > 0,
    loadings = ext$loadings, levels = ext$levels, design = ext$design, inputs = ext$inputs
  )
  keep <- setdiff(vm_legacy_names, c("par", "control", "loadings", "sizes"))
  c(out, args[keep])
}

# A fit keeps its prepared model, not only the handle: handles do not survive saving, and
# smoothing at other times needs a model with other output times.
vm_handle <- function(fit, output_times = NULL) {
  # a fit by groups answers through its levels' models (R/by.R)
  if (!is.null(fit$by)) {
    if (!is.null(output_times)) vm_by_refuse("smoothing at given times in one pass")
    return(vm_by_handle(fit))
  }
  if (is.null(output_times)) {
    h <- fit$handle
    cache <- if (is.environment(h)) h
    if (!is.null(cache)) h <- cache$ptr
    ok <- !is.null(h) && !identical(tryCatch(vm_call("quorlet__fun", h, fit$par),
                                             error = function(e) NULL), NULL)
    if (ok) return(h)
    # restored from a saved fit: silent; built for the first time: at the fit's level
    if (!is.null(cache)) return(cache$ptr <- vm_handle_for(fit, level = if (!is.null(h)) -1L))
    output_times <- numeric(0)
  }
  vm_handle_for(fit, output_times)
}

# The place of a fit's handle on the scale of the data, filled on first use and shared by the
# copies of the fit (their prepared models are the same; a copy with another drops it).
vm_handle_cache <- function() new.env(parent = emptyenv())
