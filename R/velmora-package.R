#' velmora: multivariate Ornstein-Uhlenbeck state-space models
#'
#' Fits and simulates multivariate Ornstein-Uhlenbeck state-space models for several
#' series observed at irregular times, with observations at instants or as interval
#' averages. The native entry points (for example \code{quorlet__new},
#' \code{quorlet__fun}) are registered under their own names and can be reached with
#' \code{.Call("quorlet__fun", handle, par, PACKAGE = "velmora")}.
#'
#' @keywords internal
#' @useDynLib velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom RcppParallel RcppParallelLibs
"_PACKAGE"
