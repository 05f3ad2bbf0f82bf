# Covariates given as formulas, expanded by model.matrix as R's modelling functions expand them,
# with the intercept column left out: theta is the intercept. A design keeps what the expansion
# learnt from the data it was built on (the terms with their data-dependent bases, such as
# poly's coefficients, the factor levels and the contrasts), so that other data get the same
# columns from the same levels.
#
# The API: vm_design_build(formula, data, rows) builds a design on rows of data;
# vm_design_matrix(design, data, rows) gives its columns for rows of any data (NA where a
# variable of the formula is missing); vm_design_vars(design) names the data columns it reads.

vm_is_formula <- function(x) inherits(x, "formula")

# A one-sided formula that keeps the intercept (the columns are then those of R's defaults).
vm_check_formula <- function(f, what) {
  shown <- paste(deparse(f), collapse = " ")
  if (length(f) != 2) {
    vm_stop(what, " must be a one-sided formula such as ~ age + Sex (found ", shown, ")")
  }
  tt <- tryCatch(stats::terms(f), error = function(e) {
    vm_stop(what, " (", shown, "): ", conditionMessage(e))
  })
  if (attr(tt, "intercept") == 0) {
    vm_stop(what, " (", shown, ") drops the intercept; theta is the intercept of the ",
            "covariate effects, so give the formula without - 1 or 0 +")
  }
  if (length(attr(tt, "term.labels")) == 0) vm_stop(what, " (", shown, ") has no terms")
  f
}

vm_formula_columns <- function(vars, data, what) {
  missing <- setdiff(vars, names(data))
  if (length(missing)) {
    vm_stop("column ", vm_list(vm_quote(missing)), " of ", what, " is not in the data; the ",
            "data have ", vm_list(vm_quote(names(data)), 12))
  }
}

vm_complete_rows <- function(data, vars, rows) {
  if (length(vars) == 0) return(rows)
  rows[stats::complete.cases(as.data.frame(data)[rows, vars, drop = FALSE])]
}

# The design of `formula` on the given rows of data (those with every variable of the formula).
# With `intercept`, the intercept column (where the formula has one) is among the columns;
# refuse_aliased = FALSE lets columns that combine others through (a random design: the rows of
# a few series need not tell its terms apart).
vm_design_build <- function(formula, data, rows = seq_len(nrow(data)), what = "covariates",
                            intercept = FALSE, refuse_aliased = TRUE) {
  vars <- all.vars(formula)
  vm_formula_columns(vars, data, what)
  ok <- vm_complete_rows(data, vars, rows)
  if (length(ok) == 0) {
    vm_stop(what, ": no row of the data has values of ", vm_list(vm_quote(vars)))
  }
  train <- as.data.frame(data)[ok, vars, drop = FALSE]
  # levels without rows would give columns of zeros, effects the data cannot tell
  for (v in vars) if (is.factor(train[[v]])) train[[v]] <- droplevels(train[[v]])
  shown <- paste(deparse(formula), collapse = " ")
  fail <- function(e) vm_stop(what, " (", shown, "): ", conditionMessage(e))
  mf <- tryCatch(stats::model.frame(formula, train, na.action = stats::na.pass), error = fail)
  tt <- attr(mf, "terms")
  X <- tryCatch(stats::model.matrix(tt, mf), error = fail)
  qx <- if (refuse_aliased) qr(X)
  if (refuse_aliased && qx$rank < ncol(X)) {
    aliased <- colnames(X)[qx$pivot[seq.int(qx$rank + 1L, ncol(X))]]
    vm_stop(what, " (", shown, "): column", if (length(aliased) > 1) "s", " ",
            vm_list(vm_quote(aliased)), " of the expansion ",
            if (length(aliased) > 1) "are" else "is", " a combination of the intercept and ",
            "the other columns on these data, so ", if (length(aliased) > 1) "their effects" else
              "its effect", " cannot be estimated; drop or merge terms")
  }
  list(terms = tt, xlevels = stats::.getXlevels(tt, mf), contrasts = attr(X, "contrasts"),
       vars = vars, columns = if (intercept) colnames(X) else colnames(X)[-1], formula = shown)
}

vm_design_vars <- function(design) design$vars

