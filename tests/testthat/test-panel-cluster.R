# Fits on a cluster of the parallel package: shares of the series on the workers.

# The worker pids a child process prints ("pids ...") once its cluster is up.
child_worker_pids <- function(child) {
  out <- ""
  while (!grepl("pids [0-9]+ [0-9]+", out) && child$is_alive()) {
    child$poll_io(5000)
    out <- paste0(out, child$read_output())
  }
  as.integer(strsplit(trimws(sub(".*pids", "", out)), " ")[[1]])
}

test_that("a fit on two PSOCK workers equals the local fit, and its methods work", {
  p <- vm_front_panel(seed = 5)  # a data set whose first attempt has one clear optimum
  cols <- c(series = "series")
  local <- ou_fit(p$model, p$data, columns = cols, output_times = c(2, 6))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  remote <- ou_fit(p$model, p$data, columns = cols, output_times = c(2, 6), cluster = cl,
                   threads = 1)
  rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
  expect_lt(rel(remote$par, local$par), 1e-8)
  expect_lt(rel(remote$loglik, local$loglik), 1e-8)
  expect_lt(rel(remote$se, local$se), 1e-8)
  expect_true(all(is.finite(local$se)))
  expect_null(remote$handle)  # no pointer to the workers' models is kept
  expect_equal(predict(remote, times = c(1, 5)), predict(local, times = c(1, 5)),
               tolerance = 1e-6)
  expect_equal(simulate(remote, seed = 3), simulate(local, seed = 3), tolerance = 1e-6)
  # the workers dropped their handles with the end of the fit
  left <- parallel::clusterCall(cl, function() length(ls(velmora:::vm_worker_handles)))
  expect_equal(unlist(left), c(0L, 0L))
})

test_that("shares of the series balance the observations and keep per-series terms", {
  series <- rep(0:59, times = 1 + (0:59 * 7) %% 23)
  shares <- vm_shares(series, 60, 3)
  expect_setequal(unlist(shares), 0:59)
  load <- vapply(shares, function(s) sum(series %in% s), numeric(1))
  expect_lte(max(load) - min(load), max(tabulate(series + 1)))
  expect_equal(vm_shares(c(0, 1), 2, 5), list(0L, 1L))  # workers beyond the series stay idle
  m <- vm_panel37(outputTimes = numeric(0))
  keep <- c(3L, 10L, 36L)
  h <- vm_new_handle(vm_share_args(vm_spec_from_args(m$args), keep))
  sub <- vm_update(m, data = m$data[m$data$series %in% keep, ])
  # the same three series as the only ones of a model: renumbered, offsets per series kept
  sub$args$series <- match(sub$args$series, keep) - 1L
  sub$args$groupOffsetSpec <- m$args$groupOffsetSpec[as.vector(outer(1:3, keep * 3, "+")), ]
  sub$args$settings[1] <- 3
  ref <- new_handle(sub)
  expect_equal(vm_call("quorlet__fun", h, unname(m$par)),
               vm_call("quorlet__fun", ref, unname(m$par)))
})

test_that("a worker that fails is named, and the others stay in step", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  boom <- function(k) if (k == 2) stop("boom") else k
  expect_error(vm_cluster_run(cl, 1:2, boom, function(k) list(k)), "worker 2.*failed: boom")
  expect_equal(vm_cluster_run(cl, 1:2, function(k) k * 10, function(k) list(k)), list(10, 20))
})

test_that("killing a worker mid-fit gives an error naming it, and the fit can be retried", {
  skip_if_not_installed("callr")
  p <- vm_front_panel(n_series = 1000, spread = 30)
  child <- callr::r_bg(function(p, lib) {
    library(velmora, lib.loc = lib)
    cl <- parallel::makePSOCKcluster(2)
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    cat("pids", pids, "\n")
    cols <- c(series = "series")
    first <- tryCatch(ou_fit(p$model, p$data, columns = cols, cluster = cl, threads = 1),
                      error = function(e) conditionMessage(e))
    try(parallel::stopCluster(cl), silent = TRUE)
    cl <- parallel::makePSOCKcluster(2)
    again <- ou_fit(p$model, p$data, columns = cols, cluster = cl, threads = 1, hessian = FALSE)
    parallel::stopCluster(cl)
    list(first = first, again = again$loglik)
  }, args = list(p = p, lib = dirname(system.file(package = "velmora"))))
  on.exit(child$kill())
  pids <- child_worker_pids(child)
  # early in the fit: on a loaded machine a later kill may find the fit already done
  Sys.sleep(0.3)
  tools::pskill(pids[2], tools::SIGKILL)
  child$wait(120000)
  expect_false(child$is_alive())
  res <- child$get_result()
  if (!is.character(res$first)) skip("the fit ended before the worker was killed")
  expect_match(res$first, "worker 2.*(lost|failed)")
  expect_true(is.finite(res$again))
})

test_that("a local fit gives the same bits with any number of threads, and threads is checked", {
  before <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
  p <- vm_front_panel(n_series = 30)
  cols <- c(series = "series")
  one <- ou_fit(p$model, p$data, columns = cols, threads = 1, control = list(grain_size = 2))
  four <- ou_fit(p$model, p$data, columns = cols, threads = 4, control = list(grain_size = 2))
  expect_identical(four$par, one$par)
  expect_identical(four$se, one$se)
  expect_identical(four$loglik, one$loglik)
  for (bad in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_error(ou_fit(p$model, p$data, columns = cols, threads = bad), "threads must be")
  }
  # the session's setting is back as it was
  expect_identical(Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA), before)
})

