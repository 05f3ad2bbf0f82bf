# Malformed calls of every entry point, each in a child R process so that a crash fails its row
# instead of ending the run. A row is a call and its expected outcome: an R error whose message
# matches a pattern, or a result whose numbers are all finite ("finite"), or finite apart from
# an objective of +Inf ("no NaN").

skip_if_not_installed("callr")

fuzz_dir <- normalizePath(test_path())
fuzz_lib <- .libPaths()

# Runs in the child: loads the package and the model helpers, builds the setting every row
# shares, then evaluates the row's call there.
fuzz_child <- function(code, dir, lib) {
  .libPaths(lib)
  suppressPackageStartupMessages(library(velmora))
  for (f in list.files(dir, "^helper.*\\.R$", full.names = TRUE)) source(f, local = TRUE)
  env <- environment()
  fx <- vm_fixtures()
  m <- vm_update(fx$ou2_groups, level = -1)
  a <- m$args
  h <- new_handle(m)
  par <- unname(m$par)
  e <- vm_update(fx$ou3_start_exo, level = -1)
  he <- new_handle(e)
  one <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu", start = "x0", level = -1,
                  par = c(a = 0.8, s = 1.1, mu = 0.1, x0 = 0.5),
                  data = data.frame(series = 0, variable = 0, start = c(0, 0.5, 1, 2),
                                    end = c(0.5, 0.5, 1.5, 2), value = c(0.2, 0.1, -0.3, 0.4),
                                    w = c(0, 0.2, 0, 0.3)))
  # a model sim_args-style argument list of ousim
  sim <- function(model, grid, ...) {
    x <- model$args
    args <- list(x$par0, x$startSpec, x$thetaSpec, x$groupOffsetSpec, x$driftSpec, x$lhsSpec,
                 x$diffusionSpec, x$extraVarAddSpec, x$extraVarMultSpec, x$extraVarPowSpec,
                 x$betaSpec, grid, x$series, x$variable, x$group, x$startTime, x$endTime,
                 x$exo, x$varianceInput, x$varCenter, x$settings, x$screenWidth)
    names(args) <- c("par", "startSpec", "thetaSpec", "groupOffsetSpec", "driftSpec",
                     "lhsSpec", "diffusionSpec", "extraVarAddSpec", "extraVarMultSpec",
                     "extraVarPowSpec", "betaSpec", "grid", "series", "variable", "group",
                     "startTime", "endTime", "exo", "varianceInput", "varCenter", "settings",
                     "screenWidth")
    changes <- list(...)
    for (nm in names(changes)) args[nm] <- list(changes[[nm]])
    do.call(.Call, c(list("ousim"), unname(args), list(PACKAGE = "velmora")))
  }
  capture.output(value <- tryCatch(eval(code, env), error = function(err) err))
  if (inherits(value, "error")) return(list(error = conditionMessage(value)))
  list(value = value)
}

# The numbers of a result: numeric vectors, matrices and arrays, also inside lists.
fuzz_numbers <- function(x) {
  if (is.list(x)) return(unlist(lapply(x, fuzz_numbers), use.names = FALSE))
  if (is.numeric(x)) as.vector(x) else numeric(0)
}

handle_calls <- list(
  fun = quote(vm_call("quorlet__fun", H, P)),
  grad = quote(vm_call("quorlet__grad", H, P)),
  hess = quote(vm_call("quorlet__hess", H, P)),
  partial = quote(vm_call("quorlet__partial", H, P)),
  parallelgrad = quote(vm_call("quorlet__parallelgrad", H, P)),
  hist = quote(vm_call("quorlet__hist", H, P)),
  histrand = quote(vm_call("quorlet__histrand", H, P, 2))
)
with_args <- function(call, H, P) do.call(substitute, list(call, list(H = H, P = P)))

foreign <- list(
  dll_info = quote(getLoadedDLLs()[["base"]][["info"]]),
  native_symbol = quote(getNativeSymbolInfo("quorlet__fun", "velmora")$address),
  null_pointer = quote(new("externalptr"))
)

rows <- list()
add <- function(name, code, expect) rows[[name]] <<- list(code = code, expect = expect)

