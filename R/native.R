# The production builder of the native model: the ten specification matrices and the 27
# arguments of quorlet__new, from a model structure and prepared data.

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

# Argument 14: the loadings, or a list of the loadings, the random levels, the random design
# (with random coefficients beyond levels) and the inputs (their effects' specification and the
# events of the prepared data).
vm_extension_specs <- function(sp, inputs = NULL, kinds = NULL, design = NULL) {
  if (!is.null(sp$inputs) || !is.null(design)) {
    out <- list(loadings = sp$loadings, levels = sp$levels)
    if (!is.null(design)) out$design <- unname(design)
    if (!is.null(sp$inputs)) out$inputs <- vm_input_list(sp, inputs, kinds)
    return(out)
  }
  if (!is.null(sp$levels)) return(list(loadings = sp$loadings, levels = sp$levels))
  if (is.null(sp$loadings)) numeric(0) else sp$loadings
}

# The inputs as the core takes them: their effects' specification, which are impulses, and the
# events (values inputs x events); NULL without inputs.
vm_input_list <- function(sp, inputs, kinds) {
  if (is.null(sp$inputs)) return(NULL)
  list(spec = sp$inputs, impulse = as.integer(kinds == "impulse"),
       series = as.integer(inputs$series), time = as.numeric(inputs$time),
       values = t(unname(inputs$values)) + 0)
}

# Sizes and switches: number of series, (unused), number of groups, indexing by group.
vm_settings <- function(st, n_series) {
  c(n_series, 0, st$n_groups, if (st$error_by == "group") 1 else 0)
}

vm_screen_width <- function() {
  w <- getOption("width", 80L)
  if (!vm_is_count(w, 1)) 80L else as.integer(w)
}

# The arguments of quorlet__new in its order, by name: the one place that knows the positions.
vm_native_names <- c(
  "par", "control", "deriv_step",
  "start_spec", "theta_spec", "offset_spec", "drift_spec", "lhs_spec", "diffusion_spec",
  "var_add_spec", "var_mult_spec", "var_pow_spec", "beta_spec",
  "loadings", "series", "variable", "group", "start_time", "end_time", "exo", "value",
  "variance", "var_center", "output_times", "sizes", "screen_width", "grain_size"
)

vm_native_args <- function(prep, output_times = numeric(0), level = -1L, deriv_step = 0,
                           grain_size = 1L) {
  st <- prep$model$structure
  sp <- vm_specs(st)
  n_par <- st$n_par
  # On an internal scale the diffuse observations, which carry no density, give the log of
  # their values' unit back (see vm_scaling), so that the Jacobian runs over all observations.
  if (!is.null(st$start_kind) && !is.null(prep$value_log_scale)) {
    attr(sp$start, "value_log_scale") <- as.numeric(prep$value_log_scale)
  }
  args <- list(
    par = rep(0, n_par),
    control = c(0L, 0L, 0L, as.integer(level) + 1L),
    deriv_step = as.numeric(deriv_step),
    start_spec = sp$start, theta_spec = sp$theta, offset_spec = sp$offset,
    drift_spec = sp$drift, lhs_spec = sp$lhs, diffusion_spec = sp$diffusion,
    var_add_spec = sp$var_add, var_mult_spec = sp$var_mult, var_pow_spec = sp$var_pow,
    beta_spec = sp$beta,
    # the loadings specification, or (without loadings) a vector the core does not read; with
    # random levels a list of both specifications (with random coefficients, and their design)
    loadings = vm_extension_specs(sp, prep$inputs, st$inputs, prep$random_design),
    series = as.integer(prep$series),
    variable = as.integer(prep$variable),
    group = as.integer(prep$group),
    start_time = as.numeric(prep$start),
    end_time = as.numeric(prep$end),
    exo = if (st$has_exo) unname(prep$exo) else NULL,
    value = as.numeric(prep$value),
    variance = as.numeric(prep$variance),
    var_center = as.numeric(prep$var_center),
    output_times = as.numeric(output_times),
    sizes = as.numeric(vm_settings(st, length(st$series))),
    screen_width = vm_screen_width(),
    grain_size = as.integer(grain_size)
  )
  stopifnot(identical(names(args), vm_native_names))
  args
}

# A list of the 27 arguments under other names or none (fits saved before the arguments had
# names, lists built by hand) holds them by position, in the native order.
vm_named_args <- function(args) {
  if (length(args) == length(vm_native_names) && !setequal(names(args), vm_native_names)) {
    names(args) <- vm_native_names
  }
  args
}

# The names go just before the call; a named list goes in the native order whatever its own.
vm_new_handle <- function(args) {
  args <- vm_named_args(args)
  if (setequal(names(args), vm_native_names)) args <- args[vm_native_names]
  do.call(.Call, c(list(quorlet__new), unname(args)))
}

# A fit keeps the arguments, not only the handle: handles do not survive saving, and smoothing
# at other times needs a model with other output times.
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
    if (!is.null(cache)) {
      args <- vm_named_args(fit$native_args)
      if (!is.null(h)) args$control <- c(0L, 0L, 0L, 0L)  # restored from a saved fit: silent
      return(cache$ptr <- vm_new_handle(args))
    }
    output_times <- numeric(0)
  }
  args <- vm_named_args(fit$native_args)
  args$output_times <- as.numeric(output_times)
  args$control <- c(0L, 0L, 0L, 0L)  # silent
  vm_new_handle(args)
}

# The place of a fit's handle on the scale of the data, filled on first use and shared by the
# copies of the fit (their native arguments are the same; a copy with others drops it).
vm_handle_cache <- function() new.env(parent = emptyenv())
