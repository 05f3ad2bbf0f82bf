# Two state components sampled differently: the daily maximum temperature of New York in 1973
# (instants, with measurement error) beside monthly means of log ozone (interval averages), from
# the airquality data set. Prints the summary and writes a picture of the smoothed histories to
# the file named by VELMORA_DEMO_PNG (default "velmora-demo.png").
library(velmora)

aq <- datasets::airquality
aq$day <- as.Date(paste(1973, aq$Month, aq$Day, sep = "-"))

daily <- data.frame(component = "temp", time = aq$day, start = as.Date(NA), end = as.Date(NA),
                    value = aq$Temp)
months <- split(aq, aq$Month)
monthly <- data.frame(
  component = "log_ozone", time = as.Date(NA),
  start = do.call(c, lapply(months, function(m) min(m$day))),
  end = do.call(c, lapply(months, function(m) max(m$day) + 1)),
  value = vapply(months, function(m) mean(log(m$Ozone), na.rm = TRUE), numeric(1))
)
obs <- rbind(daily, monthly)

# Mean reversion per component, correlated noise; only the daily temperatures carry extra
# measurement variance (the monthly means are taken as exact averages).
model <- ou_model(c("temp", "log_ozone"), drift = "diagonal", diffusion = "full",
                  error = "add", fixed = c("var_add[log_ozone]" = 0))
print(model)

fit <- ou_fit(model, obs)
print(summary(fit))

# Noise correlation: what the daily temperatures say about ozone between the monthly means.
sigma <- ou_matrices(fit)$diffusion
cat("\nCorrelation of the driving noise:", format(cov2cor(sigma)[1, 2], digits = 3), "\n")

path <- Sys.getenv("VELMORA_DEMO_PNG", "velmora-demo.png")
grDevices::png(path, width = 900, height = 700)
plot(fit)
grDevices::dev.off()
cat("Smoothed histories written to", normalizePath(path), "\n")
