# Scheduling of the passes over many series: values do not depend on how the series are run.

test_that("every pass of a 37-series panel keeps the values it had before the series loop was split", {
  m <- vm_panel37()
  h <- new_handle(m)
  got <- NULL
  invisible(capture.output(got <- vm_pass_values(h, unname(m$par))))
  ref <- readRDS(test_path("fixtures", "panel37-reference.rds"))
  expect_equal(got, ref, tolerance = 1e-10)
})

test_that("objective, derivatives, partial scores and histories are bit-identical for 1, 2, 3 and 8 threads", {
  m <- vm_panel37()
  par <- unname(m$par)
  serial <- vm_threads(1, {
    h <- new_handle(m, grainSize = 0L)
    text <- capture.output(v <- vm_pass_values(h, par))
    list(values = v, text = text)
  })
  # grain 1 and 5 put the series on the workers from the first one on; grain 0 only where the
  # pass has work enough
  for (grain in c(0L, 1L, 5L)) for (k in c(1, 2, 3, 8)) {
    got <- vm_threads(k, {
      h <- new_handle(m, grainSize = grain)
      text <- capture.output(v <- vm_pass_values(h, par))
      list(values = v, text = text)
    })
    expect_identical(got, serial, label = paste("grain", grain, "threads", k))
  }
  expect_identical(serial$values$pgrad, serial$values$grad)
})

test_that("the parallel gradient checks the length of the parameter vector like the others", {
  m <- vm_panel37()
  h <- new_handle(m)
  for (par in list(numeric(0), unname(m$par)[-1])) {
    expect_error(vm_call("quorlet__grad", h, par))
    expect_error(vm_call("quorlet__parallelgrad", h, par))
  }
})

test_that("an interrupt during a long threaded pass returns promptly and leaves R, the handle and the worker pool usable", {
  skip_if_not_installed("callr")
  # long enough that the interrupt lands inside the Hessian pass, however fast it becomes
  m <- vm_big_panel(16000, 20, level = -1, grainSize = 0L)
  child <- callr::r_bg(function(args, lib) {
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = 2)
    library(velmora, lib.loc = lib)
    h <- do.call(.Call, c(list("quorlet__new"), unname(args), list(PACKAGE = "velmora")))
    par <- args[[1]]
    before <- .Call("quorlet__fun", h, par, PACKAGE = "velmora")
    grad <- .Call("quorlet__grad", h, par, PACKAGE = "velmora")
    cat("started\n")
    caught <- tryCatch({
      .Call("quorlet__hess", h, par, PACKAGE = "velmora")
      NULL
    }, interrupt = function(e) Sys.time())
    # the pooled workers of the abandoned pass serve the next passes
    list(caught = caught, before = before, grad = grad,
         after = .Call("quorlet__fun", h, par, PACKAGE = "velmora"),
         grad_after = .Call("quorlet__grad", h, par, PACKAGE = "velmora"))
  }, args = list(args = m$args, lib = dirname(system.file(package = "velmora"))))
  on.exit(child$kill())
  repeat {
    child$poll_io(5000)
    if (grepl("started", child$read_output())) break
    if (!child$is_alive()) break
  }
  Sys.sleep(0.7)
  sent <- Sys.time()
  child$interrupt()
  child$wait(10000)
  expect_false(child$is_alive())
  res <- child$get_result()
  expect_false(is.null(res$caught))  # the Hessian did not run to its end
  lag <- as.numeric(difftime(res$caught, sent, units = "secs"))
  expect_lt(lag, 0.5)
  expect_identical(res$after, res$before)
  expect_identical(res$grad_after, res$grad)
})
