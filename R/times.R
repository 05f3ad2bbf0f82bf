# Times of the data and of requested outputs: numeric, Date, POSIXct or difftime, all mapped to
# numbers in one model time unit. Date and POSIXct are counted from the Unix epoch, difftime from
# its own zero.

vm_unit_seconds <- c(secs = 1, mins = 60, hours = 3600, days = 86400, weeks = 604800,
                     years = 365.25 * 86400)

vm_time_unit <- function(time_unit) {
  if (!is.character(time_unit) || length(time_unit) != 1 ||
      !(time_unit %in% names(vm_unit_seconds))) {
    vm_stop("time_unit must be one of ", vm_list(paste0('"', names(vm_unit_seconds), '"')))
  }
  time_unit
}

vm_time_kind <- function(x) {
  if (inherits(x, "Date")) return("Date")
  if (inherits(x, "POSIXt")) return("POSIXct")
  if (inherits(x, "difftime")) return("difftime")
  if (is.numeric(x)) return("numeric")
  NA_character_
}

# The time scale of a data set, built from its first time column. unit_given: the caller named
# time_unit, which numeric times cannot use (their unit is the data's) and which difftime times
# would otherwise take from their own units.
vm_time_info <- function(x, what, time_unit, unit_given = TRUE) {
  kind <- vm_time_kind(x)
  if (is.na(kind)) {
    vm_stop("column ", vm_quote(what), " must hold numeric, Date, POSIXct or difftime times ",
            "(found ", class(x)[1], "); convert it with as.numeric(), as.Date() or as.POSIXct()")
  }
  unit <- vm_time_unit(time_unit)
  if (kind == "numeric" && unit_given) {
    vm_stop("time_unit applies to Date, POSIXct and difftime times, but column ",
            vm_quote(what), " holds numbers, whose unit is that of the data; drop time_unit ",
            "or give the times as dates")
  }
  if (kind == "difftime" && !unit_given && units(x) %in% names(vm_unit_seconds)) unit <- units(x)
  tz <- if (kind == "POSIXct") attr(as.POSIXct(x), "tzone") %||% "" else ""
  list(kind = kind, unit = unit, tz = tz)
}

vm_to_model_time <- function(x, info, what) {
  kind <- vm_time_kind(x)
  if (is.na(kind)) {
    vm_stop(what, " must hold numeric, Date, POSIXct or difftime times (found ", class(x)[1],
            "); convert it with as.numeric(), as.Date() or as.POSIXct()")
  }
  if (kind != info$kind) {
    vm_stop(what, " holds ", kind, " times but the data hold ", info$kind,
            " times; give both in the same kind")
  }
  unit <- vm_unit_seconds[[info$unit]]
  switch(kind,
         numeric = as.numeric(x),
         Date = as.numeric(x) * 86400 / unit,
         POSIXct = as.numeric(as.POSIXct(x)) / unit,
         difftime = as.numeric(x, units = "secs") / unit)
}

vm_from_model_time <- function(t, info) {
  unit <- vm_unit_seconds[[info$unit]]
  switch(info$kind,
         numeric = t,
         Date = as.Date(t * unit / 86400, origin = "1970-01-01"),
         POSIXct = as.POSIXct(t * unit, origin = "1970-01-01", tz = info$tz),
         difftime = vm_difftime(t * unit, info$unit))
}

# Seconds as a difftime in the model's unit (years are no difftime unit: weeks then).
vm_difftime <- function(secs, unit) {
  out <- as.difftime(secs, units = "secs")
  units(out) <- if (unit == "years") "weeks" else unit
  out
}
