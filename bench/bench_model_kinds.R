# Every model kind against a reference maximum, with the default fit: stationary OU (LakeHuron,
# against arima's exact AR(1) likelihood), walks from a free start (simulated, against the best
# passing attempt of starts = 8), local linear trends with their default diffuse start (austres,
# WWWusage) in three time units against the dense diffuse maximum, a walk beside an OU
# component, random levels (nlme::Oxboys, against lme with corCAR1), and one- and misspecified
# two-factor loading models (against starts = 8). A gap is the reference minus the default
# fit's log-likelihood. Run by `make bench`; not a test.
#
#   Rscript bench/bench_model_kinds.R
# VELMORA_LIB: library folder holding velmora (default: the normal library).

source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start()

quiet <- function(e) suppressWarnings(suppressMessages(e))
passed_max <- function(f) {
  ll <- f$attempts$loglik[f$attempts$passed]
  if (length(ll)) max(ll) else NA_real_
}
row <- function(kind, fit, ref) {
  data.frame(kind = kind, default = fit$loglik, reference = ref, gap = ref - fit$loglik,
             passed = isTRUE(fit$checks$passed))
}
with_multi <- function(kind, m, d) {
  f <- quiet(ou_fit(m, d))
  row(kind, f, max(passed_max(quiet(ou_fit(m, d, starts = 8))), f$loglik, na.rm = TRUE))
}
rows <- list()

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
rows[[1]] <- row("stationary OU (LakeHuron) vs arima", quiet(ou_fit(ou_model(1), lake)),
                 stats::arima(LakeHuron, c(1, 0, 0), method = "ML")$loglik)

# walks: spreads, spacings, noise shares and levels over several decades
mw <- ou_model(1, drift = matrix(0), start = "free", error = "add")
walks <- lapply(1:20, function(s) {
  set.seed(100 + s)
  n <- sample(c(30, 100, 300), 1)
  tt <- cumsum(rexp(n, 1 / exp(rnorm(1, 0, 2))))
  sig <- exp(rnorm(1, 0, 2))
  x <- cumsum(c(0, rnorm(n - 1, 0, sig * sqrt(diff(tt)))))
  data.frame(time = tt, value = 1000 * exp(rnorm(1, 0, 3)) + x +
               rnorm(n, 0, sig * exp(rnorm(1, 0, 1.5))))
})
w <- do.call(rbind, lapply(walks, function(d) with_multi("walk", mw, d)))
rows[[2]] <- data.frame(kind = "walks, free start (20 simulated): worst", default = NA,
                        reference = NA, gap = max(w$gap), passed = all(w$passed))
rows[[3]] <- data.frame(kind = "walks: below the reference by > 1e-4", default = NA,
                        reference = NA, gap = sum(w$gap > 1e-4), passed = NA)
rows[[4]] <- data.frame(kind = "walks: failing their checks", default = NA, reference = NA,
                        gap = sum(!w$passed), passed = NA)

# local linear trends with the default (diffuse) start, against the maximum of the dense
# log p(y_3, ..., y_n | y_1, y_2) with the level and slope at the first time flat (variances
# >= 0; on austres and WWWusage the noise variance's maximum lies at 0, below the fit's floor)
dense_trend_max <- function(y, tau) {
  a <- outer(tau, tau, pmin)
  b <- outer(tau, tau, pmax)
  X <- cbind(1, tau)
  B <- X[-(1:2), ] %*% solve(X[1:2, ])
  r <- y[-(1:2)] - B %*% y[1:2]
  cond <- function(p) {
    V <- p[1] * a + p[2] * (a^2 * b / 2 - a^3 / 6) + diag(p[3], length(tau))
    C <- V[-(1:2), -(1:2)] - B %*% V[1:2, -(1:2)] - V[-(1:2), 1:2] %*% t(B) +
      B %*% V[1:2, 1:2] %*% t(B)
    U <- tryCatch(chol(C), error = function(e) NULL)
    if (is.null(U)) return(-1e10)
    -0.5 * (length(r) * log(2 * pi) + 2 * sum(log(diag(U))) +
              sum(backsolve(U, r, transpose = TRUE)^2))
  }
  v <- stats::var(diff(y))
  best <- -Inf
  for (p0 in list(c(v, v, v) / 3, c(v, v / 10, 0), c(0, v, 0), c(v, 0, v))) {
    o <- stats::optim(p0, function(p) -cond(p), method = "L-BFGS-B", lower = c(0, 0, 0),
                      control = list(factr = 1e2, pgtol = 0, maxit = 2000))
    best <- max(best, -o$value)
  }
  best
}
mt <- ou_model(c("level", "slope"), drift = matrix(c(0, 0, -1, 0), 2), diffusion = "diagonal",
               theta = c(0, 0), error = "add")
