# Cost of the derivative entry points relative to one objective evaluation, for a two-state
# model with 2,000 irregular observations (instants only, and with a quarter of them interval
# averages) and 4, 10, 20 and 40 free parameters; the gradient and its tape's memory on one
# series of 1,000 and 100,000 observations; then the parallel gradient on 16 series with 1, 2
# and 4 threads. Run by `make bench`; not a test.
#
#   Rscript bench/bench_derivatives.R
# VELMORA_LIB: library folder holding velmora (default: the normal library);
# VELMORA_BENCH_THREADS: worker threads of the parallel gradient (default 4).

source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start()
threads <- as.integer(Sys.getenv("VELMORA_BENCH_THREADS", "4"))
RcppParallel::setThreadOptions(numThreads = threads)

vcall <- function(name, ...) .Call(name, ..., PACKAGE = "velmora")

# Specification rows of a term: entries are numbers (fixed) or parameter names (free).
spec_rows <- function(entries, parNames) {
  S <- matrix(0, length(entries), length(parNames) + 1)
  for (i in seq_along(entries)) {
    e <- entries[[i]]
    if (is.character(e)) S[i, match(e, parNames)] <- 1 else S[i, length(parNames) + 1] <- e
  }
  S
}

# Two states, nGroups observation groups indexed by group (offsets g1.., additive variances
# v0.., multiplicative k and power p by group), a variance covariate, two covariates.
# `free` names the parameters that are free; the others keep their values in `value`.
nGroups <- 12
gi <- seq_len(nGroups) - 1
value <- c(x1 = 0.2, x2 = -0.1, m1 = 0.5, m2 = -0.3,
           setNames(0.25 * sin(gi[-1]), paste0("g", gi[-1])),
           a11 = 1.1, a21 = -0.2, a12 = 0.3, a22 = 0.8, l11 = 0.9, l21 = 0.2, l22 = 0.6,
           setNames(0.05 + 0.01 * gi, paste0("v", gi)), setNames(0.3 - 0.01 * gi, paste0("k", gi)),
           setNames(1 + 0.03 * gi, paste0("p", gi)), b1 = 0.4, b2 = -0.2)
build <- function(free, data, exo, outputTimes = numeric(0), nSeries = 1) {
  term <- function(names) lapply(names, function(n) if (n %in% free) n else value[[n]])
  hasStart <- any(c("x1", "x2") %in% free)
  terms <- list(
    start = term(c("x1", "x2")), theta = term(c("m1", "m2")),
    groupOffset = c(list(0), term(paste0("g", gi[-1]))),
    drift = term(c("a11", "a21", "a12", "a22")), lhs = list(1, 0, 0, 1),
    diffusion = term(c("l11", "l21", "l22")), extraVarAdd = term(paste0("v", gi)),
    extraVarMult = term(paste0("k", gi)), extraVarPow = term(paste0("p", gi)),
    beta = term(c("b1", "b2"))
  )
  S <- lapply(terms, spec_rows, parNames = free)
  m <- nrow(data)
  args <- list(
    value[free], c(0L, 0L, 0L, 0L), 0, if (hasStart) S$start else NULL, S$theta,
    S$groupOffset, S$drift, S$lhs, S$diffusion, S$extraVarAdd, S$extraVarMult, S$extraVarPow,
    S$beta, as.numeric(seq_len(m)), as.integer(data$series), as.integer(data$variable),
    as.integer(data$group), data$start, data$end, exo, data$value, data$w, seq(1, 1.5, length.out = nGroups),
    outputTimes, c(nSeries, 0, nGroups, 1), 80L, 1L
  )
  list(args = args, par = unname(value[free]))
}

handle <- function(model, derivStep = 0, grainSize = 1L) {
  a <- model$args
  a[[3]] <- derivStep
  a[[27]] <- as.integer(grainSize)
  do.call(.Call, c(list("quorlet__new"), a, list(PACKAGE = "velmora")))
}

# m irregular points over nSeries series; with `averages` a quarter are averages over the time
# since the point before.
simulate_data <- function(m, averages, nSeries = 1) {
  series <- sort(rep_len(seq_len(nSeries) - 1L, m))
  ends <- unlist(lapply(split(rexp(m, 4), series), cumsum), use.names = FALSE)
  avg <- averages & seq_len(m) %% 4 == 0
  prev <- unlist(lapply(split(ends, series), function(e) c(0, e[-length(e)])), use.names = FALSE)
  starts <- ifelse(avg, prev, ends)
  data.frame(series = series, variable = sample(0:1, m, TRUE),
             group = sample(gi, m, TRUE), start = starts, end = ends, value = rnorm(m),
             w = runif(m, 0.5, 1.5))
}
set.seed(2024)
m <- 2000
datasets <- list(instants = simulate_data(m, FALSE), averages = simulate_data(m, TRUE))
exo <- cbind(rnorm(m), runif(m))

