# The production builder of the native model: the ten specification matrices and the 27
# arguments of quorlet__new, from a model structure and prepared data.

vm_specs <- function(st) {
  spec <- function(member) vm_spec(st, member)
  list(
    start = if (st$has_start) spec("start") else NULL,
    theta = spec("theta"),
    offset = spec("offset"),
    drift = spec("drift"),
    lhs = spec("lhs"),
    diffusion = spec("sigma"),
    var_add = spec("var_add"),
    var_mult = spec("var_mult"),
    var_pow = spec("var_pow"),
    beta = if (st$has_exo) spec("beta") else NULL,
    loadings = if (isTRUE(st$has_loadings)) spec("loadings") else NULL
  )
}

# Sizes and switches: number of series, (unused), number of groups, indexing by group.
vm_settings <- function(st, n_series) {
  c(n_series, 0, st$n_groups, if (st$error_by == "group") 1 else 0)
}

vm_screen_width <- function() {
  w <- getOption("width", 80L)
  if (!vm_is_count(w, 1)) 80L else as.integer(w)
}

vm_native_args <- function(prep, output_times = numeric(0), level = -1L, deriv_step = 0,
                           grain_size = 1L) {
  st <- prep$model$structure
  sp <- vm_specs(st)
  n_par <- st$n_par
  list(
    rep(0, n_par),
    c(0L, 0L, 0L, as.integer(level) + 1L),
    as.numeric(deriv_step),
    sp$start, sp$theta, sp$offset, sp$drift, sp$lhs, sp$diffusion,
    sp$var_add, sp$var_mult, sp$var_pow, sp$beta,
    # the loadings specification, or (without loadings) a vector the core does not read
    if (is.null(sp$loadings)) as.numeric(prep$value) else sp$loadings,
    as.integer(prep$series),
    as.integer(prep$variable),
    as.integer(prep$group),
    as.numeric(prep$start),
    as.numeric(prep$end),
    if (st$has_exo) unname(prep$exo) else NULL,
    as.numeric(prep$value),
    as.numeric(prep$variance),
    as.numeric(prep$var_center),
    as.numeric(output_times),
    as.numeric(vm_settings(st, length(st$series))),
    vm_screen_width(),
    as.integer(grain_size)
  )
}

vm_new_handle <- function(args) {
  do.call(.Call, c(list("quorlet__new"), args, list(PACKAGE = "velmora")))
}

# A fit keeps the arguments, not only the handle: handles do not survive saving, and smoothing
# at other times needs a model with other output times.
vm_handle <- function(fit, output_times = NULL) {
  if (is.null(output_times)) {
    h <- fit$handle
    ok <- !is.null(h) && !identical(tryCatch(vm_call("quorlet__fun", h, fit$par),
                                             error = function(e) NULL), NULL)
    if (ok) return(h)
    output_times <- numeric(0)
  }
  args <- fit$native_args
  args[[24]] <- as.numeric(output_times)
  args[[2]] <- c(0L, 0L, 0L, 0L)  # silent
  vm_new_handle(args)
}
