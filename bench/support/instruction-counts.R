# Instructions per point of the objective, counted by valgrind's callgrind in child R processes: a
# figure that the load of a shared machine does not move, beside the timed medians of
# bench_filter.R. Each count is the difference between a child that calls the entry point 11 times
# and one that calls it once, divided by 10 calls and the points of the model, so that starting R
# and building the model cancel out. Not run by `make bench` (about a minute per library):
#
#   Rscript bench/support/instruction-counts.R
# VELMORA_LIB: the library under test; VELMORA_BASELINE_LIB: the one before (optional), as for
# before-after.R.

child <- function(lib, root, case, calls) {
  source(file.path(root, "bench", "support", "before-after.R"))
  bench_load(lib, root)
  set.seed(5)
  ar <- bench_ar1(20000)
  f <- switch(case,
    n1 = bench_call(ar$model, "quorlet__fun"),
    kalman = function() stats::KalmanLike(ar$y, ar$kalman),
    n2 = bench_call(bench_full_model(2, cumsum(rexp(10000))), "quorlet__fun"))
  for (i in seq_len(calls)) f()
}
points <- c(n1 = 20000, kalman = 20000, n2 = 10000)

instructions <- function(lib, case, calls) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(paste("child <-", paste(deparse(child), collapse = "\n")),
               sprintf("child(%s, %s, %s, %d)", deparse(lib), deparse(getwd()), deparse(case),
                       calls)),
             script)
  out <- system2(file.path(R.home("bin"), "R"),
                 c("-d", shQuote("valgrind --tool=callgrind --callgrind-out-file=/dev/null"),
                   "--vanilla", "-s", "-f", script),
                 stdout = TRUE, stderr = TRUE)
  line <- grep("I\\s+refs:", out, value = TRUE)
  if (length(line) == 0) stop("no instruction count from callgrind:\n", paste(tail(out, 5), collapse = "\n"))
  as.numeric(gsub("[^0-9]", "", sub(".*refs:", "", line[1])))
}
# The counts of several (library, case) pairs, three children at a time.
per_point <- function(jobs) {
  runs <- expand.grid(job = seq_along(jobs), calls = c(1L, 11L))
  n <- unlist(parallel::mclapply(seq_len(nrow(runs)), function(r) {
    j <- jobs[[runs$job[r]]]
    instructions(j$lib, j$case, runs$calls[r])
  }, mc.cores = 3))
  vapply(seq_along(jobs), function(i) {
    (n[runs$job == i & runs$calls == 11L] - n[runs$job == i & runs$calls == 1L]) / 10 /
      points[[jobs[[i]]$case]]
  }, 0)
}

if (!nzchar(Sys.which("valgrind"))) {
  cat("valgrind is not installed: no instruction counts\n")
} else {
  libs <- c(before = Sys.getenv("VELMORA_BASELINE_LIB"), after = Sys.getenv("VELMORA_LIB"))
  libs <- libs[nzchar(libs) & dir.exists(file.path(libs, "velmora"))]
  if (!"after" %in% names(libs)) libs[["after"]] <- ""
  jobs <- c(list(list(lib = libs[["after"]], case = "kalman")),
            unlist(lapply(libs, function(lib) lapply(c("n1", "n2"), function(case)
              list(lib = lib, case = case))), recursive = FALSE))
  figures <- per_point(jobs)
  kalman <- figures[1]
  counts <- matrix(figures[-1], 2, length(libs), dimnames = list(c("n1", "n2"), names(libs)))
  cat("\ninstructions per point of quorlet__fun (callgrind, 11 calls minus 1):\n")
  print(round(counts))
  cat(sprintf("stats::KalmanLike on the n = 1 data: %.0f per point\n", kalman))
  cat(sprintf("n = 1 regular: quorlet__fun / KalmanLike = %.2f (goal <= 3)\n",
              counts["n1", "after"] / kalman))
  if ("before" %in% colnames(counts))
    cat(sprintf("n = 2 irregular: before / after = %.2f (goal >= 2)\n",
                counts["n2", "before"] / counts["n2", "after"]))
}
