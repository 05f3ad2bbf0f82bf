# Scheduling of the passes over many series: values do not depend on how the series are run.

test_that("every pass of a 37-series panel keeps the values it had before the series loop was split", {
  m <- vm_panel37()
  h <- new_handle(m)
  got <- NULL
  invisible(capture.output(got <- vm_pass_values(h, unname(m$par))))
  ref <- readRDS(test_path("fixtures", "panel37-reference.rds"))
  expect_equal(got, ref, tolerance = 1e-10)
})
