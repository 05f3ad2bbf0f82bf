# Parallel back ends of ou_fit: threads in this process, and a cluster of R's parallel package.
#
# The unit of work is a share of the series. Every worker of the cluster builds a model handle for
# its share once, from the share's own model specification, with the function that evaluates it;
# each evaluation then ships only the parameter vector and the name of the entry point, and the replies (objectives, gradients,
# Hessians) are added in the order of the workers, so a fit does not depend on reply timing.
# Handles are external pointers and never leave the process that made them: the main process
# holds a "vm_cluster_handle", a key under which each worker keeps its handle.

# --- threads -----------------------------------------------------------------------------------

vm_check_threads <- function(threads) {
  if (is.null(threads)) return(NULL)
  if (!vm_is_count(threads, 1)) vm_stop("threads must be a positive whole number (or NULL)")
  as.integer(threads)
}

# Sets the thread count of the native passes (RcppParallel's setting, which
# RcppParallel::setThreadOptions() also writes) and returns the previous value, NA when unset.
vm_set_threads <- function(threads) {
  old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
  if (is.na(threads)) Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
  else Sys.setenv(RCPP_PARALLEL_NUM_THREADS = as.integer(threads))
  old
}

# --- shares of the series ------------------------------------------------------------------------

# Series (0-based) of each worker: the largest series first, each to the least loaded worker, so
# that the shares carry about the same number of observations. Workers without series get none.
vm_shares <- function(series, n_series, n_workers) {
  counts <- tabulate(series + 1L, nbins = n_series)
  load <- numeric(n_workers)
  owner <- integer(n_series)
  for (s in order(-counts, seq_len(n_series))) {
    w <- which.min(load)
    owner[s] <- w
    load[w] <- load[w] + counts[s] + 1
  }
  shares <- lapply(seq_len(n_workers), function(w) which(owner == w) - 1L)
  shares[lengths(shares) > 0]
}

# Rows of a specification that belong to the given series when the term is per series (rows
# `per` times the number of series), all rows otherwise.
vm_share_spec <- function(spec, per, n_series, keep) {
  if (is.null(spec) || n_series < 2 || nrow(spec) != per * n_series) return(spec)
  rows <- as.vector(outer(seq_len(per), keep * per, "+"))
  spec[rows, , drop = FALSE]
}

# The model specification of the series `keep` alone, renumbered from 0, without output times
# (histories are computed in the main process). `rows`, the data rows of those series, may be
# given when they are known already.
vm_share_args <- function(spec, keep, rows = NULL) {
  if (is.null(rows)) rows <- which(spec$series %in% keep)
  n_series <- spec$n_series
  d <- as.integer(round(sqrt(nrow(spec$drift_spec))))
  out <- spec
  out["start_spec"] <- list(vm_share_spec(spec$start_spec, d, n_series, keep))
  out$theta_spec <- vm_share_spec(spec$theta_spec, d, n_series, keep)
  out$offset_spec <- vm_share_spec(spec$offset_spec, spec$n_groups, n_series, keep)
  per_obs <- c("variable", "group", "start_time", "end_time", "value", "variance")
  for (k in per_obs) out[[k]] <- spec[[k]][rows]
  out$series <- match(spec$series[rows], keep) - 1L
  if (!is.null(spec$exo)) out$exo <- spec$exo[rows, , drop = FALSE]
  if (!is.null(spec$design)) out$design <- spec$design[rows, , drop = FALSE]
  # the input events of those series, renumbered with them
  ev <- spec$inputs
  if (!is.null(ev)) {
    on <- ev$series %in% keep
    out$inputs$series <- match(ev$series[on], keep) - 1L
    out$inputs$time <- ev$time[on]
    out$inputs$values <- ev$values[, on, drop = FALSE]
  }
  out$output_times <- numeric(0)
  out$n_series <- length(keep)
  out
}

# --- the cluster handle --------------------------------------------------------------------------

vm_fit_counter <- new.env(parent = emptyenv())
vm_fit_counter$n <- 0

# Handles of this process when it is a worker, by key.
vm_worker_handles <- new.env(parent = emptyenv())

