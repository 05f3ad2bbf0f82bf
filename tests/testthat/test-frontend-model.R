# Model descriptions: parameter names, specification matrices and the map to model matrices.
tol <- 1e-12

test_that("parameter names follow the model description", {
  cases <- list(
    list(m = ou_model(1, series = 1, groups = character(0)),
         names = c("drift[x1,x1]", "sigma[x1,x1]", "theta[x1]")),
    list(m = ou_model(c("a", "b"), drift = "diagonal", diffusion = "diagonal", theta = c(NA, 3),
                      groups = c("g", "h"), series = 1, fixed = c("drift[b,b]" = 0.5)),
         names = c("drift[a,a]", "sigma[a,a]", "sigma[b,b]", "theta[a]", "offset[h]")),
    list(m = ou_model(1, groups = c("g", "h"), per_series_offsets = TRUE, series = c("s", "t"),
                      error = c("add", "pow"), error_by = "group", covariates = "z",
                      start = "free"),
         names = c("drift[x1,x1]", "sigma[x1,x1]", "theta[x1]", "start[x1]", "offset[h,s]",
                   "offset[g,t]", "offset[h,t]", "var_add[g]", "var_add[h]", "var_pow[g]",
                   "var_pow[h]", "beta[z]")),
    list(m = ou_model(2, series = 3, groups = character(0), per_series_offsets = TRUE,
                      error = "add", shared = list(c("drift[x1,x1]", "drift[x2,x2]"))),
         names = c("drift[x1,x1]", "drift[x2,x1]", "drift[x1,x2]", "sigma[x1,x1]",
                   "sigma[x2,x1]", "sigma[x2,x2]", "theta[x1]", "theta[x2]", "offset[2]",
                   "offset[3]", "var_add[x1]", "var_add[x2]")),
    list(m = ou_model(2, drift = matrix(c(NA, 0, NA, NA), 2), lhs = matrix(c(1, NA, 0, 1), 2),
                      offsets = "none", series = 1, groups = "g"),
         names = c("drift[x1,x1]", "drift[x1,x2]", "drift[x2,x2]", "lhs[x2,x1]",
                   "sigma[x1,x1]", "sigma[x2,x1]", "sigma[x2,x2]", "theta[x1]", "theta[x2]"))
  )
  for (case in cases) expect_identical(case$m$structure$par_names, case$names)
})

test_that("specification matrices hold coefficients of free parameters and fixed constants", {
  m <- ou_model(c("a", "b"), drift = matrix(c(NA, 0.2, NA, NA), 2), diffusion = "diagonal",
                theta = c(NA, 3), groups = c("g", "h"), series = c("s", "t"),
                per_series_offsets = TRUE, start = c(1, NA),
                shared = list(c("drift[a,a]", "drift[b,b]")))
  sp <- velmora:::vm_specs(m$structure)
  np <- m$structure$n_par
  expect_identical(m$structure$par_names,
                   c("drift[a,a]", "drift[a,b]", "sigma[a,a]", "sigma[b,b]", "theta[a]",
                     "start[b]", "offset[h,s]", "offset[g,t]", "offset[h,t]"))
  row <- function(k = 0, const = 0) {
    r <- numeric(np + 1)
    if (k > 0) r[k] <- 1
    r[np + 1] <- const
    r
  }
  # drift column-major: (a,a), (b,a), (a,b), (b,b); the diagonal shares parameter 1
  expect_equal(sp$drift, rbind(row(1), row(0, 0.2), row(2), row(1)), tolerance = tol)
  # diffusion factor row by row: (a,a), (b,a), (b,b)
  expect_equal(sp$diffusion, rbind(row(3), row(0, 0), row(4)), tolerance = tol)
  expect_equal(sp$theta, rbind(row(5), row(0, 3)), tolerance = tol)
  expect_equal(sp$start, rbind(row(0, 1), row(6)), tolerance = tol)
  # offsets groups within series: (g,s) is the reference
  expect_equal(sp$offset, rbind(row(0, 0), row(7), row(8), row(9)), tolerance = tol)
  expect_equal(sp$lhs, cbind(matrix(0, 4, np), c(1, 0, 0, 1)), tolerance = tol)
  expect_equal(sp$var_add, cbind(matrix(0, 2, np), 0), tolerance = tol)
  expect_equal(sp$var_mult[, np + 1], c(1, 1), tolerance = tol)
  expect_null(sp$beta)
})