units <- c(years = 1, quarters = 4, days = 365.25)
for (nm in c("austres", "WWWusage")) {
  y <- as.numeric(get(nm, asNamespace("datasets")))
  t0 <- as.numeric(time(get(nm, asNamespace("datasets"))))
  ref <- dense_trend_max(y, t0 - t0[1])
  for (u in names(units)) {
    rows[[length(rows) + 1]] <-
      row(paste0("diffuse local linear trend (", nm, "), ", u),
          quiet(ou_fit(mt, data.frame(time = units[[u]] * t0, component = "level", value = y))),
          ref)
  }
}

set.seed(5)
n <- 300
tt <- cumsum(rexp(n))
wk <- cumsum(c(0, rnorm(n - 1, 0, sqrt(diff(tt)) * 0.5)))
ou <- as.numeric(arima.sim(list(ar = 0.6), n)) * 2
beside <- data.frame(time = rep(tt, 2), component = rep(c("walk", "ou"), each = n),
                     value = c(wk + rnorm(n, 0, 0.3), ou + 5 + rnorm(n, 0, 0.3)))
mb <- ou_model(c("walk", "ou"), drift = matrix(c(0, 0, 0, NA), 2), diffusion = "diagonal",
               start = "free", error = "add")
rows[[length(rows) + 1]] <- with_multi("walk beside OU", mb, beside)

ox <- nlme::Oxboys
ox$occ <- as.numeric(ox$Occasion)
dox <- data.frame(series = as.character(ox$Subject), time = ox$occ, value = ox$height,
                  age = ox$age)
lme_ref <- nlme::lme(height ~ age, data = ox, random = ~ 1 | Subject,
                     correlation = nlme::corCAR1(form = ~ occ | Subject), method = "ML")
rows[[length(rows) + 1]] <- row("random levels (Oxboys) vs lme",
                                quiet(ou_fit(ou_model(1, random = "level", covariates = "age"),
                                             dox, columns = c(series = "series"))),
                                as.numeric(logLik(lme_ref)))

r <- 100 * diff(log(EuStockMarkets))[1:300, ]
days <- data.frame(time = rep(seq_len(300), 4), component = rep(colnames(r), each = 300),
                   value = as.vector(r))
L1 <- matrix(c(1, NA, NA, NA), 4, 1, dimnames = list(colnames(r), "market"))
rows[[length(rows) + 1]] <- with_multi("one factor (EuStockMarkets)",
                                       ou_model("market", loadings = L1, error = "add"), days)

# misspecified two-factor models: AR(1) factors at exponential spacings (in seed 6 the second
# factor is nearly white noise, in seed 8 it is white noise at the fit's bound on its rate)
L2 <- matrix(NA, 6, 2, dimnames = list(paste0("v", 1:6), c("f1", "f2")))
L2[1, ] <- c(1, 0)
L2[4, ] <- c(0, 1)
m2 <- ou_model(c("f1", "f2"), drift = "diagonal", diffusion = "diagonal", loadings = L2,
               error = "add", theta = c(NA, 0))
for (seed in c(9, 1:8)) {
  set.seed(seed)
  n <- 200
  tt <- cumsum(rexp(n))
  fac <- cbind(as.numeric(arima.sim(list(ar = 0.8), n)), as.numeric(arima.sim(list(ar = 0.3), n)))
  Lt <- cbind(c(1, 0.8, 0.5, 0, 0.4, 0.7), c(0, 0.3, 1, 1, -0.6, 0.2))
  Y <- fac %*% t(Lt) + matrix(rnorm(6 * n, 0, 0.4), n)
  two <- data.frame(time = rep(tt, 6), component = rep(paste0("v", 1:6), each = n),
                    value = as.vector(Y))
  rows[[length(rows) + 1]] <- with_multi(paste0("two factors (simulated, seed ", seed, ")"), m2,
                                         two)
}

tab <- do.call(rbind, rows)
print(tab, digits = 8, row.names = FALSE)