# Builds the share's handle. Every evaluation then calls velmora_worker_eval by name (parallel's
# worker loop finds it on the search path, where the set-up attached velmora): a call ships the
# fit's key, the entry point's name and the parameters, never a function.
vm_worker_init <- function(key, spec, threads) {
  if (!is.null(threads)) vm_set_threads(threads)
  vm_worker_handles[[key]] <- vm_new_handle(spec)
  length(spec$value)
}

#' One evaluation on a cluster worker (internal)
#'
#' The function that a fit with `cluster =` calls on each of its workers, by name, with the
#' fit's key, the name of a native entry point and the parameters; it evaluates the worker's
#' share of the series. Not meant to be called directly.
#'
#' @param key the fit's key on the worker.
#' @param name the native entry point.
#' @param par the parameter vector.
#' @return What the entry point returns for the worker's series.
#' @keywords internal
#' @export
velmora_worker_eval <- function(key, name, par) {
  h <- vm_worker_handles[[key]]
  if (is.null(h)) stop("this worker holds no model for the fit (was it restarted?)")
  vm_call(name, h, par)
}

vm_worker_drop <- function(key) {
  if (exists(key, envir = vm_worker_handles, inherits = FALSE)) rm(list = key, envir = vm_worker_handles)
  invisible(NULL)
}

# The workers load velmora from the library this process loaded it from, when that folder exists
# there (other hosts may have it elsewhere on their library path).
vm_worker_load <- function(lib) {
  if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
  loadNamespace("velmora")
  # attached, so that the worker loop finds velmora_worker_eval by its name
  if (!("package:velmora" %in% search())) attachNamespace("velmora")
  TRUE
}
environment(vm_worker_load) <- baseenv()

vm_node_name <- function(cluster, i) {
  host <- tryCatch(cluster[[i]]$host, error = function(e) NULL)
  paste0("worker ", i, if (is.character(host) && length(host) == 1) paste0(" (", host, ")"))
}

# The limit of one wait for a reply, in seconds: the fit's worker_timeout when it gives one,
# else 10 minutes or 20 times the slowest reply so far, whichever is larger. `state` is the
# cluster handle's record of the replies (NULL: none yet).
vm_worker_limit <- function(state) {
  if (!is.null(state$timeout)) return(state$timeout)
  max(600, 20 * (state$slowest %||% 0))
}

# Runs fun(args) on the nodes `idx` at once and returns their values in node order. Every node
# that was sent a call is read back, so the others stay in step after a failure; a node that fails,
# cannot be reached or does not answer within the limit (vm_worker_limit) gives an error naming
# it. An interrupt or error while the replies are outstanding reads them (within a time limit)
# before it leaves, so the cluster stays usable. `fun` is a function, or the name of one that
# the workers hold.
vm_cluster_run <- function(cluster, idx, fun, args_of, state = NULL) {
  vm_cluster_idle(cluster, idx)
  send <- utils::getFromNamespace("sendCall", "parallel")
  problems <- character(0)
  pending <- logical(length(idx))
  sent <- rep(Sys.time(), length(idx))
  on.exit(if (any(pending)) vm_cluster_drain(cluster, idx[pending]))
  for (k in seq_along(idx)) {
    err <- suspendInterrupts(tryCatch({
      send(cluster[[idx[k]]], fun, args_of(k))
      sent[k] <- Sys.time()
      pending[k] <- TRUE
      NULL
    }, error = function(e) conditionMessage(e)))
    if (!is.null(err)) {
      problems <- c(problems, paste0(vm_node_name(cluster, idx[k]), " is lost (", err, ")"))
    }
  }
  limit <- vm_worker_limit(state)
  values <- vector("list", length(idx))
  for (k in which(pending)) {
    node <- cluster[[idx[k]]]
    v <- tryCatch({
      waited <- as.numeric(difftime(Sys.time(), sent[k], units = "secs"))
      if (!vm_node_wait(node, max(limit - waited, 0))) {
        # its reply, should it come, is read before the node's next call
        vm_node_behind(node, TRUE)
        pending[k] <- FALSE
        structure(limit, class = "vm_timeout")
      } else {
        suspendInterrupts({
          r <- vm_node_recv(node)
          pending[k] <- FALSE
          if (!is.null(state)) {
            took <- as.numeric(difftime(Sys.time(), sent[k], units = "secs"))
            state$slowest <- max(state$slowest %||% 0, took)
          }
          r
        })
      }
    }, error = function(e) {
      pending[k] <<- FALSE  # a lost node sends nothing more
      structure(paste0("lost (", conditionMessage(e), ")"), class = "vm_lost")
    })
    if (inherits(v, "vm_timeout")) {
      problems <- c(problems, paste0(
        vm_node_name(cluster, idx[k]), " has not answered within ", format(signif(limit, 3)),
        " seconds (control$worker_timeout); it may be stopped, overloaded or cut off from ",
        "this process: check it, or give a longer worker_timeout"))
    } else if (inherits(v, "vm_lost")) {
      problems <- c(problems, paste0(vm_node_name(cluster, idx[k]), " is ", unclass(v)))
    } else if (inherits(v, "try-error")) {
      msg <- attr(v, "condition")
      msg <- if (inherits(msg, "condition")) conditionMessage(msg) else as.character(v)
      problems <- c(problems, paste0(vm_node_name(cluster, idx[k]), " failed: ", trimws(msg)))
    } else {
      values[[k]] <- v
    }
  }
  if (length(problems)) {
    vm_stop("the cluster fit stopped: ", paste(problems, collapse = "; "),
            ". Restart the workers that failed (parallel::makeCluster) and fit again")
  }
  values
}

