# The mean that inputs add to the process, for simulation: inputs act on the mean alone, so a
# path with inputs is a path without them plus this deterministic response (zero before the
# first event). Over a step of length h with held effect b = B u,
#   m(t + h) = E m + F b,  I(t + h) = I + F m + K b  (I the running integral of m),
# with exp([[-A, I, 0], [0, 0, I], [0, 0, 0]] h) = [[E, F, K], [0, I, h I], [0, 0, I]]; an
# impulse v adds B v to m at its time, before anything observed at that time.

# Per series (0-based, in `series`), at each query time: m (times x n) and I (times x n).
vm_input_response_at <- function(A, B, impulse, ev, series, times) {
  n <- nrow(A)
  out_m <- matrix(0, length(times), n)
  out_i <- matrix(0, length(times), n)
  for (s in unique(series)) {
    q <- which(series == s)
    e <- which(ev$series == s)
    if (!length(e)) next
    e <- e[order(ev$time[e])]
    grid <- sort(unique(c(ev$time[e], times[q])))
    u <- numeric(ncol(B))
    m <- I <- numeric(n)
    at_m <- at_i <- matrix(0, length(grid), n)
    for (g in seq_along(grid)) {
      if (g > 1 && any(u != 0 | m != 0)) {
        h <- grid[g] - grid[g - 1]
        M <- matrix(0, 3 * n, 3 * n)
        M[1:n, 1:n] <- -A
        M[1:n, n + 1:n] <- diag(n)
        M[n + 1:n, 2 * n + 1:n] <- diag(n)
        X <- vm_expm(M * h)
        b <- drop(B %*% u)
        F <- X[1:n, n + 1:n, drop = FALSE]
        I <- I + drop(F %*% m) + drop(X[1:n, 2 * n + 1:n, drop = FALSE] %*% b)
        m <- drop(X[1:n, 1:n, drop = FALSE] %*% m) + drop(F %*% b)
      }
      for (k in e[ev$time[e] == grid[g]]) {
        v <- ev$values[k, ]
        on <- !is.na(v)
        m <- m + drop(B[, impulse & on, drop = FALSE] %*% v[impulse & on])
        u[!impulse & on] <- v[!impulse & on]
      }
      at_m[g, ] <- m
      at_i[g, ] <- I
    }
    idx <- match(times[q], grid)
    out_m[q, ] <- at_m[idx, , drop = FALSE]
    out_i[q, ] <- at_i[idx, , drop = FALSE]
  }
  list(m = out_m, I = out_i)
}

# What the inputs add to each observation of prep (instants and interval averages, through the
# loadings) and to the states at the grids.
vm_input_shift <- function(prep, nat, grids) {
  st <- prep$model$structure
  ev <- prep$inputs
  impulse <- st$inputs == "impulse"
  L <- nat$loadings %||% diag(st$d)
  sel <- L[prep$variable + 1L, , drop = FALSE]
  a <- vm_input_response_at(nat$drift, nat$input, impulse, ev, c(prep$series, prep$series),
                            c(prep$start, prep$end))
  nobs <- length(prep$start)
  at_end <- seq_len(nobs) + nobs
  inst <- prep$start >= prep$end
  span <- ifelse(inst, 1, prep$end - prep$start)
  avg <- (a$I[at_end, , drop = FALSE] - a$I[seq_len(nobs), , drop = FALSE]) / span
  obs <- rowSums(sel * ifelse(inst, 1, 0) * a$m[at_end, , drop = FALSE]) +
    rowSums(sel * ifelse(inst, 0, 1) * avg)
  gs <- rep(seq_along(grids) - 1L, lengths(grids))
  states <- vm_input_response_at(nat$drift, nat$input, impulse, ev, gs, unlist(grids))$m
  list(obs = obs, states = states)
}

vm_expm <- function(M) {
  nrm <- max(rowSums(abs(M)))
  sq <- if (nrm > 0.5) ceiling(log2(nrm / 0.5)) else 0
  X <- M / 2^sq
  E <- term <- diag(nrow(M))
  for (k in 1:30) {
    term <- term %*% X / k
    E <- E + term
    if (max(abs(term)) <= 1e-17 * max(abs(E))) break
  }
  for (i in seq_len(sq)) E <- E %*% E
  E
}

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