base <- c("m1", "m2", "a11", "a21", "a12", "a22", "l11", "l21", "l22")
sets <- list(
  `4` = c("m1", "m2", "a11", "a22"),
  `10` = c(base, "v0"),
  `20` = c("x1", "x2", base, "g1", "v0", "v1", "k0", "k1", "p0", "p1", "b1", "b2"),
  `40` = c("x1", "x2", base, paste0("g", gi[-1]), paste0("v", gi), "k0", "k1", "p0", "p1",
           "b1", "b2")
)
stopifnot(all(lengths(sets) == as.integer(names(sets))))

# Median wall time of one call of f() in seconds: cheap calls are timed in batches of at least
# 20 ms, and as many batches are taken as fit in the budget (at least 3, at most 25).
median_time <- function(f, budget = 3) {
  first <- loop_seconds(f, 1)
  k <- max(1L, as.integer(ceiling(0.02 / max(first, 1e-6))))
  batches <- max(3L, min(25L, as.integer(budget / max(first * k, 1e-6))))
  median(vapply(seq_len(batches), function(b) loop_seconds(f, k), 0))
}

# Median over rounds of (time of f) / (time of g), each round timing both back to back, so that
# the load of a shared machine, which drifts, cancels in each ratio.
paired_ratio <- function(f, g, budget = 3) {
  kf <- reps_for(f, 0.02, 1e-6)
  kg <- reps_for(g, 0.02, 1e-6)
  round_time <- loop_seconds(f, kf) * kf + loop_seconds(g, kg) * kg
  rounds <- max(3L, min(25L, as.integer(budget / max(round_time, 1e-6))))
  median(vapply(seq_len(rounds), function(b) loop_seconds(f, kf) / loop_seconds(g, kg), 0))
}

# Warm up (page faults, thread pool, clock) before the first measurement.
warm <- build(sets[[1]], datasets$averages, exo)
invisible(median_time(function() vcall("quorlet__fun", handle(warm), warm$par), budget = 1))

rows <- lapply(seq_len(length(sets) * length(datasets)), function(r) {
  P <- names(sets)[(r - 1) %/% length(datasets) + 1]
  kind <- names(datasets)[(r - 1) %% length(datasets) + 1]
  model <- build(sets[[P]], datasets[[kind]], exo)
  h <- handle(model)
  hBlocks <- handle(model, grainSize = ceiling(length(model$par) / threads))
  hNum <- handle(model, derivStep = 1e-4)
  p <- model$par
  stopifnot(is.finite(vcall("quorlet__fun", h, p)))
  tFun <- median_time(function() vcall("quorlet__fun", h, p))
  fun <- function() vcall("quorlet__fun", h, p)
  ratio <- function(f) paired_ratio(f, fun)
  hess <- ratio(function() vcall("quorlet__hess", h, p))
  data.frame(
    P = as.integer(P), data = kind, fun_ms = 1000 * tFun,
    grad = ratio(function() vcall("quorlet__grad", h, p)),
    parallelgrad = ratio(function() vcall("quorlet__parallelgrad", h, p)),
    parallelgrad_blocks = ratio(function() vcall("quorlet__parallelgrad", hBlocks, p)),
    hess = hess, hess_per_P = hess / as.integer(P),
    numgrad = ratio(function() vcall("quorlet__grad", hNum, p)),
    numhess = if (as.integer(P) <= 10) ratio(function() vcall("quorlet__hess", hNum, p)) else NA
  )
})
table <- do.call(rbind, rows)
cat(sprintf("Derivative cost as multiples of one objective evaluation (%d observations, %d threads)\n",
            m, threads))
print(format(table, digits = 3), row.names = FALSE)
cat("parallelgrad: grain size 1; parallelgrad_blocks: grain size ceiling(P / threads).\n",
    "numgrad, numhess: derivStep 1e-4 (Richardson central differences).\n", sep = "")
cat("Goals: grad <= 4, hess_per_P <= 5.\n")

# The gradient on one long series (10 parameters, a quarter averages): its cost in objectives at
# 1,000 and 100,000 points, and the memory its reverse-mode tape holds per observation (the
# largest the tape grew to, capacity included; NA for a build that cannot report it).
tape_memory <- function(h, p) {
  if (!is.loaded("velmora__tapememory", PACKAGE = "velmora")) return(c(bytes = NA, observations = NA))
  vcall("velmora__tapememory", h, p)
}
longRows <- lapply(c(1000L, 100000L), function(mm) {
  set.seed(7)
  model <- build(sets[["10"]], simulate_data(mm, TRUE), cbind(rnorm(mm), runif(mm)))
  h <- handle(model)
  p <- model$par
  stopifnot(is.finite(vcall("quorlet__fun", h, p)))
  fun <- function() vcall("quorlet__fun", h, p)
  tape <- tape_memory(h, p)
  data.frame(observations = mm, fun_ms = 1000 * median_time(fun),
             grad = paired_ratio(function() vcall("quorlet__grad", h, p), fun),
             tape_bytes_per_obs = tape[["bytes"]] / tape[["observations"]])
})
cat("\nGradient on one series, P = 10, a quarter averages (grad in objectives)\n")
print(format(do.call(rbind, longRows), digits = 3), row.names = FALSE)
cat("Goal: grad <= 3 at 1,000 and at 100,000 observations.\n")

