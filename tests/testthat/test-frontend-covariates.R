# Covariate effects per component are the shared-effect design with the other components' rows
# zeroed: the same likelihood, the same estimates.

test_that("effects per component equal shared effects of zeroed columns", {
  d <- seatbelt_data()
  front <- d$component == "front"
  d$law_front <- d$law * front
  d$law_rear <- d$law * !front
  d$season_rear <- d$season * !front
  a <- ou_fit(ou_model(c("front", "rear"), error = "add",
                       covariates = list(front = "law", rear = c("law", "season"))), d)
  b <- ou_fit(ou_model(c("front", "rear"), error = "add",
                       covariates = c("law_front", "law_rear", "season_rear")),
              d[setdiff(names(d), c("law", "season"))])
  labels <- c("front:law", "rear:law", "rear:season")
  expect_identical(grep("^beta", names(coef(a)), value = TRUE), paste0("beta[", labels, "]"))
  expect_equal(as.numeric(logLik(a)), as.numeric(logLik(b)), tolerance = 1e-8)
  expect_equal(unname(coef(a)), unname(coef(b)), tolerance = 1e-8)
  expect_identical(names(ou_matrices(a)$beta), labels)
  # the per-observation shift and the fitted values follow the same design
  expect_equal(residuals(a), residuals(b), tolerance = 1e-8, ignore_attr = TRUE)
  # the law lowers front-seat casualties more than rear-seat ones
  expect_lt(coef(a)[["beta[front:law]"]], coef(a)[["beta[rear:law]"]])
})

test_that("a list of covariates names components, each once", {
  cases <- list(
    list(list("law"), "named by components"),
    list(list(front = "law", middle = "law"), "named by components"),
    list(list(front = "law", front = "season"), "named by components"),
    list(list(front = c("law", "law")), "distinct column names"),
    list(list(front = character(0)), "names no column")
  )
  for (case in cases) {
    expect_error(ou_model(c("front", "rear"), covariates = case[[1]]), case[[2]])
  }
  m <- ou_model(c("front", "rear"), covariates = list(rear = c("season", "law"), front = "law"))
  expect_identical(m$covariates, c("season", "law"))
  expect_output(print(m), "rear:season")
})