# --- replies in flight ---------------------------------------------------------------------------

# Nodes (by connection) whose reply to an interrupted call did not arrive within the time limit.
vm_cluster_behind <- new.env(parent = emptyenv())

# Seconds an interrupted call waits for each outstanding reply.
vm_drain_limit <- 10

vm_node_key <- function(node) {
  con <- tryCatch(node$con, error = function(e) NULL)
  if (inherits(con, "connection")) paste0("con", as.integer(con)) else NULL
}

# Waits until the node's reply can be read, at most `timeout` seconds, interruptibly; TRUE when
# it can. Nodes without a socket are read when asked.
vm_node_wait <- function(node, timeout) {
  con <- tryCatch(node$con, error = function(e) NULL)
  if (!inherits(con, "sockconn")) return(TRUE)
  end <- Sys.time() + timeout
  repeat {
    left <- as.numeric(difftime(end, Sys.time(), units = "secs"))
    if (isTRUE(socketSelect(list(con), timeout = max(min(left, 1), 0)))) return(TRUE)
    if (left <= 1) return(FALSE)
  }
}

# Marks the node as owing the reply of a call whose wait ended (or clears the mark).
vm_node_behind <- function(node, behind) {
  key <- vm_node_key(node)
  if (is.null(key)) return(invisible(NULL))
  if (behind) {
    assign(key, TRUE, envir = vm_cluster_behind)
  } else if (exists(key, envir = vm_cluster_behind, inherits = FALSE)) {
    rm(list = key, envir = vm_cluster_behind)
  }
  invisible(NULL)
}

vm_node_recv <- function(node) utils::getFromNamespace("recvResult", "parallel")(node)

# Reads and discards the replies of `idx`, each within the time limit; replies that do not come
# leave their node marked as behind. Runs with interrupts held, so a second interrupt cannot
# leave a reply half read.
vm_cluster_drain <- function(cluster, idx, limit = vm_drain_limit) {
  suspendInterrupts(for (i in idx) {
    node <- cluster[[i]]
    ok <- tryCatch({
      arrived <- vm_node_wait(node, limit)
      if (arrived) vm_node_recv(node)
      arrived
    }, error = function(e) TRUE)  # a lost node owes nothing
    vm_node_behind(node, !ok)
  })
  invisible(NULL)
}

