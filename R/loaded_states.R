# The state behind rows of observed variables that load on it: one row per requested row and
# state component, the smoothed state at the row's instant given all fitted data of its series.
# A loaded variable is a combination of components, so its own index names no state component.
vm_predict_loaded_states <- function(object, obs, interval, level) {
  if (!is.null(object$by)) {
    return(vm_by_obs(object, obs, function(f, o) vm_predict_loaded_states(f, o, interval, level)))
  }
  vm_require_instants(obs, "loadings",
                      "or ask for the state at times with predict(fit, times = ...)")
  st <- object$model$structure
  comp <- object$model$components
  theta <- vm_natural(st, object$par)$theta
  parts <- lapply(vm_hist_at_rows(object, obs), function(h) {
    rows <- h$rows
    grid <- expand.grid(k = seq_along(comp), i = seq_along(rows))
    data.frame(row = rows[grid$i], series = obs$series[rows[grid$i]],
               variable = obs$component[rows[grid$i]], component = comp[grid$k],
               time = vm_from_model_time(obs$end[rows[grid$i]], object$time_info),
               mean = h$mean[cbind(h$at[grid$i], grid$k)] + theta[grid$k],
               sd = h$sd[cbind(h$at[grid$i], grid$k)],
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  out <- out[order(out$row, match(out$component, comp)), setdiff(names(out), "row")]
  if (interval != "none") {
    q <- stats::qnorm((1 + level) / 2)
    out$lower <- out$mean - q * out$sd
    out$upper <- out$mean + q * out$sd
  }
  rownames(out) <- NULL
  out
}

# The panel (state component) on which plot.ou_fit draws each observation, and the factor that
# takes its value to that component's scale: a variable that loads on one component alone is
# that component divided by its loading; one that loads on several has no panel (NA), and so
# has one whose loading is near 0 (a tenth of the largest on its component or less), which the
# division would blow up.
vm_plot_panels <- function(fit, obs) {
  if (is.null(fit$model$loadings)) return(list(panel = obs$component, scale = rep(1, nrow(obs))))
  if (!is.null(fit$by)) return(vm_by_obs(fit, obs, vm_plot_panels))
  L <- ou_matrices(fit)$loadings
  v <- match(obs$component, vm_observed_names(fit$model))
  on <- max.col(L != 0, ties.method = "first")
  largest <- apply(abs(L), 2, max)
  single <- rowSums(L != 0) == 1 & abs(L[cbind(seq_len(nrow(L)), on)]) > 0.1 * largest[on]
  list(panel = unname(ifelse(single[v], fit$model$components[on[v]], NA_character_)),
       scale = unname(ifelse(single[v], 1 / L[cbind(v, on[v])], NA_real_)))
}

# type = "state" of rows of newdata where the state is read at instants only.
vm_require_instants <- function(obs, with, instead) {
  if (any(obs$start != obs$end)) {
    vm_stop("type = \"state\" with ", with, " gives the state at instants; row(s) ",
            vm_list(which(obs$start != obs$end)), " of newdata are interval averages (use ",
            "type = \"observation\", ", instead, ")")
  }
}
