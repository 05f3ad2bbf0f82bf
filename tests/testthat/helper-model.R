# Builds the 27 arguments of the model constructor from a model written in natural terms, and
# keeps a table of small ready models for the tests.
#
# API
#
# vm_model(n, nSeries = 1, nGroups = 0, drift, lhs = NULL, diffusion, theta, start = NULL,
#          groupOffset = NULL, extraVarAdd = NULL, extraVarMult = NULL, extraVarPow = NULL,
#          varCenter = numeric(0), indexByGroup = FALSE, beta = NULL, par = NULL,
#          parNames = NULL, data, exo = NULL, outputTimes = numeric(0), level = 0,
#          derivStep = 0, screenWidth = 80L, grainSize = 1L)
#   Every model term is a vector or matrix whose entries are either fixed numbers or the names of
#   free parameters: a numeric vector/matrix (all fixed), a character vector/matrix (strings that
#   parse as numbers are fixed, others are names), or a list (matrix) of numbers and strings.
#   An entry "-name" is minus the parameter. Equal names share one parameter.
#     drift       n x n unscaled drift A0 (column-major, as R stores matrices)
#     lhs         n x n left-hand-side matrix P (default identity); A = P^-1 A0
#     diffusion   n x n matrix whose lower triangle is the factor L (upper part ignored), or the
#                 n(n+1)/2 lower-triangle entries row by row; Q = P^-1 L, Sigma = Q Q'
#     theta       length n (shared by all series) or n x nSeries (per series)
#     start       NULL (stationary start) or length n (fixed start at the series' first time)
#     groupOffset NULL / length nGroups (shared) / nGroups x nSeries (per series)
#     extraVarAdd, extraVarMult, extraVarPow, varCenter: one entry per index, the index being
#                 the group (indexByGroup = TRUE) or the observed component (FALSE)
#     beta        NULL or one coefficient per covariate (column of exo)
#     loadings    NULL, or a (observed variables) x n matrix L: an observation of variable k
#                 sees L[k, ] x (the data's variable then indexes observed variables, and so do
#                 the variance terms indexed by component); passed in argument 14
#     levels      NULL, or the lower-triangular factor Lp of the covariance Psi = Lp Lp' of
#                 random per-series levels, given like diffusion; passed in argument 14 as the
#                 list element "levels"
#     design      NULL, or with levels the random design (observations x p): levels is then
#                 the factor of Psi over the n p coefficients, component by component, and an
#                 observation of component k sees its design row times component k's p of them
#   Free parameters are ordered by first appearance in the order start, theta, groupOffset,
#   drift, lhs, diffusion, extraVarAdd, extraVarMult, extraVarPow, beta, loadings, levels, unless parNames gives
#   the order. par: named (or ordered) values of the free parameters, the model's default point.
#   data: data frame with columns series, variable (0-based), value and either time (instant)
#   or start and end (start < end: average over [start, end]); optional group (default -1) and
#   w (variance covariate, default 0). exo: covariate matrix, one row per observation.
#   Returns an object of class "vm_model" with elements
#     args      named list of the 27 constructor arguments, in order (vm_arg_names)
#     par       named numeric vector of the free parameters (the default point)
#     parNames  their names
#     natural   function(par) -> list(A0, P, L, A, Q, Sigma, theta (n x 1 or n x nSeries),
#               start (NULL when stationary), groupOffset (matrix, nGroups x 1 or x nSeries),
#               extraVarAdd, extraVarMult, extraVarPow, varCenter, beta (NULL when none),
#               indexByGroup, hasStart, hasExo)
#     n, nSeries, nGroups, data (with start/end/group/w filled in), exo, outputTimes, spec (the
#               term definitions), settings (level, derivStep, screenWidth, grainSize)
# vm_update(model, ...)  rebuilds a model with some vm_model arguments replaced, e.g.
#   vm_update(m, level = 2) or vm_update(m, data = newData).
# vm_with_values(model, values)  the same model with the observed values replaced.
# vm_arg_names  names of the 27 constructor arguments.
# new_handle(x, ...)  calls quorlet__new with x$args (x a vm_model) or x (a list of 27);
#   named arguments in ... replace single constructor arguments (NULL allowed), e.g.
#   new_handle(m, derivStep = 1e-4). A handle built from a vm_model carries the attribute
#   "parNames" (the model's parameter order).
# vm_par(handle_or_model, par)  par as an unnamed numeric vector in the model's order (named
#   values are reordered by name; unnamed ones are taken as they are).
# vm_call(name, ...)  .Call(name, ..., PACKAGE = "velmora").
# vm_fun(handle, par)  the objective (minus the log-likelihood), par through vm_par.
# vm_output(expr)  the exact text printed to standard output while evaluating expr (with
#   trailing line ends); the value is attached as attribute "value".
# vm_fixtures()  named list of small ready models (see the table at its definition).
# vm_with_seed(seed, expr)  evaluates expr after set.seed(seed), restoring the caller's stream.
# expect_near(object, expected, tol, label = NULL)  elementwise |object - expected| <= tol * max(1, |expected|)
#   (relative with an absolute floor of tol); infinite values must match exactly.