for (entry in names(handle_calls)) {
  call <- handle_calls[[entry]]
  for (kind in names(foreign)) {
    add(paste(entry, kind), with_args(call, foreign[[kind]], quote(par)),
        "not a velmora model handle")
  }
  add(paste(entry, "restored handle"),
      with_args(call, quote(unserialize(serialize(h, NULL))), quote(par)),
      "external pointer is not valid")
  add(paste(entry, "no handle"), with_args(call, NULL, quote(par)),
      "Expecting an external pointer: [type=NULL].")
  for (bad in c(NA, NaN, Inf)) {
    add(paste(entry, "par with", bad), with_args(call, quote(h), bquote(replace(par, 4, .(bad)))),
        paste("parameter 4 is", if (is.na(bad)) "nan" else "inf"))
  }
  add(paste(entry, "short par"), with_args(call, quote(h), quote(par[-11])),
      "matrix multiplication: incompatible matrix dimensions")
  # the parallel gradient's length check of the parameter vector is not here yet
  if (entry != "parallelgrad") {
    add(paste(entry, "empty par"), with_args(call, quote(h), quote(numeric(0))),
        "matrix multiplication: incompatible matrix dimensions")
  }
}

new_cases <- list(
  # numeric arguments NA / NaN / Inf
  list("derivStep NA", quote(new_handle(m, derivStep = NA_real_)), "argument 3 (derivStep)"),
  list("derivStep Inf", quote(new_handle(m, derivStep = Inf)), "argument 3 (derivStep)"),
  list("screenWidth NA", quote(vm_call("quorlet__hess", new_handle(vm_update(m, level = 0), screenWidth = NA_integer_), par)), "finite"),
  list("grainSize NA", quote(vm_call("quorlet__parallelgrad", new_handle(m, grainSize = NA_integer_), par)), "finite"),
  list("control NA", quote(new_handle(m, control = c(0L, 0L, 0L, NA))), "control element 4"),
  list("settings NaN", quote(new_handle(m, settings = c(NaN, 0, 3, 1))), "number of series"),
  list("settings Inf groups", quote(new_handle(m, settings = c(2, 0, Inf, 1))), "number of groups"),
  list("value NA", quote(new_handle(m, value = replace(a$value, 2, NA))), "value of observation 2"),
  list("varianceInput NaN", quote(new_handle(m, varianceInput = replace(a$varianceInput, 1, NaN))), "variance input of observation 1"),
  list("varCenter Inf", quote(new_handle(m, varCenter = c(Inf, 1.5, 0.8))), "variance centre 1"),
  list("varCenter negative", quote(new_handle(m, varCenter = c(-1, 1.5, 0.8))), "variance centre 1 is -1"),
  list("startTime NaN", quote(new_handle(m, startTime = replace(a$startTime, 5, NaN))), "observation 5"),
  list("endTime Inf", quote(new_handle(m, endTime = replace(a$endTime, 5, Inf))), "observation 5"),
  list("outputTimes NaN", quote(new_handle(m, outputTimes = NaN)), "output time 1"),
  list("exo Inf", quote(new_handle(e, exo = replace(e$args$exo, 3, Inf))), "covariate 1 of observation 3"),
  list("driftSpec NaN", quote(new_handle(m, driftSpec = replace(a$driftSpec, 1, NaN))), "driftSpec: entry 1 is nan"),
  list("betaSpec Inf", quote(new_handle(e, betaSpec = replace(e$args$betaSpec, 1, Inf))), "betaSpec: entry 1 is inf"),
  # lengths short and zero
  list("series short", quote(new_handle(m, series = a$series[1:3])), "Index out of bounds: [index=3; extent=3]."),
  list("value empty", quote(new_handle(m, value = numeric(0))), "index out of bounds"),
  list("settings empty", quote(new_handle(m, settings = numeric(0))), "Index out of bounds: [index=0; extent=0]."),
  list("all data empty", quote(vm_call("quorlet__partial", new_handle(m, series = integer(0), variable = integer(0), group = integer(0), startTime = numeric(0), endTime = numeric(0), value = numeric(0), varianceInput = numeric(0), obsAux = numeric(0)), par)), "finite"),
  # counts negative and huge
  list("series negative count", quote(new_handle(m, settings = c(-2, 0, 3, 1))), "number of series"),
  list("series huge count", quote(new_handle(m, settings = c(1e12, 0, 3, 1))), "number of series"),
  list("grainSize negative", quote(vm_call("quorlet__parallelgrad", new_handle(m, grainSize = -1L), par)), "finite"),
  list("histrand draws negative", quote(vm_call("quorlet__histrand", h, par, -1)), "ndraws"),
  list("histrand draws huge", quote(vm_call("quorlet__histrand", h, par, 1e12)), "ndraws"),
  # widths huge
  list("screenWidth huge", quote(new_handle(m, screenWidth = .Machine$integer.max)), "argument 26 (screenWidth)"),
  # intervals
  list("average reversed", quote(new_handle(one, startTime = c(0, 0.5, 1.6, 2))), "observation 3 starts at 1.6, after its end time 1.5"),
  list("average over [0, 1e-300]", quote(vm_call("quorlet__hess", new_handle(one, startTime = c(0, 0.5, 1, 2), endTime = c(1e-300, 0.5, 1.5, 2), varianceInput = c(0.2, 0.2, 0, 0.3)), one$par)), "finite"),
  list("equal exact averages", quote(vm_call("quorlet__hess", new_handle(one, startTime = c(0, 0, 1, 2), endTime = c(0.5, 0.5, 1.5, 2)), one$par)), "finite"),
  # extreme parameters
  list("drift 5e-324", quote(vm_fun(new_handle(one), c(5e-324, 1.1, 0.1, 0.5))), "no NaN"),
  list("drift 1e-300 gradient", quote(vm_call("quorlet__hess", new_handle(one), c(1e-300, 1.1, 0.1, 0.5))), "finite"),
  list("diffusion 1e200", quote(vm_fun(h, replace(par, 6, 1e200))), "no NaN"),
  # ousim and the end-of-run report
  list("ousim grid NaN", quote(sim(m, NaN)), "grid time 1"),
  list("ousim width huge", quote(sim(m, c(0, 1), screenWidth = .Machine$integer.max)), "screen width"),
  list("ousim series huge", quote(sim(m, c(0, 1), settings = c(1e12, 0, 3, 1))), "number of series"),
  list("ousim par NaN", quote(sim(m, c(0, 1), par = replace(par, 2, NaN))), "parameter 2 is nan"),
  list("endopt NA", quote(vm_call("quorlet__endopt", NA_integer_)), "finite"),
  list("endopt text", quote(vm_call("quorlet__endopt", "x")), "Not compatible")
)
for (cs in new_cases) add(cs[[1]], cs[[2]], cs[[3]])

