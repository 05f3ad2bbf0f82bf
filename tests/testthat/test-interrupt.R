# A user interrupt during a long pass abandons the call promptly, and the model keeps working.

test_that("an interrupt abandons a long Hessian pass and the next call works", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  # long enough that the interrupt lands inside the pass, however fast the Hessian becomes
  m <- vm_with_seed(5, {
    tt <- cumsum(rexp(240000, 1))
    vm_model(n = 2, drift = matrix(c("a11", "a21", "a12", "a22"), 2),
             diffusion = matrix(c("l11", "l21", 0, "l22"), 2), theta = c("m1", "m2"),
             par = c(m1 = 0.2, m2 = -0.4, a11 = 1.2, a21 = -0.3, a12 = 0.5, a22 = 0.9,
                     l11 = 0.8, l21 = 0.3, l22 = 0.6),
             data = data.frame(series = 0, variable = rep(0:1, 120000), time = tt,
                               value = rnorm(240000), w = 0.1))
  })
  h <- new_handle(m)
  p <- vm_par(h, m$par)
  expected <- vm_call("quorlet__fun", h, p)

  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  session$run(function(lib, args, p) {
    .libPaths(lib)
    library(velmora)
    h <<- do.call(.Call, c(list("quorlet__new"), unname(args), list(PACKAGE = "velmora")))
    p <<- p
    invisible()
  }, list(lib = .libPaths(), args = m$args, p = p))
  session$call(function() {
    elapsed <- system.time(res <- tryCatch(
      .Call("quorlet__hess", h, p, PACKAGE = "velmora"),
      interrupt = function(e) "interrupted"))[["elapsed"]]
    list(res = res, elapsed = elapsed)
  })
  Sys.sleep(1.5)
  session$interrupt()
  expect_equal(session$poll_process(30000), "ready")
  out <- session$read()
  expect_null(out$error)
  expect_identical(out$result$res, "interrupted")
  expect_lt(out$result$elapsed, 10)
  expect_equal(session$run(function() .Call("quorlet__fun", h, p, PACKAGE = "velmora")), expected)
})