# The columns of a design for rows of data: NA in rows where a variable is missing. A factor
# level the design was not built on is refused by name.
vm_design_matrix <- function(design, data, rows = seq_len(nrow(data)), what = "covariates") {
  vars <- design$vars
  vm_formula_columns(vars, data, what)
  out <- matrix(NA_real_, length(rows), length(design$columns),
                dimnames = list(NULL, design$columns))
  ok <- rows %in% vm_complete_rows(data, vars, rows)
  if (!any(ok)) return(out)
  nd <- as.data.frame(data)[rows[ok], vars, drop = FALSE]
  for (v in intersect(names(design$xlevels), vars)) {
    if (!is.factor(nd[[v]]) && !is.character(nd[[v]])) {
      vm_stop(what, ": column ", vm_quote(v), " is ", class(nd[[v]])[1], " here but was a ",
              "factor in the fit (levels ", vm_list(vm_quote(design$xlevels[[v]]), 12), ")")
    }
    new <- setdiff(unique(as.character(nd[[v]])), design$xlevels[[v]])
    if (length(new)) {
      vm_stop(what, ": column ", vm_quote(v), " has level", if (length(new) > 1) "s", " ",
              vm_list(vm_quote(new)), " that the fit has not seen; its levels are ",
              vm_list(vm_quote(design$xlevels[[v]]), 12))
    }
  }
  tt <- stats::delete.response(design$terms)
  fail <- function(e) vm_stop(what, " (", design$formula, "): ", conditionMessage(e))
  X <- tryCatch({
    mf <- stats::model.frame(tt, nd, xlev = design$xlevels, na.action = stats::na.pass)
    classes <- attr(tt, "dataClasses")
    if (!is.null(classes)) stats::.checkMFClasses(classes, mf)
    stats::model.matrix(tt, mf, contrasts.arg = design$contrasts)
  }, error = fail)
  out[ok, ] <- X[, design$columns, drop = FALSE]
  out
}

# --- interval averages --------------------------------------------------------------------------

# An interval average sees the average of each column over its interval. Columns other than the
# time column hold one value per row; a term polynomial in the time column (time, time:Diet,
# poly(time, k), I(time^2)) has an exact average, the Gauss-Legendre rule with enough nodes for
# its degree (one node, the mid-point, for a linear term). Any other function of time has no
# simple average and is refused by name.

# The degree in `var` of each term of a design: 0 for terms without it, NA where a term is not a
# polynomial in it.
vm_time_degree <- function(terms, var) {
  fac <- attr(terms, "factors")
  if (!length(fac)) return(stats::setNames(numeric(0), character(0)))
  deg <- vapply(rownames(fac), function(v) vm_expr_degree(str2lang(v), var), numeric(1))
  stats::setNames(colSums(ifelse(fac > 0, deg, 0)), colnames(fac))
}

vm_expr_degree <- function(e, var) {
  if (!(var %in% all.vars(e))) return(0)
  if (is.symbol(e)) return(1)
  if (!is.call(e)) return(0)
  f <- as.character(e[[1]])[1]
  args <- as.list(e)[-1]
  d <- function(x) vm_expr_degree(x, var)
  literal <- function(x) is.numeric(x) && length(x) == 1 && is.finite(x)
  switch(f,
    "(" = , "I" = , "as.numeric" = , "as.double" = , "unclass" = , "scale" = d(args[[1]]),
    "+" = , "-" = max(vapply(args, d, numeric(1))),
    "*" = sum(vapply(args, d, numeric(1))),
    "/" = if (d(args[[2]]) == 0) d(args[[1]]) else NA_real_,
    "^" = if (literal(args[[2]]) && args[[2]] >= 0 && args[[2]] == round(args[[2]])) {
      d(args[[1]]) * args[[2]]
    } else NA_real_,
    "poly" = {
      named <- names(args) %||% rep("", length(args))
      k <- if ("degree" %in% named) args[["degree"]] else
        if (sum(named == "") == 2) args[named == ""][[2]] else
        if (sum(named == "") == 1) 1 else NA
      if (literal(k) && k >= 1 && k == round(k)) d(args[[1]]) * k else NA_real_
    },
    NA_real_)
}

# Nodes and weights of the Gauss-Legendre rule of m points on [0, 1] (Golub-Welsch), exact for
# polynomials of degree 2 m - 1.
vm_gauss_legendre <- function(m) {
  if (m == 1) return(list(u = 0.5, w = 1))
  k <- seq_len(m - 1)
  J <- matrix(0, m, m)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(u = (e$values[o] + 1) / 2, w = e$vectors[1, o]^2)
}

# The rule that averages the terms of a formula over intervals exactly, or NULL when they do not
# read the time column.
vm_interval_rule <- function(terms, shown, var, what) {
  if (is.null(var) || !(var %in% all.vars(terms))) return(NULL)
  deg <- vm_time_degree(terms, var)
  bad <- names(deg)[is.na(deg)]
  if (length(bad)) {
    vm_stop(what, " (", shown, "): interval averages see the average of each term ",
            "over their interval, but term", if (length(bad) > 1) "s", " ",
            vm_list(vm_quote(bad)), if (length(bad) > 1) " are" else " is", " not a ",
            "polynomial in the time column ", vm_quote(var), ", whose average has no simple ",
            "form; write ", if (length(bad) > 1) "them" else "it", " as a polynomial in ",
            vm_quote(var), " (poly(", var, ", k), I(", var, "^2)) or give those rows as instants")
  }
  if (max(deg, 0) == 0) return(NULL)
  vm_gauss_legendre(ceiling((max(deg) + 1) / 2))
}

# The data with the time column of the interval rows at the fraction u of their intervals.
vm_interval_data <- function(data, interval, u) {
  if (is.null(interval) || !length(interval$rows)) return(data)
  data[[interval$var]][interval$rows] <- interval$at(u)
  data
}

