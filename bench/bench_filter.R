# Cost of one objective evaluation (quorlet__fun) per observation, for instants and interval
# averages, next to stats::KalmanLike on the equivalent regularly sampled AR(1)-plus-noise model,
# and the fixed cost of a call on a 10-observation model. Run by `make bench`; not a test.
#
#   Rscript bench/bench_filter.R
# VELMORA_LIB: library folder holding velmora (default: the normal library).
# VELMORA_BENCH_CROWDED=0 skips the points crowded into one interval (a filter that keeps every
# point inside an interval needs tens of GB there).
# Every figure is the median of several runs of a loop of calls, measured in this one process.

source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start(models = TRUE)

objective <- function(m) {
  h <- new_handle(m)
  par <- vm_par(h, m$par)
  function() vm_call("quorlet__fun", h, par)
}

drift2 <- matrix(c("a11", "a21", "a12", "a22"), 2)
par2 <- c(m1 = 0.2, m2 = -0.4, a11 = 1.2, a21 = -0.3, a12 = 0.5, a22 = 0.9,
          l11 = 0.8, l21 = 0.3, l22 = 0.6)
model2 <- function(data) {
  vm_model(n = 2, drift = drift2, diffusion = matrix(c("l11", "l21", 0, "l22"), 2),
           theta = c("m1", "m2"), par = par2, data = data)
}
model3 <- function(data) {
  vm_model(n = 3, drift = matrix(c("a11", -0.2, 0.1, 0.3, "a22", -0.1, 0, 0.2, "a33"), 3),
           diffusion = c("l1", 0.2, "l2", 0.1, 0.1, "l3"), theta = c("m1", "m2", "m3"),
           par = c(m1 = 0.1, m2 = -0.2, m3 = 0.3, a11 = 1.1, a22 = 0.8, a33 = 1.4,
                   l1 = 0.9, l2 = 0.7, l3 = 0.5),
           data = data)
}
instants <- function(times, n) {
  data.frame(series = 0, variable = sample(0:(n - 1), length(times), TRUE), time = times,
             value = rnorm(length(times)), group = -1, w = 0.1)
}

set.seed(11)
rows <- list()
add <- function(case, nObs, us, ...) {
  rows[[length(rows) + 1]] <<- data.frame(case = case, observations = nObs,
                                          us_per_obs = signif(us, 3), ..., check.names = FALSE)
}

# n = 1, unit steps: AR(1) with phi = exp(-a) plus noise of variance w, stationary start.
N1 <- 20000
a <- 0.7; s <- 1.1; w <- 0.3; mu <- 0.5
phi <- exp(-a); q <- s^2 * (1 - phi^2) / (2 * a)
x <- stats::filter(rnorm(N1, sd = sqrt(q)), phi, method = "recursive")
y <- mu + as.numeric(x) + rnorm(N1, sd = sqrt(w))
m1 <- vm_model(n = 1, drift = "a", diffusion = "s", theta = "mu",
               par = c(a = a, s = s, mu = mu),
               data = data.frame(series = 0, variable = 0, time = seq_len(N1), value = y,
                                 group = -1, w = w))
f1 <- objective(m1)
kmod <- list(T = matrix(phi), Z = 1, h = w, V = matrix(q), a = 0, P = matrix(q / (1 - phi^2)),
             Pn = matrix(q / (1 - phi^2)))
fk <- function() stats::KalmanLike(y - mu, kmod)
kl <- fk()
kalmanLogLik <- -0.5 * N1 * (log(2 * pi) + 2 * kl$Lik - log(kl$s2) + kl$s2)
usV <- us_per_obs(f1, N1)
usK <- us_per_obs(fk, N1)
add("n = 1 regular (quorlet__fun)", N1, usV)
add("n = 1 regular (stats::KalmanLike)", N1, usK)
cat(sprintf("n = 1 regular: quorlet__fun / KalmanLike = %.2f, log-likelihood difference %.2g\n",
            usV / usK, -f1() - kalmanLogLik))

N2 <- 10000
add("n = 2 regular instants", N2, us_per_obs(objective(model2(instants(seq_len(N2), 2))), N2))
add("n = 2 irregular instants", N2,
    us_per_obs(objective(model2(instants(cumsum(rexp(N2, 1)), 2))), N2))
add("n = 3 irregular instants", N2,
    us_per_obs(objective(model3(instants(cumsum(rexp(N2, 1)), 3))), N2))

# A quarter of the observations are averages over [t - L, t].
N4 <- 4000
for (L in c(0.5, 2, 8, 32, 128)) {
  d <- instants(cumsum(rexp(N4, 1)), 2)
  avg <- sample(N4, N4 %/% 4)
  d$start <- d$time
  d$end <- d$time
  d$start[avg] <- d$time[avg] - L
  d$time <- NULL
  d <- d[d$start > 0 | d$start == d$end, ]
  add(sprintf("n = 2, a quarter averages of length %g", L), nrow(d),
      us_per_obs(objective(model2(d)), nrow(d)))
}

