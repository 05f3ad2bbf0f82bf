# Panels at scale: the growth of the model build with the number of series, the growth of a whole
# fit of a random-intercept panel with a continuous-time AR(1) residual, that fit against
# nlme::lme with corCAR1 (when nlme is installed), and the peak memory of a fit per observation.
# Run by `make bench`; not a test.
#
#   Rscript bench/bench_scale.R
# VELMORA_LIB: library folder holding velmora (default: the normal library).
# VELMORA_BENCH_THREADS: threads of the fits (default 8).
source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start()
n_threads <- as.integer(Sys.getenv("VELMORA_BENCH_THREADS", "8"))
load_average <- function() {
  tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) "unknown")
}
exponent <- function(t, n) log(t[2] / t[1]) / log(n[2] / n[1])

# S subjects of `per` observations at irregular times: a level b_i ~ N(0, 0.8) per subject plus an
# OU deviation of stationary variance 0.5 and rate 0.6 (no measurement error), around 2.
panel <- function(S, per = 10, seed = 1) {
  set.seed(seed)
  gaps <- matrix(rexp(S * per, 1), S)
  times <- t(apply(gaps, 1, cumsum))
  x <- matrix(0, S, per)
  x[, 1] <- rnorm(S, sd = sqrt(0.5))
  for (k in seq_len(per)[-1]) {
    phi <- exp(-0.6 * gaps[, k])
    x[, k] <- phi * x[, k - 1] + rnorm(S, sd = sqrt(0.5 * (1 - phi^2)))
  }
  data.frame(id = rep(seq_len(S), each = per), time = as.vector(t(times)),
             value = 2 + rep(rnorm(S, sd = sqrt(0.8)), each = per) + as.vector(t(x)))
}
panel_model <- ou_model(1, random = "level")

# --- the build ------------------------------------------------------------------------------------
# quorlet__new alone, on the arguments of a prepared panel; a build that would take minutes
# (more than 5 s at the size before) is left out.
build_seconds <- function(S) {
  prep <- velmora:::vm_prepare(panel_model, panel(S), c(series = "id"), "days")
  args <- velmora:::vm_native_args(prep, level = -1, grain_size = 0L)
  rm(prep)
  invisible(gc())
  # as many builds per timed run as make 200,000 series, so small sizes time above the clock
  k <- max(1, round(2e5 / S))
  best_of(function() for (i in seq_len(k)) velmora:::vm_new_handle(args), 3)[1] / k
}
sizes <- c(2000, 20000, 200000)
build <- rep(NA_real_, length(sizes))
for (k in seq_along(sizes)) {
  if (k > 1 && build[k - 1] > 5) break
  build[k] <- build_seconds(sizes[k])
}
cat(sprintf("Model build, series of 10 observations (load average %s)\n", load_average()))
print(data.frame(series = sizes, seconds = signif(build, 3)), row.names = FALSE)
last <- max(which(is.finite(build)))
cat(sprintf("growth exponent %d -> %d series: %.3f (goal: at most 1.05)\n\n", sizes[1],
            sizes[last], exponent(build[c(1, last)], sizes[c(1, last)])))

# --- the whole fit -------------------------------------------------------------------------------
RcppParallel::setThreadOptions(numThreads = n_threads)
fit_run <- function(d) {
  t <- system.time(f <- suppressWarnings(ou_fit(panel_model, d, columns = c(series = "id"))))
  list(seconds = t[["elapsed"]], fit = f)
}
subjects <- c(2000, 20000)
fits <- lapply(subjects, function(S) fit_run(panel(S)))
fit_s <- vapply(fits, function(f) f$seconds, 0)
cat(sprintf("Whole fit, random intercept + CAR(1), %d threads (load average %s)\n", n_threads,
            load_average()))
print(data.frame(subjects = subjects, observations = 10 * subjects, seconds = signif(fit_s, 3),
                 loglik = vapply(fits, function(f) as.numeric(logLik(f$fit)), 0)),
      row.names = FALSE)
cat(sprintf("growth exponent %d -> %d subjects: %.3f (goal: at most 1.1)\n\n", subjects[1],
            subjects[2], exponent(fit_s, subjects)))

if (requireNamespace("nlme", quietly = TRUE)) {
  d <- panel(20000)
  t_lme <- system.time(ref <- nlme::lme(value ~ 1, data = d, random = ~ 1 | id, method = "ML",
                                        correlation = nlme::corCAR1(form = ~ time | id)))
  t_lme <- t_lme[["elapsed"]]
  ll <- c(velmora = as.numeric(logLik(fits[[2]]$fit)), lme = as.numeric(logLik(ref)))
  cat(sprintf("20,000 subjects: velmora (%d threads) %.2f s, lme %.2f s, ratio %.3f (goal: at most 0.25)\n",
              n_threads, fit_s[2], t_lme, fit_s[2] / t_lme))
  cat(sprintf("maxima: velmora %.6f, lme %.6f, difference %.2g (goal: the same maximum)\n\n",
              ll[[1]], ll[[2]], ll[[1]] - ll[[2]]))
} else {
  cat("nlme is not installed: no comparison with lme\n\n")
}
RcppParallel::setThreadOptions(numThreads = "auto")

# --- memory per observation ----------------------------------------------------------------------
# In a fresh child: the data frame is made and collected, the peak resident size is reset
# (clear_refs 5), and the fit's peak above the size with the data frame is divided by the number
# of observations.
peak_bytes_per_obs <- function(S, per) {
  callr::r(function(lib, root, S, per, threads, panel, model) {
    suppressPackageStartupMessages(library(velmora, lib.loc = if (nzchar(lib)) lib else NULL))
    RcppParallel::setThreadOptions(numThreads = threads)
    status <- function(key) {
      line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
      1024 * as.numeric(gsub("[^0-9]", "", line))
    }
    d <- panel(S, per)
    invisible(gc(full = TRUE))
    cat("5", file = "/proc/self/clear_refs")
    base <- status("VmRSS")
    f <- suppressWarnings(ou_fit(model, d, columns = c(series = "id")))
    c(bytes_per_obs = (status("VmHWM") - base) / nrow(d),
      data_frame_bytes_per_obs = as.numeric(utils::object.size(d)) / nrow(d))
  }, list(lib = lib, root = getwd(), S = S, per = per, threads = n_threads, panel = panel,
          model = panel_model))
}
mem <- rbind(`1e5` = peak_bytes_per_obs(1000, 100), `1e6` = peak_bytes_per_obs(10000, 100))
cat(sprintf("Peak memory of a fit beyond its data frame, series of 100 observations, %d threads\n",
            n_threads))
print(data.frame(observations = c(1e5, 1e6), bytes_per_obs = round(mem[, 1]),
                 data_frame_bytes_per_obs = round(mem[, 2])), row.names = FALSE)
# what each observation adds, without the fixed part (threads' stacks and arenas, code)
cat(sprintf("per added observation from 1e5 to 1e6: %.0f bytes\n",
            (1e6 * mem[2, 1] - 1e5 * mem[1, 1]) / 9e5))
cat("goal: at most 300 bytes per observation\n")