# The columns of a design for rows of data, interval rows averaged over their intervals.
vm_design_average <- function(design, data, rows, interval, what) {
  on <- which(rows %in% interval$rows)
  rule <- if (length(on)) vm_interval_rule(design$terms, design$formula, interval$var, what)
  X <- vm_design_matrix(design, vm_interval_data(data, interval, 0.5), rows, what)
  if (is.null(rule) || length(rule$u) == 1) return(X)
  avg <- 0
  for (i in seq_along(rule$u)) {
    avg <- avg + rule$w[i] *
      vm_design_matrix(design, vm_interval_data(data, interval, rule$u[i]), rows[on], what)
  }
  X[on, ] <- avg
  X
}

# --- covariates of a model ---------------------------------------------------------------------

# The formulas of `covariates` in ou_model(): one formula for effects shared by all components,
# a list named by components (observed variables) with a formula or column names each, or NULL
# when the covariates are column names only.
vm_covariate_formula <- function(x, comp, what = "components") {
  if (vm_is_formula(x)) return(vm_check_formula(x, "covariates"))
  if (!is.list(x) || !any(vapply(x, vm_is_formula, logical(1)))) return(NULL)
  if (is.null(names(x)) || any(names(x) == "") || anyDuplicated(names(x)) ||
      !all(names(x) %in% comp)) {
    vm_stop("a list of covariates must be named by ", what, " (", vm_list(vm_quote(comp)),
            "), each once")
  }
  out <- lapply(names(x), function(k) {
    f <- x[[k]]
    if (!vm_is_formula(f)) {
      # column names beside formulas: the formula of those columns
      z <- vm_covariate_names(f)
      if (length(z) == 0) vm_stop("covariates of ", vm_quote(k), " name no column")
      f <- stats::as.formula(paste("~", paste(vm_backquote(z), collapse = " + ")),
                             env = globalenv())
    }
    vm_check_formula(f, paste0("covariates of ", vm_quote(k)))
  })
  stats::setNames(out, names(x))
}

vm_backquote <- function(z) ifelse(make.names(z) == z, z, paste0("`", z, "`"))

# The data columns the covariates read.
vm_covariate_vars <- function(model) {
  f <- model$covariate_formula
  if (is.null(f)) return(model$covariates)
  if (vm_is_formula(f)) return(all.vars(f))
  unique(unlist(lapply(f, all.vars), use.names = FALSE))
}

vm_covariate_formula_text <- function(model) {
  f <- model$covariate_formula
  show <- function(x) paste(deparse(x), collapse = " ")
  if (vm_is_formula(f)) return(show(f))
  paste0(names(f), ": ", vapply(f, show, character(1)), collapse = ", ")
}

# The covariate matrix of the data's rows under formulas, and the model with its covariates
# named after the columns. The design is built on these data when `fresh` or when the model has
# none yet, else reused (a fit's design for new data). `own`: the observed variable of each row
# (NA where unknown). Effects per component take their columns from that component's rows
# alone, named component:column as column effects per component are.
vm_formula_exo <- function(model, data, own, fresh, interval = NULL) {
  f <- model$covariate_formula
  design <- if (fresh) NULL else model$covariate_design
  n <- nrow(data)
  # a design learns its levels and bases with the interval rows at their mid-points, once its
  # terms are known to have an average there
  mid <- vm_interval_data(data, interval, 0.5)
  if (vm_is_formula(f)) {
    if (is.null(design) && length(interval$rows)) {
      vm_interval_rule(stats::terms(f), paste(deparse(f), collapse = " "), interval$var,
                       "covariates")
    }
    design <- design %||% vm_design_build(f, mid)
    X <- vm_design_average(design, data, seq_len(n), interval, "covariates")
    model$covariates <- colnames(X)
    model$covariate_terms <- NULL
  } else {
    if (is.null(design)) {
      design <- lapply(names(f), function(k) {
        if (any(own[interval$rows] %in% k)) {
          vm_interval_rule(stats::terms(f[[k]]), paste(deparse(f[[k]]), collapse = " "),
                           interval$var, paste0("covariates of ", vm_quote(k)))
        }
        vm_design_build(f[[k]], mid, which(own %in% k), paste0("covariates of ", vm_quote(k)))
      })
      names(design) <- names(f)
    }
    blocks <- lapply(names(f), function(k) {
      rows <- which(own %in% k)
      X <- matrix(NA_real_, n, length(design[[k]]$columns))
      X[rows, ] <- vm_design_average(design[[k]], data, rows, interval,
                                     paste0("covariates of ", vm_quote(k)))
      colnames(X) <- paste0(k, ":", design[[k]]$columns)
      X
    })
    X <- do.call(cbind, blocks)
    width <- vapply(blocks, ncol, integer(1))
    model$covariates <- colnames(X)
    model$covariate_terms <- data.frame(component = rep(names(f), width),
                                        covariate = colnames(X), label = colnames(X),
                                        stringsAsFactors = FALSE)
  }
  model$covariate_design <- design
  list(model = model, exo = X)
}