# A node with a reply that nobody has read would answer the next call with the previous call's
# value: read the replies of interrupted calls of ours (within the time limit). Something to read
# on a node we owe nothing is either a reply of someone else's call, which is read and set
# aside, or the end of a closed connection: a lost node.
vm_cluster_idle <- function(cluster, idx) {
  for (i in idx) {
    node <- cluster[[i]]
    key <- vm_node_key(node)
    if (!is.null(key) && exists(key, envir = vm_cluster_behind, inherits = FALSE)) {
      vm_cluster_drain(cluster, i)
      if (exists(key, envir = vm_cluster_behind, inherits = FALSE)) {
        vm_stop(vm_node_name(cluster, i), " has not yet answered an earlier call that was ",
                "interrupted or timed out; wait for it to finish, or restart the cluster ",
                "(parallel::makeCluster)")
      }
    }
    con <- tryCatch(node$con, error = function(e) NULL)
    if (inherits(con, "sockconn") && isTRUE(tryCatch(socketSelect(list(con), timeout = 0),
                                                     error = function(e) TRUE))) {
      stale <- tryCatch(list(value = vm_node_recv(node)), error = function(e) NULL)
      if (is.null(stale)) {
        vm_stop(vm_node_name(cluster, i), " is lost (its connection is closed); restart the ",
                "cluster (parallel::makeCluster) and fit again")
      }
      vm_cluster_stale[[key %||% paste0("node", i)]] <- stale$value
      vm_stop(vm_node_name(cluster, i), " had a pending reply from an earlier call that was ",
              "never read (an interrupted parallel call?); it has been read, so the worker is ",
              "in step again, and set aside in velmora:::vm_cluster_stale; fit again")
    }
  }
  invisible(NULL)
}

# Replies of calls that were not ours, read off nodes before a fit used them, by connection.
vm_cluster_stale <- new.env(parent = emptyenv())

# Installs the share of every worker: a handle per worker, built once, and the function the
# evaluations call. `timeout`: the limit of every wait for a worker (NULL: vm_worker_limit's).
vm_cluster_start <- function(cluster, spec, threads = NULL, timeout = NULL) {
  if (!inherits(cluster, "cluster")) {
    vm_stop("cluster must be a cluster of the parallel package (parallel::makeCluster)")
  }
  if (length(cluster) < 1) vm_stop("cluster has no workers")
  shares <- vm_shares(spec$series, spec$n_series, length(cluster))
  if (length(shares) == 0) vm_stop("the data have no series to share among the workers")
  idx <- seq_along(shares)
  # A key of its own for every fit, drawn without touching the user's random numbers.
  vm_fit_counter$n <- vm_fit_counter$n + 1
  key <- paste0(".velmora_fit", Sys.getpid(), "_", vm_fit_counter$n, "_",
                format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
  state <- new.env(parent = emptyenv())
  state$timeout <- timeout
  state$slowest <- 0
  lib <- dirname(getNamespaceInfo("velmora", "path"))
  vm_cluster_run(cluster, idx, vm_worker_load, function(k) list(lib), state)
  # The handles are built on the workers, so no external pointer ever travels.
  vm_cluster_run(cluster, idx, vm_worker_init,
                 function(k) list(key, vm_share_args(spec, shares[[k]]), threads), state)
  structure(list(cluster = cluster, nodes = idx, key = key, shares = lengths(shares),
                 state = state),
            class = "vm_cluster_handle")
}

# Drops the fit's handles on the workers. A node that still owes a reply (its wait timed out or
# was interrupted) is not waited for here: its reply is read before its next call.
vm_cluster_stop <- function(handle) {
  if (!inherits(handle, "vm_cluster_handle")) return(invisible(NULL))
  owing <- vapply(handle$nodes, function(i) {
    key <- vm_node_key(handle$cluster[[i]])
    !is.null(key) && exists(key, envir = vm_cluster_behind, inherits = FALSE)
  }, logical(1))
  nodes <- handle$nodes[!owing]
  if (length(nodes)) {
    try(vm_cluster_run(handle$cluster, nodes, vm_worker_drop, function(k) list(handle$key),
                       handle$state), silent = TRUE)
  }
  invisible(NULL)
}

# One evaluation on every worker, the replies added in worker order (element by element for the
# fused objective and gradient).
vm_cluster_call <- function(name, handle, par) {
  parts <- vm_cluster_run(handle$cluster, handle$nodes, "velmora_worker_eval",
                          function(k) list(handle$key, name, par), handle$state)
  add <- function(a, b) if (is.list(a)) Map(`+`, a, b) else a + b
  Reduce(add, parts)
}