vm_arg_names <- c(
  "par0", "control", "derivStep", "startSpec", "thetaSpec", "groupOffsetSpec", "driftSpec",
  "lhsSpec", "diffusionSpec", "extraVarAddSpec", "extraVarMultSpec", "extraVarPowSpec",
  "betaSpec", "obsAux", "series", "variable", "group", "startTime", "endTime", "exo", "value",
  "varianceInput", "varCenter", "outputTimes", "settings", "screenWidth", "grainSize"
)

# One term entry: list(name = NULL, sign = 1, value = fixed number).
vm_entries <- function(x) {
  if (is.null(x)) return(list())
  one <- function(e) {
    if (is.numeric(e) || is.logical(e)) return(list(name = NULL, sign = 1, value = as.numeric(e)))
    if (!is.character(e) || length(e) != 1) stop("a term entry must be a number or a name")
    num <- suppressWarnings(as.numeric(e))
    if (!is.na(num)) return(list(name = NULL, sign = 1, value = num))
    if (startsWith(e, "-")) return(list(name = substring(e, 2), sign = -1, value = 0))
    list(name = e, sign = 1, value = 0)
  }
  if (is.list(x)) lapply(x, function(e) one(e[[1]])) else lapply(as.vector(x), one)
}

vm_entry_names <- function(entries) {
  unlist(lapply(entries, function(e) e$name), use.names = FALSE)
}

# Specification rows: coefficients of the free parameters, then the constant.
vm_spec <- function(entries, parNames) {
  np <- length(parNames)
  S <- matrix(0, length(entries), np + 1)
  for (i in seq_along(entries)) {
    e <- entries[[i]]
    if (is.null(e$name)) {
      S[i, np + 1] <- e$value
    } else {
      S[i, match(e$name, parNames)] <- e$sign
    }
  }
  S
}

vm_values <- function(entries, par) {
  vapply(entries, function(e) if (is.null(e$name)) e$value else e$sign * par[[e$name]], 0)
}

# Lower triangle of L row by row: L(0,0), L(1,0), L(1,1), L(2,0), ...
vm_lower_rows <- function(x, n) {
  if (is.matrix(x) && nrow(x) == n && ncol(x) == n) {
    idx <- unlist(lapply(seq_len(n), function(r) (seq_len(r) - 1) * n + r))
    if (is.list(x)) x[idx] else as.vector(x)[idx]
  } else {
    if (length(x) != n * (n + 1) / 2) stop("diffusion: need n x n or n(n+1)/2 entries")
    x
  }
}

vm_fill_lower <- function(l, n) {
  L <- matrix(0, n, n)
  k <- 0
  for (r in seq_len(n)) for (c in seq_len(r)) {
    k <- k + 1
    L[r, c] <- l[k]
  }
  L
}

