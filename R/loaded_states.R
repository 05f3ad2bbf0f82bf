# The state behind rows of observed variables that load on it: one row per requested row and
# state component, the smoothed state at the row's instant given all fitted data of its series.
# A loaded variable is a combination of components, so its own index names no state component.
vm_predict_loaded_states <- function(object, obs, interval, level) {
  if (any(obs$start != obs$end)) {
    vm_stop("type = \"state\" with loadings gives the state at instants; row(s) ",
            vm_list(which(obs$start != obs$end)), " of newdata are interval averages (use ",
            "type = \"observation\", or ask for the state at times with predict(fit, times = ...))")
  }
  st <- object$model$structure
  comp <- object$model$components
  args <- vm_named_args(object$native_args)
  data_rows <- split(seq_along(args$series), factor(args$series, levels = seq_along(st$series) - 1L))
  theta <- vm_natural(st, object$par)$theta
  parts <- lapply(split(seq_len(nrow(obs)), match(obs$series, st$series)), function(rows) {
    s <- match(obs$series[rows[1]], st$series) - 1L
    sargs <- vm_share_args(args, s, data_rows[[s + 1L]])
    sargs$output_times <- sort(unique(obs$end[rows]))
    sargs$control <- c(0L, 0L, 0L, 0L)  # silent
    hist <- vm_call("quorlet__hist", vm_new_handle(sargs), unname(object$par))
    at <- match(obs$end[rows], hist[["hist.time"]][[1]])
    grid <- expand.grid(k = seq_along(comp), i = seq_along(rows))
    data.frame(row = rows[grid$i], series = obs$series[rows[grid$i]],
               variable = obs$component[rows[grid$i]], component = comp[grid$k],
               time = vm_from_model_time(obs$end[rows[grid$i]], object$time_info),
               mean = hist[["hist.mean"]][[1]][cbind(at[grid$i], grid$k)] + theta[grid$k],
               sd = hist[["hist.sd"]][[1]][cbind(at[grid$i], grid$k)],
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
# that component divided by its loading; one that loads on several has no panel (NA).
vm_plot_panels <- function(fit, obs) {
  if (is.null(fit$model$loadings)) return(list(panel = obs$component, scale = rep(1, nrow(obs))))
  L <- ou_matrices(fit)$loadings
  v <- match(obs$component, vm_observed_names(fit$model))
  single <- rowSums(L != 0) == 1
  on <- max.col(L != 0, ties.method = "first")
  list(panel = unname(ifelse(single[v], fit$model$components[on[v]], NA_character_)),
       scale = unname(ifelse(single[v], 1 / L[cbind(v, on[v])], NA_real_)))
}
