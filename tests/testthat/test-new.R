# The model constructor as R sees it: bad input, the handle's life and the console settings.

fx <- vm_fixtures()

# Each case replaces one or more constructor arguments of a fixture; NA = it must build.
bad_input <- list(
  # fixture, replacements (a function of the valid arguments), message
  list("ou2_groups", function(a) list(par0 = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
  list("ou2_groups", function(a) list(par0 = "x"), "Not compatible with requested type: [type=character; target=double]."),
  list("ou2_groups", function(a) list(control = "x"), "Not compatible with requested type: [type=character; target=integer]."),
  list("ou2_groups", function(a) list(control = NULL), "Not compatible with requested type: [type=NULL; target=integer]."),
  list("ou2_groups", function(a) list(obsAux = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
  list("ou2_groups", function(a) list(series = as.list(a$series)), "Not compatible with requested type: [type=list; target=integer]."),
  list("ou2_groups", function(a) list(variable = NULL), "Not compatible with requested type: [type=NULL; target=integer]."),
  list("ou2_groups", function(a) list(group = "0"), "Not compatible with requested type: [type=character; target=integer]."),
  list("ou2_groups", function(a) list(startTime = as.character(a$startTime)), "Not compatible with requested type: [type=character; target=double]."),
  list("ou2_groups", function(a) list(endTime = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
  list("ou2_groups", function(a) list(value = sum), "Not compatible with requested type: [type=builtin; target=double]."),
  list("ou2_groups", function(a) list(varianceInput = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
  list("ou2_groups", function(a) list(varCenter = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
  list("ou2_groups", function(a) list(outputTimes = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
  list("ou2_groups", function(a) list(settings = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
  list("ou2_groups", function(a) list(derivStep = "a"), "Not compatible with requested type: [type=character; target=double]."),
  list("ou2_groups", function(a) list(driftSpec = as.vector(a$driftSpec)), "Not a matrix."),
  list("ou2_groups", function(a) list(thetaSpec = as.vector(a$thetaSpec)), "Not a matrix."),
  list("ou2_groups", function(a) list(groupOffsetSpec = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
  list("ou2_groups", function(a) list(lhsSpec = 1), "Not a matrix."),
  list("ou2_groups", function(a) list(diffusionSpec = as.vector(a$diffusionSpec)), "Not a matrix."),
  list("ou2_groups", function(a) list(extraVarAddSpec = as.vector(a$extraVarAddSpec)), "Not a matrix."),
  list("ou2_groups", function(a) list(extraVarMultSpec = 0), "Not a matrix."),
  list("ou2_groups", function(a) list(extraVarPowSpec = as.vector(a$extraVarPowSpec)), "Not a matrix."),
  list("ou2_groups", function(a) list(startSpec = as.vector(a$thetaSpec)), "Not a matrix."),
  list("ou3_lhs", function(a) list(betaSpec = as.vector(a$betaSpec)), "Not a matrix."),
  list("ou3_lhs", function(a) list(exo = as.vector(a$exo)), "Not a matrix."),
  list("ou2_groups", function(a) list(exo = 1:16), NA),  # no coefficients: covariates ignored
  list("ou2_groups", function(a) list(settings = c(2, 0, 3)), "Index out of bounds: [index=3; extent=3]."),
  list("ou2_groups", function(a) list(settings = numeric(0)), "Index out of bounds: [index=0; extent=0]."),
  list("ou2_groups", function(a) list(series = a$series[-16]), "Index out of bounds: [index=15; extent=15]."),
  list("ou2_groups", function(a) list(variable = a$variable[-16]), "Index out of bounds: [index=15; extent=15]."),
  list("ou2_groups", function(a) list(group = a$group[1:3]), "Index out of bounds: [index=3; extent=3]."),
  list("ou2_groups", function(a) list(startTime = a$startTime[1:12]), NA),  # start times set the count
  list("ou2_groups", function(a) list(startTime = c(a$startTime, 1)), "Index out of bounds: [index=16; extent=16]."),
  list("ou2_groups", function(a) list(endTime = a$endTime[1:9]), "Index out of bounds: [index=9; extent=9]."),
  list("ou2_groups", function(a) list(varianceInput = a$varianceInput[1:10]), "Index out of bounds: [index=10; extent=10]."),
  # several short vectors: the covariate row, w, value, end, start, group, variable are read in turn
  list("ou2_groups", function(a) list(varianceInput = a$varianceInput[1:14], variable = a$variable[1:15]), "Index out of bounds: [index=14; extent=14]."),
  # without covariates the covariate rows are zeros, one per value, and are read first
  list("ou2_groups", function(a) list(value = a$value[1:14], variable = a$variable[1:15]), "Mat::row(): index out of bounds"),
  list("ou2_groups", function(a) list(variable = a$variable[1:13], varianceInput = a$varianceInput[1:14]), "Index out of bounds: [index=13; extent=13]."),
  # an observation of no series is never read
  list("ou2_groups", function(a) list(series = c(a$series[-16], -1L), value = a$value[-16]), NA),
  list("ou2_groups", function(a) list(series = c(a$series[-16], 2L), group = a$group[-16]), NA),
  list("ou3_lhs", function(a) list(exo = a$exo[1:10, ]), "Mat::row()"),
  list("ou2_groups", function(a) list(derivStep = c(0, 1)), "Expecting a single value: [extent=2]."),
  list("ou2_groups", function(a) list(screenWidth = integer(0)), "Expecting a single value: [extent=0]."),
  list("ou2_groups", function(a) list(grainSize = 1:3), "Expecting a single value: [extent=3]."),
  # a progress bar draws a full row of the width; a derivative step must be usable
  list("ou2_groups", function(a) list(screenWidth = .Machine$integer.max), "argument 26 (screenWidth) is 2147483647; at most 10000 columns are allowed"),
  list("ou2_groups", function(a) list(screenWidth = 10000L), NA),
  list("ou2_groups", function(a) list(derivStep = NaN), "argument 3 (derivStep) is nan; it must be a finite number, 0 or more"),
  list("ou2_groups", function(a) list(derivStep = Inf), "argument 3 (derivStep) is inf;"),
  list("ou2_groups", function(a) list(derivStep = -1e-3), "argument 3 (derivStep) is -0.001;"),
  # coercible types are accepted
  list("ou2_groups", function(a) list(control = c(0, 0, 0, 1), series = as.numeric(a$series),
                                      startTime = as.integer(floor(a$startTime)),
                                      outputTimes = c(TRUE, FALSE), screenWidth = 10.7), NA)
)

test_that("bad constructor input is an R error with the conversion's message", {
  for (cs in bad_input) {
    m <- fx[[cs[[1]]]]
    h <- NULL
    args <- c(list(m), cs[[2]](m$args))
    if (is.na(cs[[3]])) {
      expect_no_error(h <- do.call(new_handle, args))
      expect_identical(typeof(h), "externalptr")
    } else {
      expect_error(do.call(new_handle, args), cs[[3]], fixed = TRUE,
                   label = paste(cs[[1]], paste(deparse(body(cs[[2]])), collapse = "")))
    }
  }
})

test_that("unusable data are refused with the index of the observation, time or centre", {
  m <- fx$ou2_groups
  a <- m$args
  x <- fx$ou3_start_exo$args
  cases <- list(
    list(startTime = replace(a$startTime, 3, NaN), "start time of observation 3 is nan"),
    list(endTime = replace(a$endTime, 12, Inf), "end time of observation 12 is inf"),
    list(startTime = replace(a$startTime, 16, -Inf), "start time of observation 16 is -inf"),
    list(outputTimes = c(1, NaN), "output time 2"),
    list(outputTimes = c(-Inf, 2), "output time 1"),
    list(startTime = replace(a$startTime, 2, a$endTime[2] + 1), "observation 2 starts at"),
    list(value = replace(a$value, 4, NA), "value of observation 4 is nan"),
    list(varianceInput = replace(a$varianceInput, 7, Inf), "variance input of observation 7 is inf"),
    list(varCenter = c(1, NaN, 0.8), "variance centre 2 is nan; centres must be finite"),
    # group 0 scales the variance of observation 1 (w = 0.7) by centre 1
    list(varCenter = c(0, 1.5, 0.8), "variance centre 1 is 0 but observation 1 scales its variance by it"),
    list(fx$ou3_start_exo, exo = replace(x$exo, 5, -Inf), "covariate 1 of observation 5 is -inf")
  )
  for (cs in cases) {
    model <- if (inherits(cs[[1]], "vm_model")) cs[[1]] else m
    arg <- Filter(function(e) !inherits(e, "vm_model"), cs[-length(cs)])
    expect_error(do.call(new_handle, c(list(model), arg)), cs[[length(cs)]], fixed = TRUE)
  }
  # an observation outside every series is not looked at
  expect_no_error(new_handle(m, series = replace(a$series, 5, -1L),
                             startTime = replace(a$startTime, 5, NaN)))
})

handle_entries <- list(
  fun = function(h) vm_call("quorlet__fun", h, 1),
  grad = function(h) vm_call("quorlet__grad", h, 1),
  hess = function(h) vm_call("quorlet__hess", h, 1),
  partial = function(h) vm_call("quorlet__partial", h, 1),
  parallelgrad = function(h) vm_call("quorlet__parallelgrad", h, 1),
  hist = function(h) vm_call("quorlet__hist", h, 1),
  histrand = function(h) vm_call("quorlet__histrand", h, 1, 0)
)

test_that("a handle restored from serialisation, or no handle at all, is refused", {
  m <- fx$ou1_stat
  h <- new_handle(m)
  restored <- unserialize(serialize(h, NULL))
  for (nm in names(handle_entries)) {
    expect_error(handle_entries[[nm]](restored), "external pointer is not valid", fixed = TRUE,
                 label = nm)
    expect_error(handle_entries[[nm]](1), "Expecting an external pointer: [type=double].",
                 fixed = TRUE, label = nm)
  }
  expect_error(handle_entries$fun(NULL), "Expecting an external pointer: [type=NULL].", fixed = TRUE)
  expect_error(handle_entries$fun(list(h)), "Expecting an external pointer: [type=list].", fixed = TRUE)
  expect_near(vm_fun(h, m$par), -bf_loglik(m), 1e-9)  # the original still works
})

test_that("collected handles free their models", {
  skip_if_not(file.exists("/proc/self/status"))
  skip_if_not_installed("callr")
  k <- 2e5  # about 80 bytes a point: handles of some 16 MB
  m <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu",
                data = data.frame(series = 0, variable = 0, time = seq_len(k) / 10, value = 0,
                                  w = 0.1))
  # A fresh process: memory freed by earlier tests would hide the handles' own.
  res <- callr::r(function(args, lib) {
    .libPaths(c(lib, .libPaths()))
    new_handle <- function(a) do.call(.Call, c(list("quorlet__new"), a, list(PACKAGE = "velmora")))
    library(velmora)
    rss_mb <- function() {
      status <- readLines("/proc/self/status")
      as.numeric(gsub("\\D", "", grep("^VmRSS:", status, value = TRUE))) / 1024
    }
    gc()
    r0 <- rss_mb()
    kept <- lapply(1:4, function(i) new_handle(args))
    perHandle <- (rss_mb() - r0) / 4
    rm(kept)
    for (i in 1:3) { h <- new_handle(args); rm(h); gc() }
    r1 <- rss_mb()
    for (i in 1:20) { h <- new_handle(args); rm(h); gc() }
    c(perHandle = perHandle, growth = rss_mb() - r1)
  }, args = list(m$args, dirname(find.package("velmora"))))
  expect_gt(res[["perHandle"]], 5)  # large enough to be seen
  expect_lt(res[["growth"]], 2 * res[["perHandle"]])
})

test_that("the control vector sets the level: element 4 minus 1, else 0", {
  cases <- list(
    # control, printed on success, printed on failure
    list(c(0L, 0L, 0L), "+", "-"),
    list(integer(0), "+", "-"),
    list(c(0L, 0L, 0L, 0L), "", ""),
    list(c(0L, 0L, 0L, 1L), "+", "-"),
    list(c(5L, 5L, 5L, 2L), "+", "-"),
    list(c(0L, 0L, 0L, 3L), "found minimum\n", "nlopt failed!\n"),
    list(c(0, 0, 0, 7, 1), "found minimum\n", "nlopt failed!\n"),
    list(c(0L, 0L, 0L, -5L), "", "")
  )
  for (cs in cases) {
    new_handle(fx$ou1_stat, control = cs[[1]])
    expect_identical(as.character(vm_output(vm_call("quorlet__endopt", 1L))), cs[[2]])
    expect_identical(as.character(vm_output(vm_call("quorlet__endopt", 0L))), cs[[3]])
  }
  expect_error(vm_call("quorlet__endopt", 1:2), "Expecting a single value: [extent=2].",
               fixed = TRUE)
})

test_that("marks wrap at the screen width, and every new model starts a fresh line count", {
  mark <- function() vm_call("quorlet__endopt", 1L)
  marks <- function(k) as.character(vm_output(for (i in seq_len(k)) mark()))
  new_handle(fx$ou1_stat, screenWidth = 3L)
  expect_identical(marks(7), "+++\n+++\n+")
  new_handle(fx$ou1_stat, screenWidth = 3L)  # the count restarts at 0
  expect_identical(marks(2), "++")
  expect_identical(marks(2), "+\n+")
  new_handle(fx$ou1_stat, screenWidth = 0L)
  expect_identical(marks(100), strrep("+", 100))
})

test_that("each handle prints at its own level, whatever handles were made after it", {
  m <- fx$ou1_stat
  neg <- c(mu = 0, a = -1, s = 1)
  h1 <- new_handle(m, control = c(0L, 0L, 0L, 3L))
  expect_identical(as.character(vm_output(vm_fun(h1, neg))), "Matrix not valid\n")
  silent <- new_handle(m, control = c(0L, 0L, 0L, 0L))
  expect_identical(as.character(vm_output(vm_fun(h1, neg))), "Matrix not valid\n")
  expect_identical(as.character(vm_output(vm_fun(silent, neg))), "")
  # a call that takes no handle prints at the newest handle's level
  expect_identical(as.character(vm_output(vm_call("quorlet__endopt", 1L))), "")
  h3 <- new_handle(m, control = c(0L, 0L, 0L, 3L))
  expect_identical(as.character(vm_output(vm_fun(silent, neg))), "")
  expect_identical(as.character(vm_output(vm_call("quorlet__endopt", 1L))), "found minimum\n")
})
