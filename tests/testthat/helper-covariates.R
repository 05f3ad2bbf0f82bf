# The seat-belt data in the long layout: front- and rear-seat casualties, the law and a season.

seatbelt_data <- function() {
  sb <- as.data.frame(datasets::Seatbelts)
  n <- nrow(sb)
  t <- seq_len(n) / 12
  month <- rep_len(1:12, n)
  long <- rbind(data.frame(component = "front", time = t, value = log(sb$front)),
                data.frame(component = "rear", time = t, value = log(sb$rear)))
  long$law <- rep(sb$law, 2)
  long$season <- rep(cos(2 * pi * month / 12), 2)
  long
}

# nlme's BodyWeight in the long layout: rats' weights over days, with their diet.
rats <- function() {
  b <- nlme::BodyWeight
  data.frame(series = as.character(b$Rat), time = b$Time, value = b$weight, Diet = b$Diet,
             stringsAsFactors = FALSE)
}