vm_model <- function(n, nSeries = 1, nGroups = 0, drift, lhs = NULL, diffusion, theta,
                     start = NULL, groupOffset = NULL, extraVarAdd = NULL, extraVarMult = NULL,
                     extraVarPow = NULL, varCenter = numeric(0), indexByGroup = FALSE,
                     beta = NULL, par = NULL, parNames = NULL, data, exo = NULL,
                     outputTimes = numeric(0), level = 0, derivStep = 0, screenWidth = 80L,
                     grainSize = 1L, loadings = NULL, levels = NULL, design = NULL) {
  # evaluated arguments (not the calls, which may draw random numbers), for vm_update
  call_args <- mget(names(formals(vm_model)), envir = environment())
  if (is.null(lhs)) lhs <- diag(n)
  perSeriesTheta <- is.matrix(theta) && ncol(theta) > 1
  # random coefficients: p terms per component, Psi over the n p (component, term) pairs
  nLevels <- n * (if (is.null(design)) 1L else ncol(design))
  terms <- list(
    start = vm_entries(start),
    theta = vm_entries(theta),
    groupOffset = vm_entries(groupOffset),
    drift = vm_entries(drift),
    lhs = vm_entries(lhs),
    diffusion = vm_entries(vm_lower_rows(diffusion, n)),
    extraVarAdd = vm_entries(extraVarAdd),
    extraVarMult = vm_entries(extraVarMult),
    extraVarPow = vm_entries(extraVarPow),
    beta = vm_entries(beta),
    loadings = vm_entries(loadings),
    levels = if (is.null(levels)) list() else vm_entries(vm_lower_rows(levels, nLevels))
  )
  if (length(terms$drift) != n * n || length(terms$lhs) != n * n) stop("drift, lhs: need n x n")
  if (!length(terms$theta) %in% c(n, n * nSeries)) stop("theta: need n or n x nSeries entries")
  if (!is.null(start) && length(terms$start) != n) stop("start: need n entries")
  found <- unique(unlist(lapply(terms, vm_entry_names), use.names = FALSE))
  if (is.null(parNames)) parNames <- if (is.null(found)) character(0) else found
  missingNames <- setdiff(found, parNames)
  if (length(missingNames)) stop("parNames lacks: ", paste(missingNames, collapse = ", "))
  np <- length(parNames)
  if (is.null(par)) par <- rep(0.5, np)
  if (!is.null(names(par))) par <- par[parNames]
  if (length(par) != np || anyNA(par)) stop("par: need one value per free parameter")
  par <- setNames(as.numeric(par), parNames)
  spec <- lapply(terms, vm_spec, parNames = parNames)

  data <- vm_fill_data(data)
  m <- nrow(data)
  if (!is.null(beta) && !is.null(exo) && nrow(exo) != m) stop("exo: one row per observation")
  args <- setNames(vector("list", 27), vm_arg_names)
  args$par0 <- unname(par)
  args$control <- c(0L, 0L, 0L, as.integer(level) + 1L)
  args$derivStep <- as.numeric(derivStep)
  args["startSpec"] <- list(if (is.null(start)) NULL else spec$start)
  args$thetaSpec <- spec$theta
  args$groupOffsetSpec <- spec$groupOffset
  args$driftSpec <- spec$drift
  args$lhsSpec <- spec$lhs
  args$diffusionSpec <- spec$diffusion
  args$extraVarAddSpec <- spec$extraVarAdd
  args$extraVarMultSpec <- spec$extraVarMult
  args$extraVarPowSpec <- spec$extraVarPow
  args["betaSpec"] <- list(if (is.null(beta)) NULL else spec$beta)
  args$obsAux <- if (is.null(loadings)) as.numeric(seq_len(m)) else spec$loadings
  if (!is.null(levels)) {
    args$obsAux <- list(loadings = if (is.null(loadings)) NULL else spec$loadings,
                        levels = spec$levels)
    if (!is.null(design)) args$obsAux$design <- unname(as.matrix(design) + 0)
  }
  args$series <- as.integer(data$series)
  args$variable <- as.integer(data$variable)
  args$group <- as.integer(data$group)
  args$startTime <- as.numeric(data$start)
  args$endTime <- as.numeric(data$end)
  args["exo"] <- list(if (is.null(exo)) NULL else unname(as.matrix(exo) + 0))
  args$value <- as.numeric(data$value)
  args$varianceInput <- as.numeric(data$w)
  args$varCenter <- as.numeric(varCenter)
  args$outputTimes <- as.numeric(outputTimes)
  args$settings <- c(nSeries, 0, nGroups, if (indexByGroup) 1 else 0)
  args$screenWidth <- as.integer(screenWidth)
  args$grainSize <- as.integer(grainSize)

  hasStart <- !is.null(start)
  hasExo <- !is.null(beta) && !is.null(exo) && length(terms$beta) > 0
  natural <- function(p = par) {
    if (!is.null(names(p))) p <- p[parNames]
    p <- setNames(as.numeric(p), parNames)
    A0 <- matrix(vm_values(terms$drift, p), n, n)
    P <- matrix(vm_values(terms$lhs, p), n, n)
    L <- vm_fill_lower(vm_values(terms$diffusion, p), n)
    A <- solve(P, A0)
    Q <- solve(P, L)
    th <- vm_values(terms$theta, p)
    go <- vm_values(terms$groupOffset, p)
    list(
      A0 = A0, P = P, L = L, A = A, Q = Q, Sigma = Q %*% t(Q),
      theta = if (length(th) == n * nSeries && nSeries > 1) matrix(th, n, nSeries) else matrix(th, n, 1),
      start = if (hasStart) vm_values(terms$start, p) else NULL,
      groupOffset = if (length(go) == nGroups * nSeries && nSeries > 1) {
        matrix(go, nGroups, nSeries)
      } else {
        matrix(go, length(go), 1)
      },
      extraVarAdd = vm_values(terms$extraVarAdd, p),
      extraVarMult = vm_values(terms$extraVarMult, p),
      extraVarPow = vm_values(terms$extraVarPow, p),
      varCenter = as.numeric(varCenter),
      beta = if (hasExo) vm_values(terms$beta, p) else NULL,
      loadings = if (is.null(loadings)) NULL else
        matrix(vm_values(terms$loadings, p), nrow(loadings), n),
      Psi = if (is.null(levels)) NULL else
        tcrossprod(vm_fill_lower(vm_values(terms$levels, p), nLevels)),
      indexByGroup = indexByGroup, hasStart = hasStart, hasExo = hasExo
    )
  }
  structure(list(
    args = args, par = par, parNames = parNames, natural = natural, n = n, nSeries = nSeries,
    nGroups = nGroups, data = data, exo = if (hasExo) unname(as.matrix(exo) + 0) else NULL,
    outputTimes = as.numeric(outputTimes), spec = spec, call_args = call_args,
    design = if (is.null(design)) NULL else unname(as.matrix(design) + 0),
    perSeriesTheta = perSeriesTheta,
    settings = list(level = level, derivStep = derivStep, screenWidth = screenWidth,
                    grainSize = grainSize)
  ), class = "vm_model")
}