test_that("an interrupted cluster fit leaves the workers in step", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  p <- vm_front_panel(n_series = 300, spread = 30)
  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  session$run(function(lib, p) {
    library(velmora, lib.loc = lib)
    cl <<- parallel::makePSOCKcluster(2)
    p <<- p
    invisible()
  }, list(lib = dirname(system.file(package = "velmora")), p = p))
  session$call(function() {
    # fits one after another, so that the interrupt lands in one however fast a fit is
    tryCatch(repeat ou_fit(p$model, p$data, columns = c(series = "series"), cluster = cl,
                           threads = 1),
             interrupt = function(e) "interrupted")
  })
  Sys.sleep(2)
  session$interrupt()
  expect_equal(session$poll_process(60000), "ready")
  out <- session$read()
  expect_null(out$error)
  expect_identical(out$result, "interrupted")
  squares <- session$run(function() parallel::parSapply(cl, 1:6, function(i) i^2))
  expect_equal(squares, (1:6)^2)
  again <- session$run(function() {
    fit <- ou_fit(p$model, p$data[p$data$series %in% c("1", "2", "3"), ],
                  columns = c(series = "series"), cluster = cl, threads = 1, hessian = FALSE)
    fit$loglik
  })
  expect_true(is.finite(again))
  session$run(function() parallel::stopCluster(cl))
})

test_that("a cluster with a reply nobody read is refused, naming the worker", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  p <- vm_front_panel(n_series = 4)
  parallel:::sendCall(cl[[2]], function() "stale", list())
  Sys.sleep(0.5)
  expect_error(ou_fit(p$model, p$data, columns = c(series = "series"), cluster = cl),
               "worker 2.*pending reply.*read")
  # read and set aside, so the cluster is in step again
  expect_true("stale" %in% unlist(as.list(vm_cluster_stale)))
  expect_equal(parallel::parSapply(cl, 1:4, function(i) i + 1), 2:5)
})

test_that("a stopped worker ends the fit at its worker_timeout, a killed one is lost", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  p <- vm_front_panel(n_series = 6)
  out <- callr::r(function(p, lib) {
    library(velmora, lib.loc = lib)
    cols <- c(series = "series")
    cl <- parallel::makePSOCKcluster(2)
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    # stopped before the fit: the first wait for it times out
    tools::pskill(pids[2], tools::SIGSTOP)
    t0 <- Sys.time()
    stopped <- tryCatch(ou_fit(p$model, p$data, columns = cols, cluster = cl,
                               control = list(worker_timeout = 2)),
                        error = function(e) conditionMessage(e))
    took <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    # stopped between the calls of a fit: an evaluation's wait times out
    tools::pskill(pids[2], tools::SIGCONT)
    Sys.sleep(0.5)
    prep <- velmora:::vm_prepare(p$model, p$data, cols, fitting = TRUE)
    h <- velmora:::vm_cluster_start(cl, velmora:::vm_native_args(prep), 1, timeout = 2)
    par <- rep(0.5, prep$model$structure$n_par)
    tools::pskill(pids[2], tools::SIGSTOP)
    midway <- tryCatch(velmora:::vm_cluster_call("quorlet__fun", h, par),
                       error = function(e) conditionMessage(e))
    tools::pskill(pids[2], tools::SIGCONT)
    # killed between fits: lost, whatever it owed
    tools::pskill(pids[2], tools::SIGKILL)
    Sys.sleep(0.5)
    killed <- tryCatch(ou_fit(p$model, p$data, columns = cols, cluster = cl),
                       error = function(e) conditionMessage(e))
    try(parallel::stopCluster(cl), silent = TRUE)
    list(stopped = stopped, took = took, midway = midway, killed = killed)
  }, args = list(p = p, lib = dirname(system.file(package = "velmora"))), timeout = 120)
  expect_match(out$stopped, "worker 2.*not answered within 2 seconds.*worker_timeout")
  expect_lt(out$took, 2 + 10)
  expect_match(out$midway, "worker 2.*not answered within 2 seconds")
  expect_match(out$killed, "worker 2.*lost")
  expect_no_match(out$killed, "pending reply")
})

test_that("a worker stopped mid-fit ends the fit soon after its worker_timeout", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  p <- vm_front_panel(n_series = 1000, spread = 30)
  child <- callr::r_bg(function(p, lib) {
    library(velmora, lib.loc = lib)
    cl <- parallel::makePSOCKcluster(2)
    cat("pids", unlist(parallel::clusterCall(cl, Sys.getpid)), "\n")
    tryCatch(ou_fit(p$model, p$data, columns = c(series = "series"), cluster = cl,
                    threads = 1, control = list(worker_timeout = 3)),
             error = function(e) conditionMessage(e))
  }, args = list(p = p, lib = dirname(system.file(package = "velmora"))))
  on.exit(child$kill())
  pids <- child_worker_pids(child)
  Sys.sleep(0.5)
  tools::pskill(pids[2], tools::SIGSTOP)
  on.exit(tools::pskill(pids[2], tools::SIGKILL), add = TRUE)
  stopped <- Sys.time()
  child$wait(60000)
  took <- as.numeric(difftime(Sys.time(), stopped, units = "secs"))
  expect_false(child$is_alive())
  res <- child$get_result()
  if (!is.character(res)) skip("the fit ended before the worker was stopped")
  expect_match(res, "worker 2.*not answered within 3 seconds")
  expect_lt(took, 3 + 5)
})
