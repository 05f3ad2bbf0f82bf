# Inputs that drive the state, as the data give them: the columns, the events and their units.

# The input columns of the model (rows x inputs), numeric; NULL without inputs.
vm_input_columns <- function(model, data) {
  z <- names(model$inputs)
  if (length(z) == 0) return(NULL)
  vm_require_columns(z, data, "input")
  for (name in z) {
    x <- data[[name]]
    if ((!is.null(dim(x)) && NCOL(x) != 1) || (!is.numeric(x) && !all(is.na(x)))) {
      vm_stop("input column ", vm_quote(name), " must be a numeric column (found ",
              class(x)[1], ")")
    }
    if (any(is.infinite(x))) {
      vm_stop("input column ", vm_quote(name), " must be finite or NA; row ",
              which(is.infinite(x))[1], " is ", x[is.infinite(x)][1])
    }
  }
  X <- as.matrix(as.data.frame(lapply(data[z], as.numeric)))
  colnames(X) <- z
  X
}

# The events of the inputs: each row that gives an input, at its time (an interval's start),
# in a series with observations. A held input given two values at one time of a series is
# refused.
vm_input_events <- function(model, inp, rows, series, start, series_names) {
  if (is.null(inp)) return(NULL)
  text <- if (is.null(series)) rep(series_names$levels[1], length(rows)) else
    vm_as_text(series[rows])
  s <- match(text, series_names$levels) - 1L
  keep <- !is.na(s)
  rows <- rows[keep]
  ev <- list(series = s[keep], time = start[rows], values = inp[rows, , drop = FALSE],
             rows = rows)
  held <- which(model$inputs == "hold")
  for (j in held) {
    v <- ev$values[, j]
    on <- !is.na(v)
    key <- paste(ev$series[on], ev$time[on])
    n_distinct <- tapply(v[on], key, function(x) length(unique(x)))
    if (any(n_distinct > 1)) {
      bad <- names(n_distinct)[n_distinct > 1][1]
      r <- ev$rows[on][key == bad]
      vm_stop("held input ", vm_quote(names(model$inputs)[j]), " has different values at one ",
              "time of one series (rows ", vm_list(r), ": ", vm_list(format(v[on][key == bad])),
              "); give one value per time")
    }
  }
  ev
}

# The unit of each input on the internal scale: the root mean square of its non-zero values.
vm_input_scale <- function(prep) {
  v <- prep$inputs$values
  if (is.null(v)) return(NULL)
  apply(v, 2, function(x) {
    x <- x[!is.na(x) & x != 0]
    if (length(x)) sqrt(mean(x^2)) else 1
  })
}