vm_fill_data <- function(data) {
  data <- as.data.frame(data)
  if (!is.null(data$time)) {
    if (is.null(data$start)) data$start <- data$time
    if (is.null(data$end)) data$end <- data$time
    data$time <- NULL
  }
  if (is.null(data$group)) data$group <- rep(-1L, nrow(data))
  if (is.null(data$w)) data$w <- rep(0, nrow(data))
  data[c("series", "variable", "group", "start", "end", "value", "w")]
}

vm_update <- function(model, ...) {
  a <- model$call_args
  changes <- list(...)
  for (nm in names(changes)) a[nm] <- list(changes[[nm]])
  if (is.null(changes$par)) a$par <- model$par
  do.call(vm_model, a)
}

vm_with_values <- function(model, values) {
  d <- model$data
  d$value <- as.numeric(values)
  vm_update(model, data = d)
}

expect_near <- function(object, expected, tol, label = NULL) {
  lab <- if (is.null(label)) paste(deparse(substitute(object)), collapse = " ") else label
  act <- list(val = object, lab = lab)
  if (!is.numeric(act$val) && !is.logical(act$val)) {
    testthat::expect(FALSE, sprintf("%s is not numeric: %s", act$lab,
                                    paste(format(act$val), collapse = " ")))
    return(invisible(act$val))
  }
  x <- as.numeric(act$val)
  y <- as.numeric(expected)
  ok <- length(x) == length(y)
  err <- NA_real_
  if (ok) {
    same <- (is.infinite(y) | is.infinite(x)) & x == y
    same[is.na(same)] <- FALSE
    e <- abs(x - y) / pmax(1, abs(y))
    e[same] <- 0
    err <- if (length(e)) max(e) else 0
    ok <- !is.na(err) && err <= tol
  }
  testthat::expect(ok, sprintf("%s differs from the reference: length %d vs %d, max relative error %s > %g",
                               act$lab, length(x), length(y), format(err, digits = 3), tol))
  invisible(act$val)
}