test_that("ou_matrices maps parameters as the native parameter space does", {
  m <- ou_model(2, lhs = matrix(c(2, NA, 0, 1), 2), series = 1, groups = character(0))
  par <- c(1, 0.3, -0.2, 0.8, 0.5, 1.5, -0.4, 0.7, 10, -1)
  names(par) <- m$structure$par_names
  nat <- ou_matrices(m, par)
  A0 <- matrix(c(1, 0.3, -0.2, 0.8), 2)
  P <- matrix(c(2, 0.5, 0, 1), 2)
  L <- matrix(c(1.5, -0.4, 0, 0.7), 2)
  Q <- solve(P, L)
  expect_equal(unname(nat$drift), solve(P, A0), tolerance = tol)
  expect_equal(unname(nat$diffusion), Q %*% t(Q), tolerance = tol)
  V <- unname(nat$stationary)
  expect_equal(solve(P, A0) %*% V + V %*% t(solve(P, A0)), Q %*% t(Q), tolerance = 1e-10)
  expect_equal(unname(nat$theta), c(10, -1), tolerance = tol)
  expect_true(nat$valid)
  expect_false(ou_matrices(m, replace(par, 1, -3))$valid)
  # unnamed values are taken in order; names in any order
  expect_equal(ou_matrices(m, rev(par))$drift, nat$drift, tolerance = tol)
  expect_equal(ou_matrices(m, unname(par))$drift, nat$drift, tolerance = tol)
})

test_that("print shows the structure and the free parameters", {
  m <- ou_model(c("a", "b"), drift = "diagonal", groups = c("g", "h"), series = 1,
                error = "add", fixed = c("sigma[b,a]" = 0))
  out <- capture.output(print(m))
  expect_true(any(grepl("^Drift A0", out)))
  expect_true(any(grepl("Extra variance, add", out)))
  expect_true(any(grepl("[1] drift[a,a]", out, fixed = TRUE)))
  expect_true(any(grepl(paste0("Free parameters (", m$structure$n_par, ")"), out, fixed = TRUE)))
  open <- capture.output(print(ou_model(2)))
  expect_true(any(grepl("taken from the data", open)))
})

test_that("data rows become instants or intervals and missing rows are dropped with a count", {
  m <- ou_model(c("a", "b"))
  d <- data.frame(component = c("a", "b", "b", "a", "a"), time = c(1, NA, NA, 4, NA),
                  start = c(NA, 1, 2, NA, 3), end = c(NA, 2, 2, NA, 5),
                  value = c(1, 2, 3, NA, 5))
  expect_message(prep <- velmora:::vm_prepare(m, d), "dropped 1 of 5 rows with missing values")
  expect_equal(prep$start, c(1, 1, 2, 3))
  expect_equal(prep$end, c(1, 2, 2, 5))
  expect_equal(prep$variable, c(0L, 1L, 1L, 0L))
  expect_equal(prep$obs$row, c(1L, 2L, 3L, 5L))
})

test_that("random levels and loadings: parameter names and checks", {
  L <- matrix(c(1, NA, NA), 3, dimnames = list(c("a", "b", "c"), "f"))
  cases <- list(
    list(m = ou_model(2, random = "level", series = 1, groups = character(0)),
         names = c("drift[x1,x1]", "drift[x2,x1]", "drift[x1,x2]", "drift[x2,x2]",
                   "sigma[x1,x1]", "sigma[x2,x1]", "sigma[x2,x2]", "theta[x1]", "theta[x2]",
                   "psi[x1,x1]", "psi[x2,x1]", "psi[x2,x2]")),
    list(m = ou_model(2, drift = "diagonal", diffusion = "diagonal", random = "level",
                      psi = "diagonal", series = 1, groups = character(0)),
         names = c("drift[x1,x1]", "drift[x2,x2]", "sigma[x1,x1]", "sigma[x2,x2]",
                   "theta[x1]", "theta[x2]", "psi[x1,x1]", "psi[x2,x2]")),
    list(m = ou_model("f", loadings = L, error = "add", series = 1, groups = character(0)),
         names = c("drift[f,f]", "sigma[f,f]", "theta[f]", "var_add[a]", "var_add[b]",
                   "var_add[c]", "loading[b,f]", "loading[c,f]"))
  )
  for (case in cases) expect_identical(case$m$structure$par_names, case$names)
  errors <- list(
    list(quote(ou_model(1, random = "slope")), "random must be NULL, \"level\" or a one-sided"),
    list(quote(ou_model(1, random = "level", per_series_offsets = TRUE)), "the same thing"),
    list(quote(ou_model(2, loadings = matrix(1, 2, 1))), "one column per component"),
    list(quote(ou_model(1, loadings = matrix(1, 2, 1))), "distinct, non-empty row names"),
    list(quote(ou_model(1, loadings = matrix(c(1, 0), 2, 1, dimnames = list(c("a", "b"), NULL)))),
         "variable 'b' loads on no component")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]])
  expect_error(ou_model("f", loadings = L, random = "level"),
               "random levels with loadings are not supported")
})