# k output times (or k instants) inside one average over [0, 100]: the objective and the
# histories should cost time linear in k and little memory.
crowded <- function(k, kind) {
  d <- data.frame(series = 0, variable = c(0, 1), value = c(0.1, 0.2), group = -1, w = 0.1,
                  start = c(0, 0), end = c(0, 100))
  inside <- sort(runif(k, 0.1, 99.9))
  out <- numeric(0)
  if (kind == "instants") {
    d <- rbind(d, data.frame(series = 0, variable = 0, value = rnorm(k), group = -1, w = 0.1,
                             start = inside, end = inside))
  } else {
    out <- inside
  }
  m <- vm_model(n = 2, drift = drift2, diffusion = matrix(c("l11", "l21", 0, "l22"), 2),
                theta = c("m1", "m2"), par = par2, data = d, outputTimes = out)
  h <- new_handle(m)
  p <- vm_par(h, m$par)
  c(objective = seconds_per_call(function() vm_call("quorlet__fun", h, p), 1, 3),
    histories = seconds_per_call(function() vm_call("quorlet__hist", h, p), 1, 3))
}
peak_rss_mb <- function() {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  line <- grep("^VmHWM:", status, value = TRUE)
  if (length(line) == 0) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
crowd <- list()
if (Sys.getenv("VELMORA_BENCH_CROWDED", "1") != "0") {
  for (kind in c("output times", "instants")) {
    t1 <- crowded(1000, kind)
    t3 <- crowded(3000, kind)
    crowd[[kind]] <- data.frame(inside = kind, seconds_1000 = signif(t1, 3),
                                seconds_3000 = signif(t3, 3), ratio = round(t3 / t1, 2),
                                call = names(t1))
  }
}

# The fixed cost of a call: the intercept of the call time against the number of irregular
# instants (n = 2), from 10 and 1,000 observations, next to the whole call on 10.
t1000 <- cumsum(rexp(1000, 1))
call10 <- seconds_per_call(objective(model2(instants(t1000[1:10], 2))), 20000)
call1000 <- seconds_per_call(objective(model2(instants(t1000, 2))), 200)
fixed <- call10 - 10 * (call1000 - call10) / 990

cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("\nfixed cost of one call: %.1f us (a whole call on 10 observations: %.1f us)\n",
            1e6 * fixed, 1e6 * call10))
if (length(crowd) > 0) {
  cat("\n1,000 and 3,000 points inside one averaging interval (linear: ratio about 3):\n")
  print(do.call(rbind, crowd), row.names = FALSE)
}
cat(sprintf("peak resident memory of this process: %.0f MB\n", peak_rss_mb()))

# The goals of the small-n kernels and the O(n^3) step, before and after in one process
# (bench/support/before-after.R).
source(file.path("bench", "support", "before-after.R"))
before_after("objective per point and per step", function(lib, root) {
  set.seed(5)
  N1 <- 20000
  ar <- bench_ar1(N1)
  out <- c(n1 = bench_seconds(bench_call(ar$model, "quorlet__fun")) / N1,
           kalman = bench_seconds(function() stats::KalmanLike(ar$y, ar$kalman)) / N1,
           n2 = bench_seconds(bench_call(bench_full_model(2, cumsum(rexp(10000))),
                                         "quorlet__fun")) / 10000)
  for (n in c(4, 12)) {
    m <- bench_full_model(n, cumsum(rexp(200)))
    out[[paste0("fun", n)]] <- bench_seconds(bench_call(m, "quorlet__fun")) / 200
    out[[paste0("grad", n)]] <- bench_seconds(bench_call(m, "quorlet__grad"), 3) / 200
  }
  out
}, list(
  list(label = "n = 1 regular: quorlet__fun / stats::KalmanLike per point", op = "<=",
       target = 3, value = function(f, b) f[["n1"]] / f[["kalman"]]),
  list(label = "n = 2 irregular: speedup over the baseline", op = ">=", target = 2,
       value = function(f, b) if (is.null(b)) NA_real_ else b[["n2"]] / f[["n2"]]),
  list(label = "objective per step: growth exponent in n, 4 to 12", op = "<=", target = 3,
       value = function(f, b) log(f[["fun12"]] / f[["fun4"]]) / log(3)),
  list(label = "gradient per step: growth exponent in n, 4 to 12", op = "<=", target = 3.3,
       value = function(f, b) log(f[["grad12"]] / f[["grad4"]]) / log(3))
))