vm_call <- function(name, ...) .Call(name, ..., PACKAGE = "velmora")

new_handle <- function(x, ...) {
  args <- if (inherits(x, "vm_model")) x$args else x
  changes <- list(...)
  for (nm in names(changes)) {
    if (!nm %in% vm_arg_names) stop("unknown constructor argument: ", nm)
    args[nm] <- list(changes[[nm]])
  }
  if (length(args) != 27) stop("need 27 constructor arguments")
  h <- do.call(.Call, c(list("quorlet__new"), unname(args), list(PACKAGE = "velmora")))
  if (inherits(x, "vm_model")) attr(h, "parNames") <- x$parNames
  h
}

# Named values are put in the model's parameter order; unnamed ones are taken as they are.
vm_par <- function(handle, par) {
  pn <- if (inherits(handle, "vm_model")) handle$parNames else attr(handle, "parNames")
  if (!is.null(names(par)) && !is.null(pn)) {
    if (!setequal(names(par), pn)) stop("par: need exactly the parameters ", toString(pn))
    par <- par[pn]
  }
  as.numeric(par)
}

vm_fun <- function(handle, par) vm_call("quorlet__fun", handle, vm_par(handle, par))

# Byte-exact console text: capture.output() cannot tell "+" from "+\n".
vm_output <- function(expr) {
  f <- tempfile()
  con <- file(f, open = "wt")
  sink(con)
  value <- tryCatch(force(expr), finally = {
    sink()
    close(con)
  })
  size <- file.size(f)
  text <- if (size > 0) readChar(f, size, useBytes = TRUE) else ""
  unlink(f)
  structure(text, value = value)
}

vm_with_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  expr
}

