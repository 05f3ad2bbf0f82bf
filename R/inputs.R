# The events as rows of a data frame beside simulated observations (value NA), so that the
# simulated data refit with the same inputs.
vm_input_event_rows <- function(prep, out) {
  ev <- prep$inputs
  if (is.null(ev) || !length(ev$time)) return(out)
  st <- prep$model$structure
  rows <- out[rep(1L, length(ev$time)), , drop = FALSE]
  rows$series <- st$series[ev$series + 1L]
  t <- vm_from_model_time(ev$time, prep$time_info)
  if ("time" %in% names(rows)) rows$time <- t else rows$start <- rows$end <- t
  rows$value <- NA_real_
  for (z in names(st$inputs)) out[[z]] <- NA_real_
  for (j in seq_along(st$inputs)) rows[[names(st$inputs)[j]]] <- ev$values[, j]
  rbind(out, rows)
}
