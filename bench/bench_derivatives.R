# Cost of the derivative entry points relative to one objective evaluation, for a two-state
# model with 2,000 irregular observations (a quarter of them interval averages) and 4, 10 and
# 20 free parameters. Run by `make bench`; not a test.
#
#   Rscript bench/bench_derivatives.R
# VELMORA_LIB: library folder holding velmora (default: the normal library);
# VELMORA_BENCH_THREADS: worker threads of the parallel gradient (default 4).

lib <- Sys.getenv("VELMORA_LIB", "")
if (nzchar(lib)) library(velmora, lib.loc = lib) else library(velmora)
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

# Two states, two observation groups indexed by group, a variance covariate, two covariates.
# `free` names the parameters that are free; the others keep their values in `value`.
build <- function(free, data, exo, outputTimes = numeric(0)) {
  value <- c(x1 = 0.2, x2 = -0.1, m1 = 0.5, m2 = -0.3, g1 = 0.25,
             a11 = 1.1, a21 = -0.2, a12 = 0.3, a22 = 0.8, l11 = 0.9, l21 = 0.2, l22 = 0.6,
             v0 = 0.05, v1 = 0.08, k0 = 0.3, k1 = 0.2, p0 = 1.0, p1 = 1.3, b1 = 0.4, b2 = -0.2)
  term <- function(names) lapply(names, function(n) if (n %in% free) n else value[[n]])
  hasStart <- any(c("x1", "x2") %in% free)
  terms <- list(
    start = term(c("x1", "x2")), theta = term(c("m1", "m2")), groupOffset = c(list(0), term("g1")),
    drift = term(c("a11", "a21", "a12", "a22")), lhs = list(1, 0, 0, 1),
    diffusion = term(c("l11", "l21", "l22")), extraVarAdd = term(c("v0", "v1")),
    extraVarMult = term(c("k0", "k1")), extraVarPow = term(c("p0", "p1")),
    beta = term(c("b1", "b2"))
  )
  S <- lapply(terms, spec_rows, parNames = free)
  m <- nrow(data)
  args <- list(
    value[free], c(0L, 0L, 0L, 0L), 0, if (hasStart) S$start else NULL, S$theta,
    S$groupOffset, S$drift, S$lhs, S$diffusion, S$extraVarAdd, S$extraVarMult, S$extraVarPow,
    S$beta, as.numeric(seq_len(m)), as.integer(data$series), as.integer(data$variable),
    as.integer(data$group), data$start, data$end, exo, data$value, data$w, c(1, 1.5),
    outputTimes, c(1, 0, 2, 1), 80L, 1L
  )
  list(args = args, par = unname(value[free]))
}

handle <- function(model, derivStep = 0, grainSize = 1L) {
  a <- model$args
  a[[3]] <- derivStep
  a[[27]] <- as.integer(grainSize)
  do.call(.Call, c(list("quorlet__new"), a, list(PACKAGE = "velmora")))
}

set.seed(2024)
m <- 2000
ends <- cumsum(rexp(m, 4))
avg <- seq_len(m) %% 4 == 0  # a quarter are averages over the time since the point before
starts <- ends
starts[avg] <- c(0, ends)[which(avg)]
data <- data.frame(series = 0L, variable = sample(0:1, m, TRUE), group = sample(0:1, m, TRUE),
                   start = starts, end = ends, value = rnorm(m), w = runif(m, 0.5, 1.5))
exo <- cbind(rnorm(m), runif(m))

sets <- list(
  `4` = c("m1", "m2", "a11", "a22"),
  `10` = c("m1", "m2", "a11", "a21", "a12", "a22", "l11", "l21", "l22", "v0"),
  `20` = c("x1", "x2", "m1", "m2", "g1", "a11", "a21", "a12", "a22", "l11", "l21", "l22",
           "v0", "v1", "k0", "k1", "p0", "p1", "b1", "b2")
)

# Median wall time of one call of f() in seconds: cheap calls are timed in batches of at least
# 20 ms, and as many batches are taken as fit in the budget (at least 3, at most 25).
median_time <- function(f, budget = 3) {
  elapsed <- function(k) {
    start <- Sys.time()
    for (i in seq_len(k)) f()
    as.numeric(difftime(Sys.time(), start, units = "secs")) / k
  }
  first <- elapsed(1)
  k <- max(1L, as.integer(ceiling(0.02 / max(first, 1e-6))))
  batches <- max(3L, min(25L, as.integer(budget / max(first * k, 1e-6))))
  median(vapply(seq_len(batches), function(b) elapsed(k), 0))
}

# Warm up (page faults, thread pool, clock) before the first measurement.
warm <- build(sets[[1]], data, exo)
invisible(median_time(function() vcall("quorlet__fun", handle(warm), warm$par), budget = 1))

rows <- lapply(names(sets), function(P) {
  model <- build(sets[[P]], data, exo)
  h <- handle(model)
  hBlocks <- handle(model, grainSize = ceiling(length(model$par) / threads))
  hNum <- handle(model, derivStep = 1e-4)
  p <- model$par
  stopifnot(is.finite(vcall("quorlet__fun", h, p)))
  tFun <- median_time(function() vcall("quorlet__fun", h, p))
  ratio <- function(f) median_time(f) / tFun
  data.frame(
    P = as.integer(P), fun_ms = 1000 * tFun,
    grad = ratio(function() vcall("quorlet__grad", h, p)),
    parallelgrad = ratio(function() vcall("quorlet__parallelgrad", h, p)),
    parallelgrad_blocks = ratio(function() vcall("quorlet__parallelgrad", hBlocks, p)),
    hess = ratio(function() vcall("quorlet__hess", h, p)),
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
