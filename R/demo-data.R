# The data of demo("velmora"), for the tests and benchmarks that fit the same model: daily maximum
# temperatures of New York in 1973 as instants beside monthly means of log ozone as interval
# averages, one series, Date times. The demo builds it in the open with public functions only.
vm_airquality_data <- function() {
  aq <- datasets::airquality
  aq$day <- as.Date(paste(1973, aq$Month, aq$Day, sep = "-"))
  months <- split(aq, aq$Month)
  rbind(
    data.frame(component = "temp", time = aq$day, start = as.Date(NA), end = as.Date(NA),
               value = aq$Temp),
    data.frame(component = "log_ozone", time = as.Date(NA),
               start = do.call(c, lapply(months, function(m) min(m$day))),
               end = do.call(c, lapply(months, function(m) max(m$day) + 1)),
               value = vapply(months, function(m) mean(log(m$Ozone), na.rm = TRUE), numeric(1)))
  )
}
