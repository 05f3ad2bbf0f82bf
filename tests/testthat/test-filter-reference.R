# The filter's values and printed texts against those recorded before its step work was trimmed
# and its interval stack compacted (fixtures/make-filter-reference.R), and the crowded models
# against the exact joint-Gaussian computation.

ref <- readRDS(test_path("fixtures", "filter-reference.rds"))
models <- c(vm_fixtures(), vm_crowded_fixtures())

test_that("objective, gradient, Hessian, partial scores and histories keep their values", {
  expect_setequal(names(ref), names(models))
  for (nm in names(models)) {
    got <- vm_output(vm_filter_evaluations(models[[nm]]))
    want <- ref[[nm]]
    expect_identical(as.character(got), want$printed, label = nm)
    got <- attr(got, "value")
    for (what in c("objective", "grad", "hess", "partial")) {
      expect_identical(names(got[[what]]), names(want$value[[what]]))
      expect_near(unlist(got[[what]]), unlist(want$value[[what]]), 1e-12, label = paste(nm, what))
    }
    expect_identical(names(got$hist), names(want$value$hist), label = nm)
    for (part in names(want$value$hist)) {
      for (s in seq_along(want$value$hist[[part]])) {
        expect_near(got$hist[[part]][[s]], want$value$hist[[part]][[s]], 1e-12,
                    label = paste(nm, part, s))
      }
    }
  }
})

test_that("crowded averaging intervals give the exact likelihood and smoothed moments", {
  for (m in vm_crowded_fixtures(k = 25)) {
    h <- new_handle(m)
    expect_near(-vm_fun(h, m$par), bf_loglik(m), 1e-9)
    res <- vm_call("quorlet__hist", h, vm_par(h, m$par))
    exact <- bf_smooth(m)
    expect_near(res$hist.mean[[1]], exact[[1]]$mean, 1e-8)
    expect_near(res$hist.sd[[1]], exact[[1]]$sd, 1e-8)
  }
})
