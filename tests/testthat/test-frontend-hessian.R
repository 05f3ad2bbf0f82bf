# Beyond 40 free parameters the fit's Hessian comes from central differences of the exact
# gradient; below, from the exact second-order pass.

test_that("the gradient-difference Hessian of many parameters matches the exact one", {
  groups <- 39
  g <- paste0("g", seq_len(groups - 1))
  m <- vm_with_seed(5, vm_model(
    n = 1, nGroups = groups, drift = "a", diffusion = "s", theta = "mu",
    groupOffset = c(0, g), extraVarAdd = rep(0.1, groups), extraVarMult = rep(0, groups),
    extraVarPow = rep(1, groups), varCenter = rep(1, groups), indexByGroup = TRUE,
    par = c(a = 0.8, s = 1.1, mu = 0.3, stats::setNames(0.1 * sin(seq_along(g)), g)),
    data = data.frame(series = 0, variable = 0, time = sort(runif(120, 0, 30)),
                      value = rnorm(120), group = rep(seq_len(groups) - 1, length.out = 120),
                      w = 0)
  ))
  expect_gt(length(m$par), 40)
  h <- silent(m)
  ev <- vm_evaluator(h)
  exact <- vm_call("quorlet__hess", h, unname(m$par))
  expect_near(ev$hess(unname(m$par)), (exact + t(exact)) / 2, 1e-6)
  expect_identical(vm_hessian_method(length(m$par)), "gradient differences")
  # a side the model rejects (a drift at 0) gives the one-sided difference
  at_edge <- replace(unname(m$par), 1, 1e-6)
  H <- ev$hess(at_edge)
  expect_true(all(is.finite(H)))
})

test_that("a fit says where its Hessian came from", {
  lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
  expect_identical(ou_fit(ou_model(1), lake)$hessian_method, "analytic")
  expect_identical(ou_fit(ou_model(1), lake, hessian = FALSE)$hessian_method, NA_character_)
})
