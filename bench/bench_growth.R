# Growth of simulation and prediction with the size of the request: ou_simulate on one series of
# 10^4, 10^5 and 10^6 grid times and on 100 ... 10,000 series of 19 times, predict at 10^3 ...
# 10^5 newdata rows, and predict for one series of a 2,000-series fit against that series fitted
# alone. Each row prints the time and its ratio to the row before; ten times the size should cost
# at most twelve times the time. VELMORA_BENCH_SMALL=1 runs sizes ten times smaller and stops one
# size short (for builds that grow faster than linearly).
source(file.path("bench", "helpers", "setup.R"))
lib <- bench_start()
small <- nzchar(Sys.getenv("VELMORA_BENCH_SMALL"))

best <- function(run, n = 3) best_of(run, n)[1]

growth <- function(label, sizes, run, n = 3) {
  times <- vapply(sizes, function(s) best(function() run(s), if (s == max(sizes)) 1 else n),
                  numeric(1))
  out <- data.frame(case = label, size = format(sizes, big.mark = ",", scientific = FALSE),
                    seconds = signif(times, 3),
                    growth = c(NA, signif(times[-1] / times[-length(times)], 3)),
                    size_ratio = c(NA, sizes[-1] / sizes[-length(sizes)]))
  print(out, row.names = FALSE)
  cat("\n")
  invisible(out)
}

m1 <- ou_model(1, series = 1, groups = character(0), error = "add")
par1 <- c(1, 1.2, 0, 0.1)
names(par1) <- m1$structure$par_names

sizes <- if (small) c(1e3, 1e4) else c(1e4, 1e5, 1e6)
growth("ou_simulate, grid times of one series", sizes, function(n) {
  ou_simulate(m1, par1, times = seq(0, by = 0.1, length.out = n), seed = 1)
})

series_sizes <- if (small) c(10, 100) else c(100, 1000, 10000)
growth("ou_simulate, series of 19 times", series_sizes, function(k) {
  mk <- ou_model(1, series = k, groups = character(0), error = "add")
  set.seed(2)
  req <- data.frame(series = rep(seq_len(k), each = 19), time = runif(19 * k, 0, 50))
  ou_simulate(mk, par1, req, seed = 1)
})

lake <- data.frame(time = as.numeric(time(LakeHuron)), value = as.numeric(LakeHuron))
fit <- ou_fit(ou_model(1), lake)
row_sizes <- if (small) c(1e3, 1e4) else c(1e3, 1e4, 1e5)
growth("predict, newdata rows (unsorted)", row_sizes, function(n) {
  set.seed(3)
  predict(fit, data.frame(time = runif(n, 1870, 1980)), type = "observation")
})

n_panel <- if (small) 200 else 2000
mk <- ou_model(1, series = n_panel, groups = character(0), error = "add")
set.seed(4)
req <- data.frame(series = rep(seq_len(n_panel), each = 19), time = runif(19 * n_panel, 0, 50))
panel <- ou_simulate(mk, par1, req, seed = 5)
fit_panel <- ou_fit(mk, panel, columns = c(series = "series"), hessian = FALSE)
alone <- panel[panel$series == "7", ]
fit_alone <- suppressWarnings(ou_fit(ou_model(1, series = "7", groups = character(0), error = "add"), alone,
                    columns = c(series = "series"), init = coef(fit_panel), hessian = FALSE))
t_one <- best(function() predict(fit_panel, times = seq(0, 50, by = 0.5), series = "7"))
t_alone <- best(function() predict(fit_alone, times = seq(0, 50, by = 0.5)))
print(data.frame(case = c(paste0("predict, one series of ", n_panel), "predict, that series alone"),
                 seconds = signif(c(t_one, t_alone), 3),
                 ratio = c(signif(t_one / t_alone, 3), NA)), row.names = FALSE)
