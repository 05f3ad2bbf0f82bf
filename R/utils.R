# Small internal helpers shared by the front end.

# Errors of the front end are about the user's input, not about where in our code they arose.
vm_stop <- function(...) stop(paste0(...), call. = FALSE)

vm_warn <- function(...) warning(paste0(...), call. = FALSE)

vm_quote <- function(x) paste0("'", x, "'")

vm_list <- function(x, max = 8) {
  x <- as.character(x)
  if (length(x) > max) x <- c(x[seq_len(max)], "...")
  paste(x, collapse = ", ")
}

# A whole number that R's integers hold (larger ones would turn into NA with a coercion warning).
vm_is_count <- function(x, min = 0) {
  is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) && x >= min && x == round(x) &&
    x <= .Machine$integer.max
}

# The native routines by their registered symbols (objects of the namespace that useDynLib
# makes), so that each call names its routine and its arguments literally; users may still call
# them by name, .Call("quorlet__fun", handle, par, PACKAGE = "velmora"). The simulation entry
# point (velmora__ousiminputs: ousim's 22 arguments and the inputs) is called where they are
# built (R/ou_simulate.R).
vm_call <- function(name, ...) {
  a <- list(...)
  switch(name,
         velmora__model = .Call(velmora__model, a[[1]]),
         quorlet__fun = .Call(quorlet__fun, a[[1]], a[[2]]),
         quorlet__grad = .Call(quorlet__grad, a[[1]], a[[2]]),
         quorlet__hess = .Call(quorlet__hess, a[[1]], a[[2]]),
         quorlet__partial = .Call(quorlet__partial, a[[1]], a[[2]]),
         quorlet__parallelgrad = .Call(quorlet__parallelgrad, a[[1]], a[[2]]),
         quorlet__hist = .Call(quorlet__hist, a[[1]], a[[2]]),
         quorlet__histrand = .Call(quorlet__histrand, a[[1]], a[[2]], a[[3]]),
         quorlet__endopt = .Call(quorlet__endopt, a[[1]]),
         velmora__fungrad = .Call(velmora__fungrad, a[[1]], a[[2]]),
         velmora__innovations = .Call(velmora__innovations, a[[1]], a[[2]]),
         velmora__tapememory = .Call(velmora__tapememory, a[[1]], a[[2]]),
         velmora__predictive = .Call(velmora__predictive, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]],
                                     a[[6]], a[[7]]),
         velmora__predictivedesign = .Call(velmora__predictivedesign, a[[1]], a[[2]], a[[3]],
                                           a[[4]], a[[5]], a[[6]], a[[7]], a[[8]]),
         stop("no native routine ", name, call. = FALSE))
}