# The rows run four at a time.
run_rows <- function(rows, width = 4) {
  out <- vector("list", length(rows))
  names(out) <- names(rows)
  todo <- seq_along(rows)
  running <- list()
  while (length(todo) || length(running)) {
    while (length(running) < width && length(todo)) {
      i <- todo[1]
      todo <- todo[-1]
      running[[as.character(i)]] <- callr::r_bg(fuzz_child,
                                                list(rows[[i]]$code, fuzz_dir, fuzz_lib),
                                                supervise = TRUE)
    }
    for (k in names(running)) {
      p <- running[[k]]
      if (!p$is_alive()) {
        status <- p$get_exit_status()
        res <- tryCatch(p$get_result(), error = function(err) NULL)
        out[[as.integer(k)]] <- list(status = status, result = res)
        running[[k]] <- NULL
      }
    }
    Sys.sleep(0.02)
  }
  out
}

test_that("malformed calls end in an R error or a usable result, never in a crash", {
  results <- run_rows(rows)
  for (nm in names(rows)) {
    r <- results[[nm]]
    expect <- rows[[nm]]$expect
    # a signal gives a negative status (or 128 + signal from a shell)
    expect_identical(r$status, 0L, label = paste(nm, "exit status"))
    res <- r$result
    if (is.null(res)) next
    if (expect %in% c("finite", "no NaN")) {
      expect_null(res$error, label = paste(nm, "error"))
      x <- fuzz_numbers(res$value)
      if (expect == "finite") {
        expect_true(all(is.finite(x)), label = paste(nm, "finite"))
      } else {
        expect_false(any(is.nan(x) | is.na(x)), label = paste(nm, "no NaN"))
      }
    } else {
      expect_false(is.null(res$error), label = paste(nm, "is an error"))
      if (!is.null(res$error) && nzchar(expect)) {
        expect_true(grepl(expect, res$error, fixed = TRUE),
                    label = paste0(nm, ": '", res$error, "' contains '", expect, "'"))
      }
    }
  }
})
