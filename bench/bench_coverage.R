# Fit-back study of ou_fit: 100 data sets each of three models with irregular times and a
# quarter of interval averages, fitted from the automatic starting values. For each fit:
# whether it reaches the maximum of a multi-start reference run (from the truth with two
# algorithms and from two perturbed points) to 1e-4, and whether the 95% Wald intervals cover
# the truth. Goals: every fit at the maximum; coverage 0.93-0.97 overall. With 100
# replications a coverage of one parameter has a binomial standard error of about 0.022.
source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start()

n_rep <- as.integer(Sys.getenv("VELMORA_BENCH_REPS", "100"))
cores <- min(3L, parallel::detectCores())

design <- function(n, comp = "x1", series = NULL, groups = NULL, span = 100) {
  t0 <- sort(runif(n, 0, span))
  req <- data.frame(component = sample(comp, n, TRUE), start = t0, end = t0)
  if (!is.null(series)) req$series <- sample(series, n, TRUE)
  if (!is.null(groups)) req$group <- sample(groups, n, TRUE)
  avg <- sample(n, n %/% 4)
  req$end[avg] <- req$start[avg] + runif(length(avg), 0.5, 3)
  req
}

models <- list(
  "AR(1) plus noise" = list(
    model = ou_model(1, error = "add"),
    truth = c("drift[x1,x1]" = 0.5, "sigma[x1,x1]" = 1, "theta[x1]" = 3, "var_add[x1]" = 0.3),
    design = function() design(200)),
  "bivariate, full drift" = list(
    model = ou_model(c("a", "b"), error = "add"),
    truth = c("drift[a,a]" = 1, "drift[b,a]" = -0.4, "drift[a,b]" = 0.2, "drift[b,b]" = 0.6,
              "sigma[a,a]" = 1, "sigma[b,a]" = 0.3, "sigma[b,b]" = 0.8, "theta[a]" = 5,
              "theta[b]" = -2, "var_add[a]" = 0.05, "var_add[b]" = 0.2),
    design = function() design(300, c("a", "b"))),
  "bivariate, groups and series" = list(
    model = ou_model(c("a", "b"), groups = c("g1", "g2"), error = "add",
                     series = c("s1", "s2")),
    truth = c("drift[a,a]" = 1, "drift[b,a]" = -0.4, "drift[a,b]" = 0.2, "drift[b,b]" = 0.6,
              "sigma[a,a]" = 1, "sigma[b,a]" = 0.3, "sigma[b,b]" = 0.8, "theta[a]" = 5,
              "theta[b]" = -2, "offset[g2]" = 1.5, "var_add[g1]" = 0.05, "var_add[g2]" = 0.2),
    design = function() design(400, c("a", "b"), c("s1", "s2"), c("g1", "g2")))
)

quiet_fit <- function(...) {
  tryCatch(suppressMessages(suppressWarnings(ou_fit(...))), error = function(e) NULL)
}

one <- function(spec, r) {
  set.seed(1000 + r)
  sim <- ou_simulate(spec$model, spec$truth, spec$design())
  fit <- quiet_fit(spec$model, sim)
  if (is.null(fit)) return(NULL)
  truth <- spec$truth[names(coef(fit))]
  starts <- list(truth, truth * exp(stats::rnorm(length(truth), 0, 0.3)),
                 coef(fit) * exp(stats::rnorm(length(truth), 0, 0.3)))
  ref <- vapply(starts, function(s) {
    g <- quiet_fit(spec$model, sim, init = s, hessian = FALSE)
    if (is.null(g)) -Inf else g$loglik
  }, numeric(1))
  g <- quiet_fit(spec$model, sim, init = truth, hessian = FALSE, algorithm = "NLOPT_LN_BOBYQA",
                 control = list(maxeval = 20000))
  ref <- max(ref, if (is.null(g)) -Inf else g$loglik)
  ci <- confint(fit)
  list(gap = ref - fit$loglik, passed = fit$checks$passed, attempts = nrow(fit$attempts),
       hits = ci[, 1] <= truth & truth <= ci[, 2], est = coef(fit))
}

started <- proc.time()[["elapsed"]]
rows <- list()
for (name in names(models)) {
  spec <- models[[name]]
  t0 <- proc.time()[["elapsed"]]
  res <- parallel::mclapply(seq_len(n_rep), function(r) one(spec, r), mc.cores = cores)
  res <- Filter(Negate(is.null), res)
  gap <- vapply(res, `[[`, numeric(1), "gap")
  hits <- do.call(rbind, lapply(res, `[[`, "hits"))
  est <- do.call(rbind, lapply(res, `[[`, "est"))
  per_par <- data.frame(model = name, parameter = colnames(hits), truth = spec$truth[colnames(hits)],
                        mean_estimate = colMeans(est), coverage = colMeans(hits, na.rm = TRUE),
                        row.names = NULL)
  rows[[name]] <- list(
    summary = data.frame(model = name, fits = length(res), failed = n_rep - length(res),
                         at_maximum = mean(gap <= 1e-4), worst_gap = max(gap),
                         checks_passed = mean(vapply(res, `[[`, logical(1), "passed")),
                         restarted = mean(vapply(res, `[[`, integer(1), "attempts") > 1),
                         coverage = mean(hits, na.rm = TRUE),
                         seconds = round(proc.time()[["elapsed"]] - t0, 1)),
    per_par = per_par, hits = hits)
}

cat(sprintf("Fit-back study: %d replications per model, automatic starting values\n\n", n_rep))
print(do.call(rbind, lapply(rows, `[[`, "summary")), row.names = FALSE, digits = 4)
cat("\nCoverage of 95% Wald intervals by parameter\n")
pp <- do.call(rbind, lapply(rows, `[[`, "per_par"))
pp[, c("mean_estimate", "coverage")] <- round(pp[, c("mean_estimate", "coverage")], 3)
print(pp, row.names = FALSE)
all_hits <- unlist(lapply(rows, function(x) as.vector(x$hits)))
cat(sprintf("\noverall coverage %.3f (goal 0.93-0.97); %.1f s\n", mean(all_hits, na.rm = TRUE),
            proc.time()[["elapsed"]] - started))