# The parallel gradient on 16 series (10 parameters, a quarter averages): wall time per call with
# 1, 2 and 4 threads, relative to one thread, and the serial gradient for scale.
set.seed(99)
panel <- build(sets[["10"]], simulate_data(m, TRUE, nSeries = 16), exo, nSeries = 16)
hp <- handle(panel, grainSize = 1L)
pp <- panel$par
stopifnot(is.finite(vcall("quorlet__fun", hp, pp)))
tSerial <- median_time(function() vcall("quorlet__grad", hp, pp))
with_threads <- function(k) function() {
  RcppParallel::setThreadOptions(numThreads = k)
  vcall("quorlet__parallelgrad", hp, pp)
}
panelRows <- lapply(c(1L, 2L, 4L), function(k) {
  t <- median_time(with_threads(k))
  # against one thread, timed in the same rounds
  data.frame(threads = k, parallelgrad_ms = 1000 * t,
             speedup = if (k == 1L) 1 else paired_ratio(with_threads(1L), with_threads(k)))
})
RcppParallel::setThreadOptions(numThreads = threads)
panelTable <- do.call(rbind, panelRows)
cat(sprintf("\nParallel gradient, 16 series, P = 10, %d observations (serial grad %.2f ms)\n",
            m, 1000 * tSerial))
print(format(panelTable, digits = 3), row.names = FALSE)
cat("Goal: speedup >= 1.7 with 2 threads.\n")

# The goals of the derivative passes, before and after in one process
# (bench/support/before-after.R).
source(file.path("bench", "support", "before-after.R"))
before_after("derivatives in objectives", function(lib, root) {
  set.seed(7)
  out <- numeric(0)
  for (P in c(9, 20)) {
    m <- if (P == 9) bench_full_model(2, cumsum(rexp(2000))) else
      bench_full_model(3, cumsum(rexp(2000)), start = 2)
    stopifnot(length(m$par) == P)
    out[[paste0("fun", P)]] <- bench_seconds(bench_call(m, "quorlet__fun"))
    out[[paste0("hess", P)]] <- bench_seconds(bench_call(m, "quorlet__hess"), 3)
  }
  for (N in c(1000, 100000)) {
    m <- bench_full_model(2, cumsum(rexp(N)))
    out[[paste0("f", N)]] <- bench_seconds(bench_call(m, "quorlet__fun"), 3)
    out[[paste0("g", N)]] <- bench_seconds(bench_call(m, "quorlet__grad"), 3)
  }
  out
}, list(
  list(label = "Hessian in P objectives, P = 9", op = "<=", target = 6,
       value = function(f, b) f[["hess9"]] / (9 * f[["fun9"]])),
  list(label = "Hessian in P objectives, P = 20", op = "<=", target = 6,
       value = function(f, b) f[["hess20"]] / (20 * f[["fun20"]])),
  list(label = "gradient in objectives, 1,000 points", op = "<=", target = 3,
       value = function(f, b) f[["g1000"]] / f[["f1000"]]),
  list(label = "gradient in objectives, 100,000 points", op = "<=", target = 3,
       value = function(f, b) f[["g1e+05"]] / f[["f1e+05"]])
))

# The Hessian's route: the forward pair sets (quorlet__hess) against forward-over-reverse (the
# reverse pass run once per parameter direction on first-order jets). The latter is not built; a
# lower bound of its cost comes from passes that are: per direction, one tangent carried forward
# (the forward first-order pass of quorlet__partial over P) and the reverse pass on jets, which
# costs at least twice the plain reverse pass (a jet product is a value and two products).
route_round <- function() callr::r(function(lib, root) {
  source(file.path(root, "bench", "support", "before-after.R"))
  bench_load(lib, root)
  do.call(rbind, lapply(c(9, 20), function(P) {
    set.seed(7)
    m <- if (P == 9) bench_full_model(2, cumsum(rexp(2000))) else
      bench_full_model(3, cumsum(rexp(2000)), start = 2)
    f <- bench_seconds(bench_call(m, "quorlet__fun"), 3)
    h <- bench_seconds(bench_call(m, "quorlet__hess"), 3)
    g <- bench_seconds(bench_call(m, "quorlet__grad"), 3)
    s <- bench_seconds(bench_call(m, "quorlet__partial"), 3)
    data.frame(P = P, grad = g / f, forward_first = s / f, pair_sets_per_P = h / (P * f),
               forward_over_reverse_per_P_at_least = ((s - f) / P + 2 * (g - f)) / f)
  }))
}, list(lib = Sys.getenv("VELMORA_LIB"), root = getwd()))
rounds <- lapply(1:3, function(r) route_round())
route <- rounds[[1]]
for (col in names(route)[-1])
  route[[col]] <- apply(sapply(rounds, `[[`, col), 1, stats::median)
cat("\nThe Hessian's route, in objectives (2,000 points; medians of 3 rounds)\n")
print(format(route, digits = 3), row.names = FALSE)