# Small models covering the features one at a time and together. The values are random around
# the means, not draws from the models: any values serve a likelihood comparison.
#   ou1_stat        n = 1, stationary, one series, irregular instants, variance given per obs
#   ou1_start       n = 1, fixed free start, first observation after the start time
#   ou2_series      n = 2, three series, shared mean, full drift and factor, output times
#   ou2_groups      n = 2, two series, groups with shared offsets, extra variance with a power
#                   indexed by group, variance covariate w > 0 and w <= 0, negative groups
#   ou2_pergroup    n = 2, two series, offsets per series, extra variance indexed by component
#   ou2_avg         n = 2, instants and overlapping interval averages mixed, output times
#   ou3_lhs         n = 3, non-identity lhs with free entries, stationary, covariates,
#                   averages and instants, shared names across terms
#   ou3_start_exo   n = 3, fixed start, two series, groups with offsets per series, covariates
vm_fixtures <- function() {
  vm_with_seed(20240611, {
    fx <- list()

    t1 <- cumsum(c(0.3, rexp(11, 1.5)))
    fx$ou1_stat <- vm_model(
      n = 1, drift = "a", diffusion = "s", theta = "mu",
      par = c(a = 0.8, s = 1.1, mu = 2),
      data = data.frame(series = 0, variable = 0, time = t1, value = 2 + rnorm(12),
                        w = runif(12, 0.1, 0.5))
    )

    t2 <- c(0.4, 0.9, 1.7, 2.0, 3.1, 4.4)
    fx$ou1_start <- vm_model(
      n = 1, drift = "a", diffusion = "s", theta = "mu", start = "x0",
      par = c(x0 = -1, mu = 0.5, a = 1.3, s = 0.7),
      data = rbind(
        data.frame(series = 0, variable = 0, start = 0, end = 0, value = -0.9, w = 0.05),
        data.frame(series = 0, variable = 0, start = t2, end = t2, value = rnorm(6), w = 0.2)
      )
    )

    d3 <- do.call(rbind, lapply(0:2, function(s) {
      tt <- sort(runif(7, 0, 5))
      data.frame(series = s, variable = sample(0:1, 7, TRUE), time = tt, value = rnorm(7),
                 w = 0.1 + 0.1 * s)
    }))
    fx$ou2_series <- vm_model(
      n = 2, nSeries = 3,
      drift = matrix(c("a11", "a21", "a12", "a22"), 2), diffusion = matrix(c("l11", "l21", 0, "l22"), 2),
      theta = c("m1", "m2"),
      par = c(m1 = 0.2, m2 = -0.4, a11 = 1.2, a21 = -0.3, a12 = 0.5, a22 = 0.9,
              l11 = 0.8, l21 = 0.3, l22 = 0.6),
      data = d3, outputTimes = c(0.5, 2.5, 4.5)
    )

    d4 <- do.call(rbind, lapply(0:1, function(s) {
      tt <- sort(runif(8, 0, 4))
      data.frame(series = s, variable = rep(0:1, 4), time = tt, value = rnorm(8, 1),
                 group = c(0, 1, 2, 0, -1, 1, 2, 0), w = c(0.7, 1.9, 0, 2.5, 0.3, 0.4, -1, 1.2))
    }))
    fx$ou2_groups <- vm_model(
      n = 2, nSeries = 2, nGroups = 3,
      drift = matrix(c("a", 0.2, -0.1, "b"), 2), diffusion = c("s1", 0.1, "s2"),
      theta = c("m", "m"), groupOffset = c(0, "g1", "g2"),
      extraVarAdd = c("v0", "v0", "v2"), extraVarMult = c("k", 0.5, "k"),
      extraVarPow = c("p", "p", 1), varCenter = c(1, 1.5, 0.8), indexByGroup = TRUE,
      par = c(m = 1, g1 = 0.3, g2 = -0.2, a = 0.9, b = 1.4, s1 = 0.7, s2 = 0.5,
              v0 = 0.05, v2 = 0.1, k = 0.3, p = 1.6),
      data = d4
    )

    fx$ou2_pergroup <- vm_model(
      n = 2, nSeries = 2, nGroups = 2,
      drift = matrix(c("a", 0, "c", "b"), 2), diffusion = c("s1", 0, "s2"),
      theta = c("m1", "m2"), groupOffset = matrix(c(0, "g10", "g01", "g11"), 2),
      extraVarAdd = c("v1", "v2"), extraVarMult = c("k1", "k2"), extraVarPow = c(0.5, "p"),
      varCenter = c(2, 0.5), indexByGroup = FALSE,
      par = c(m1 = 0, m2 = 1, g10 = 0.4, g01 = -0.3, g11 = 0.2, a = 1.1, c = 0.4, b = 0.7,
              s1 = 0.9, s2 = 0.4, v1 = 0.02, v2 = 0.04, k1 = 0.2, k2 = 0.1, p = 1.2),
      data = transform(d4, group = c(0, 1, 1, 0, 0, -1, 1, 1, 0, 1, 1, 0, 0, 1, -1, 1),
                       w = abs(w) + 0.2)
    )

    d6 <- data.frame(
      series = 0,
      variable = c(0, 1, 0, 1, 0, 1, 1, 0),
      start = c(0.0, 0.0, 0.5, 1.0, 1.6, 2.0, 2.2, 3.0),
      end = c(0.0, 1.5, 0.5, 2.5, 1.6, 3.0, 2.2, 4.0),
      value = rnorm(8), w = c(0.1, 0.2, 0.1, 0.05, 0.3, 0.1, 0.2, 0.15)
    )
    fx$ou2_avg <- vm_model(
      n = 2, drift = matrix(c("a11", 0.3, -0.4, "a22"), 2),
      diffusion = matrix(c("l1", "r", 0, "l2"), 2), theta = c("m1", "m2"),
      par = c(m1 = 0.1, m2 = -0.2, a11 = 0.8, a22 = 1.5, l1 = 0.9, r = 0.2, l2 = 0.5),
      data = d6, outputTimes = c(0.25, 1.0, 2.7, 4.0)
    )

    d7 <- data.frame(
      series = c(0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1),
      variable = c(0, 1, 2, 0, 2, 1, 2, 0, 1, 1, 0),
      start = c(0.0, 0.2, 0.2, 1.0, 1.4, 1.0, 0.0, 0.5, 0.5, 2.0, 2.5),
      end = c(0.0, 0.2, 1.1, 1.0, 2.0, 2.6, 0.0, 0.5, 1.8, 2.0, 3.5),
      value = rnorm(11), group = -1, w = runif(11, 0.05, 0.3)
    )
    X7 <- cbind(rnorm(11), runif(11))
    fx$ou3_lhs <- vm_model(
      n = 3, nSeries = 2,
      drift = matrix(c("a", 0.2, 0, -0.1, "b", 0.3, 0, 0.1, "c"), 3),
      lhs = matrix(c(1, "q", 0, 0, 1, 0, 0.2, 0, 1), 3),
      diffusion = matrix(c("s", 0.1, 0, 0, "s", -0.2, 0, 0, "u"), 3),
      theta = c("m", 0.5, "mu3"), beta = c("b1", "q"),
      par = c(m = 0.3, mu3 = -0.5, a = 1.0, b = 0.8, c = 1.6, q = 0.3, s = 0.7, u = 0.4,
              b1 = 0.6),
      data = d7, exo = X7, outputTimes = c(0.1, 1.5, 3.0)
    )

    d8 <- data.frame(
      series = c(0, 0, 0, 0, 1, 1, 1, 1, 1),
      variable = c(0, 2, 1, 0, 1, 0, 2, 2, 1),
      start = c(0.3, 0.6, 0.6, 1.8, 0.2, 0.7, 0.4, 1.5, 2.0),
      end = c(0.3, 0.6, 1.5, 1.8, 0.2, 0.7, 1.2, 1.5, 2.9),
      value = rnorm(9), group = c(0, 1, 1, 0, 1, -1, 0, 1, 0),
      w = c(0.5, 0, 1.5, -0.5, 2, 0.25, 0.8, 1, 0)
    )
    X8 <- matrix(rnorm(9), 9, 1)
    fx$ou3_start_exo <- vm_model(
      n = 3, nSeries = 2, nGroups = 2,
      drift = matrix(c("a", -0.2, 0.1, 0.3, "a", 0, 0, 0.2, "c"), 3),
      diffusion = c("s1", 0.2, "s2", 0, 0.1, "s3"),
      theta = c("m1", "m2", "m3"), start = c("x1", 0, "x3"),
      groupOffset = matrix(c(0, "g", "h", "g"), 2),
      extraVarAdd = c("v", "v", 0.1), extraVarMult = c(0.3, "k", 0.2), extraVarPow = c(1, "p", 2),
      varCenter = c(1, 0.7, 1.3), indexByGroup = FALSE, beta = "b",
      par = c(x1 = 0.4, x3 = -0.6, m1 = 0.1, m2 = 0.2, m3 = -0.1, g = 0.25, h = -0.15,
              a = 1.2, c = 0.9, s1 = 0.6, s2 = 0.5, s3 = 0.4, v = 0.05, k = 0.4, p = 0.8,
              b = -0.7),
      data = d8, exo = X8, outputTimes = c(0.3, 2.0)
    )
    fx
  })
}
