# vm_legacy_args(spec)  the 27 positional arguments of quorlet__new for a model specification
#   (vm_native_args), in the layout fits of older releases kept them: argument 14 the loadings
#   or a list of the extensions, the console level in control[4] + 1, the sizes in one vector.
# vm_legacy_handle(spec)  the model of that specification through quorlet__new.

vm_legacy_args <- function(spec) {
  ext <- if (!is.null(spec$inputs) || !is.null(spec$design)) {
    out <- list(loadings = spec$loadings, levels = spec$levels)
    if (!is.null(spec$design)) out$design <- spec$design
    if (!is.null(spec$inputs)) out$inputs <- spec$inputs
    out
  } else if (!is.null(spec$levels)) {
    list(loadings = spec$loadings, levels = spec$levels)
  } else if (is.null(spec$loadings)) numeric(0) else spec$loadings
  list(
    par = rep(0, ncol(spec$theta_spec) - 1), control = c(0L, 0L, 0L, spec$level + 1L),
    deriv_step = spec$deriv_step,
    start_spec = spec$start_spec, theta_spec = spec$theta_spec, offset_spec = spec$offset_spec,
    drift_spec = spec$drift_spec, lhs_spec = spec$lhs_spec,
    diffusion_spec = spec$diffusion_spec, var_add_spec = spec$var_add_spec,
    var_mult_spec = spec$var_mult_spec, var_pow_spec = spec$var_pow_spec,
    beta_spec = spec$beta_spec, loadings = ext, series = spec$series,
    variable = spec$variable, group = spec$group, start_time = spec$start_time,
    end_time = spec$end_time, exo = spec$exo, value = spec$value, variance = spec$variance,
    var_center = spec$var_center, output_times = spec$output_times,
    sizes = c(spec$n_series, 0, spec$n_groups, as.numeric(spec$group_index)),
    screen_width = spec$screen_width, grain_size = spec$grain_size
  )
}

vm_legacy_handle <- function(spec) {
  do.call(.Call, c(list("quorlet__new"), unname(vm_legacy_args(spec)), list(PACKAGE = "velmora")))
}
