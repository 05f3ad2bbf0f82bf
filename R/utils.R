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

vm_call <- function(name, ...) .Call(name, ..., PACKAGE = "velmora")

