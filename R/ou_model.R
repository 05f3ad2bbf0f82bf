#' Describe a multivariate Ornstein-Uhlenbeck state-space model
#'
#' `ou_model()` describes the model in model terms: the state components, which
#' entries of the drift and diffusion are free, the long-term mean, the start of
#' the process, observation groups with their offsets, extra observation variance
#' and covariate effects. [ou_fit()] turns the description and a data set into
#' the estimate.
#'
#' @section The model:
#' Each series \eqn{s} has a state \eqn{x(t)} with \eqn{n} components that follows
#' \deqn{P\,dx = -A_0 (x - \theta)\,dt + L\,dW,}{P dx = -A0 (x - theta) dt + L dW,}
#' that is \eqn{dx = -A (x - \theta)\,dt + Q\,dW}{dx = -A (x - theta) dt + Q dW} with drift \eqn{A = P^{-1} A_0}{A = P^-1 A0},
#' \eqn{Q = P^{-1} L}{Q = P^-1 L} and diffusion (noise covariance per unit time)
#' \eqn{\Sigma = Q Q'}{Sigma = Q Q'}. \eqn{L} is lower triangular; \eqn{P} is the left-hand-side
#' matrix, the identity unless `lhs` says otherwise. The deviation from
#' \eqn{\theta}{theta} decays like \eqn{e^{-At}}{exp(-A t)}, so the drift must have eigenvalues with
#' non-negative real parts (mean reversion); parameter values that break this are
#' rejected during fitting.
#'
#' @section Random walks and trends:
#' A drift with eigenvalues at zero makes components non-stationary: `drift =
#' matrix(0)` is a random walk, and with components `c("level", "slope")` the
#' fixed drift `matrix(c(0, 0, -1, 0), 2)` is a local linear trend (the level
#' moves with the slope, the slope is a random walk). Such components may sit
#' beside stationary ones. A stationary start needs a drift whose eigenvalues
#' have positive real parts; they start diffuse, free or at given values. Where
#' the fixed drift is singular and `start` is not given, the non-stationary
#' block (and every component that drifts towards it) starts diffuse and the
#' rest stationary.
#'
#' A diffuse start is the exact one of the discrete-time state-space
#' literature: the state at each series' first time is unknown, with a flat
#' prior, and the log-likelihood is that of the observations after the diffuse
#' ones, conditioned on them. The diffuse observations are, in time order, the
#' first that the diffuse components move in a direction the earlier ones do
#' not (as many per series as it has diffuse components); they contribute no
#' density. For a local level at regular times the log-likelihood is
#' \eqn{\log p(y_2, \ldots, y_n \mid y_1)}{log p(y2, ..., yn | y1)}, for a
#' local linear trend \eqn{\log p(y_3, \ldots, y_n \mid y_1, y_2)}{log p(y3,
#' ..., yn | y1, y2)}; at unit steps both equal the values of the
#' discrete-time packages (the exact initial Kalman filter), and unlike the
#' integral of the likelihood over the start they do not depend on the units
#' of time or of the diffuse components. An exact observation of a diffuse
#' component at the first time is its start (and a diffuse observation). Each
#' series needs observations that identify its diffuse components. Their
#' gradient and Hessian are analytic, except for the conditioning on the
#' diffuse observations when free drift entries among the diffuse components
#' or free loadings on them move it (a component drifting towards a walk with
#' a free rate, a free loading on a diffuse factor): that term's derivatives
#' are central differences with a Richardson step. Their
#' histories add the start's own uncertainty; their innovations (and
#' residuals) are those at the most likely start.
#'
#' A free start (`start = "free"`) is a parameter instead: its likelihood is
#' unbounded when a series observes a free start component with estimated
#' noise at its first time (the start at the observation, the noise variance
#' to 0), and [ou_fit()] warns. A mean that no observation reaches (that of a
#' component whose drift column is fixed at zero, even beside free columns)
#' and the measurement error of a component that is never observed (the slope
#' of a trend) are no parameters of the fit. The classic local level model of
#' the Nile flow (the diffuse start by default):
#' \preformatted{nile <- data.frame(time = as.numeric(time(Nile)),
#'                    value = as.numeric(Nile))
#' ou_fit(ou_model(1, drift = matrix(0), error = "add"), nile)}
#' Where the slope is never observed its own mean and start are not told apart;
#' fix the mean (`theta = c(0, 0)`).
#'
#' @section Covariate effects per component:
#' `covariates = c("law", "season")` gives each column one effect shared by all
#' components. A list named by components gives each component effects of its
#' own, e.g. the seat-belt law of the Seatbelts data acting on front- and
#' rear-seat casualties by different amounts:
#' \preformatted{covariates = list(front = "law", rear = c("law", "season"))}
#' with effects `beta[front:law]`, `beta[rear:law]` and `beta[rear:season]`;
#' observations of a component that the list does not name have no covariate
#' effect. With `loadings` the list is named by observed variables (the row
#' names of `loadings`), whose observations the effects then shift, e.g.
#' `beta[a:law]`.
#'
#' @section Covariate formulas:
#' `covariates` may be a one-sided formula of data columns, as R's modelling
#' functions take it: `~ age + Sex`, `~ time * Diet` (the time column under
#' its name in the data), `~ poly(age, 2)`. [ou_fit()] expands it with
#' [stats::model.matrix()] on the fitted data, with R's default contrasts,
#' and leaves out the intercept column (theta is the intercept; a formula
#' with `- 1` or `0 +` is refused). The effects are named after the columns
#' of the expansion, e.g. `beta[SexFemale]`, `beta[time:Diet2]`, `beta[poly(age,
#' 2)1]`. A list of formulas named by components gives each component the
#' columns of its own formula, expanded on that component's rows and named
#' `beta[rear:season]` as column names per component are; a character vector
#' in such a list is the formula of those columns. The fit keeps the
#' expansion (factor levels, contrasts, data-dependent bases such as
#' [stats::poly()]'s), so that [predict.ou_fit()] and [augment()] with
#' `newdata` build the same columns; a factor level the fit has not seen is
#' refused by name. Columns of the expansion that are a combination of the
#' intercept and the other columns on the data are refused by name as well.
#' A `Date` or `POSIXct` time column enters a formula as R stores it (days or
#' seconds since 1970); theta is then the level at that origin. Where a
#' covariate's zero lies does not matter to the fit: it centres and whitens
#' the covariate columns on its internal scale and maps the estimates, standard
#' errors and log-likelihood back exactly (see [ou_fit()], section Units,
#' starting values and checks). A row of an interval average sees the average of each term over its
#' interval: the time column at the interval's mid-point for terms linear in
#' it (`time`, `time:Diet`), the exact average for polynomials in it
#' (`poly(time, k)`, `I(time^2)`); any other function of the time column
#' (`log(time)`, a spline) is refused by name for such rows.
#' A factor formula is the model of its 0/1 columns: with random levels and
#' no measurement error, `covariates = ~ Time * Diet` is the fixed part of
#' `lme(weight ~ Time * Diet, random = ~ 1 | Rat, correlation =
#' corCAR1(form = ~ Time | Rat), method = "ML")` on `nlme::BodyWeight`.
#'
#' An observation is one state component (or, with `loadings`, a weighted sum of
#' components), either at an instant or averaged over an
#' interval, plus the offset of its group (and series, with
#' `per_series_offsets = TRUE`), plus covariate effects \eqn{\beta' z}{beta' z}, plus
#' Gaussian noise. With a variance covariate \eqn{w > 0} (column `variance` of
#' the data) the noise variance is
#' \deqn{v_{add} + v_{mult}\, c\, (w / c)^{v_{pow}},}{v_add + v_mult c (w / c)^v_pow,}
#' with centre \eqn{c} (`var_center`); with \eqn{w \le 0}{w <= 0} it is \eqn{v_{add}}{v_add}.
#' Terms that are not free are fixed at \eqn{v_{add} = 0}{v_add = 0}, \eqn{v_{mult} = 1}{v_mult = 1},
#' \eqn{v_{pow} = 1}{v_pow = 1}, so by default the noise variance is the variance covariate
#' itself (zero, an exact observation, when the data have no variance column).
#' Exact observations that repeat or contradict each other are handled as the
#' section Exact observations of [ou_fit()] says.
#'
#' The long-term mean \eqn{\theta}{theta} is shared by all series; per-series levels are
#' expressed through per-series group offsets (`per_series_offsets = TRUE`), which
#' shift every component of a series observed in that group, or as random levels
#' (section Random levels).
#'
#' @section Random levels:
#' With `random = "level"` every series \eqn{s} has its own long-term mean
#' \eqn{\theta + b_s}{theta + b_s}, where the levels \eqn{b_s \sim N(0, \Psi)}{b_s ~ N(0, Psi)} are independent across
#' series and independent of the process; the fit integrates them out exactly
#' and estimates their covariance \eqn{\Psi = L_\Psi L_\Psi'}{Psi = Lpsi Lpsi'} through its lower-triangular
#' Cholesky factor (parameters `psi[x,y]`, read like `sigma[x,y]`; `psi =
#' "diagonal"` makes the levels of the components independent). A panel of
#' many short series (subjects, animals, sensors) then carries two or three
#' parameters for its spread instead of one offset per series. An instant sees
#' \eqn{x_k(t) + b_{s,k}}{x_k(t) + b_sk}, an interval average the average of the process plus the
#' level. The state of [predict.ou_fit()] (`type = "state"`, from `times` or
#' `newdata`) and of [plot.ou_fit()]'s histories is the process \eqn{x(t)}{x(t)} alone;
#' each series' smoothed level comes beside it in the columns `level` and
#' `level_sd` (the same at every time, a deviation from \eqn{\theta}{theta});
#' predictions of observations, fitted values and residuals condition on the
#' level as the series' data determine it, and [ou_simulate()] draws a new level
#' for every simulated series. [ou_matrices()] gives \eqn{\Psi}{Psi} as `psi`.
#' Random levels are not combined with per-series offsets (the same thing) nor
#' with `loadings`.
#'
#' With a stationary OU deviation and no measurement error this is the linear
#' mixed model with a random intercept and a continuous-time AR(1) residual of
#' nlme: `lme(y ~ covariates, random = ~ 1 | subject, correlation =
#' corCAR1(form = ~ time | subject))` fitted by maximum likelihood, with
#' corCAR1's \eqn{\phi = e^{-A}}{phi = exp(-A)}, the residual variance the stationary variance
#' \eqn{\Sigma / (2A)}{Sigma / (2 A)} and the intercept's variance \eqn{\Psi}{Psi}. The follicles of
#' eleven mares over their oestrus cycles (`nlme::Ovary`):
#' \preformatted{
#' ov <- nlme::Ovary
#' d <- data.frame(series = as.character(ov$Mare), time = ov$Time,
#'                 value = ov$follicles, s = sin(2 * pi * ov$Time),
#'                 c = cos(2 * pi * ov$Time))
#' fit <- ou_fit(ou_model(1, random = "level", covariates = c("s", "c")), d)
#' ou_matrices(fit)$psi
#' }
#'
#' @section Random coefficients:
#' With a formula, `random = ~ 1 + time` (any one-sided formula of data
#' columns; the time column under its name in the data, in the model's time:
#' the data's numbers, dates in `time_unit`), every series \eqn{s} draws
#' coefficients \eqn{b_s \sim N(0, \Psi)}{b_s ~ N(0, Psi)} for every pair of a component and a
#' term of the formula's model matrix, and an observation of component
#' \eqn{k} adds \eqn{z' b_{s,k}}{z' b_sk}, where \eqn{z} is its row of the model matrix; an
#' interval average sees \eqn{z} averaged over its interval (the mid-point
#' for a term linear in time, the row's value for other columns). The pairs
#' are ordered component by component with the terms within and labelled
#' `component:term`: \eqn{\Psi}{Psi}'s factor has the parameters
#' `psi[x1:(Intercept),x1:(Intercept)]`, `psi[x1:time,x1:(Intercept)]`,
#' `psi[x1:time,x1:time]`, and `psi` gives its pattern over all pairs
#' (`"diagonal"`: independent coefficients). The fit integrates them out
#' exactly. Histories and state predictions give each series' smoothed
#' coefficients in the columns `b:<term>` and `b_sd:<term>` of its
#' component's rows; [ou_simulate()] draws new coefficients for every
#' simulated series. With an OU deviation and no measurement error this is
#' `lme(y ~ ..., random = ~ time | subject, correlation = corCAR1(form = ~
#' time | subject), method = "ML")`; the rats' growth of `nlme::BodyWeight`:
#' \preformatted{
#' bw <- nlme::BodyWeight
#' d <- data.frame(series = as.character(bw$Rat), time = bw$Time,
#'                 value = bw$weight, d2 = as.numeric(bw$Diet == "2"),
#'                 d3 = as.numeric(bw$Diet == "3"))
#' d$t2 <- d$time * d$d2; d$t3 <- d$time * d$d3
#' fit <- ou_fit(ou_model(1, random = ~ 1 + time,
#'                        covariates = c("time", "d2", "d3", "t2", "t3")), d)
#' ou_matrices(fit)$psi
#' }
#'
#' @section Loadings:
#' With `loadings`, the data observe variables that load on the state rather
#' than the state components themselves: an observation of variable \eqn{k} is
#' \eqn{L_{k\cdot} x(t)} (at an instant, or averaged over its interval) plus its
#' offset, covariate effects and noise, where \eqn{L} has one row per observed
#' variable and one column per component. The data's component column then
#' names observed variables (the row names of `loadings`). Each observed variable
#' has its own measurement-error terms (`error_by = "component"` indexes them by
#' variable) and, when the data have no group column, is its own observation
#' group, so that the offsets are the levels of the variables (the first one at
#' 0 with `offsets = "reference"`, its level then carried by \eqn{\theta}).
#'
#' The scale of a column of \eqn{L} trades against the diffusion of its
#' component: doubling the loadings and halving the state leaves every
#' observation as it was. Fix one loading per component (say at 1, making that
#' variable the unit of the factor) or fix the component's diffusion;
#' `ou_model()` warns when neither is fixed. The observations identify one mean
#' per observed variable (and offset cell): where theta and the free offsets
#' are more, the fit fixes the surplus means of the last components at 0 and
#' says so in a message. Without `loadings` every
#' observation sees one component, as before.
#'
#' The daily log returns of four European stock indices (`EuStockMarkets`)
#' share one market factor:
#' \preformatted{
#' r <- 100 * diff(log(EuStockMarkets))[1:300, ]
#' days <- data.frame(time = rep(seq_len(300), 4),
#'                    component = rep(colnames(r), each = 300),
#'                    value = as.vector(r))
#' L <- matrix(c(1, NA, NA, NA), 4, 1,
#'             dimnames = list(colnames(r), "market"))
#' fit <- ou_fit(ou_model("market", loadings = L, error = "add"), days)
#' ou_matrices(fit)$loadings
#' }
#'
#' @section Inputs:
#' Inputs drive the state itself, where covariates only shift what is observed:
#' a dose raises a concentration that then decays, an intervention pushes a
#' process that then returns. `inputs = c(dose = "impulse", heater = "hold")`
#' names data columns and their kind; the effects form an \eqn{n \times k}{n x k}
#' matrix \eqn{B} (components by inputs; `input_effects`, all free by default)
#' with parameters `input[x,u]`.
#'
#' A held input \eqn{u} keeps the value of its row from that row's time until
#' the next row of the series that gives it (`NA` means no change; before its
#' first value it is 0). Between changes
#' \deqn{dx = (-A (x - \theta) + B u)\,dt + Q\,dW,}{dx = (-A (x - theta) + B u) dt + Q dW,}
#' so a step of length \eqn{h} moves the mean to
#' \eqn{E m + (I - E)(\theta + A^{-1} B u)}{E m + (I - E)(theta + A^-1 B u)} with
#' \eqn{E = e^{-A h}}{E = exp(-A h)}, and for a singular drift (a walk that the input
#' drifts) by \eqn{\int_0^h e^{-A r}\,dr\, B u}{int_0^h exp(-A r) dr B u}. An impulse \eqn{v}
#' makes the state jump, \eqn{x \leftarrow x + B v}{x <- x + B v}, at its row's time; an
#' observation at that time sees the state after the jump. Inputs move the
#' means alone (the covariances are those without inputs), and the filter,
#' its derivatives, interval averages over intervals in which inputs change,
#' the smoother, [predict.ou_fit()] and the simulations take them exactly.
#'
#' A row with inputs and no value (`NA`) is an event, not an observation:
#' [nobs()] counts observations, and the fit reports its number of events
#' (`fit$n_events`). An interval row's inputs act at its start. In
#' [predict.ou_fit()] the rows of `newdata` may give inputs, which act at their
#' times (held inputs continue from their last known value otherwise);
#' [simulate()] draws with the fitted data's inputs and returns their events as
#' rows without a value, and [ou_simulate()] reads them from a data frame of
#' requests. Inputs need a stationary, free or given start (not a diffuse
#' one); a series' first time, where a free or given start sits, is that of its
#' first observation or event. With `theta = 0` and impulses of a dose this is the one-compartment
#' model of pharmacokinetics: the drift is the elimination rate (half-life
#' \eqn{\log 2 / A}{log(2) / A}) and the effect the inverse of the volume; see
#' the vignette for `nlme::Phenobarb`:
#' \preformatted{ph <- nlme::Phenobarb
#' d <- data.frame(series = as.character(ph$Subject), time = ph$time,
#'                 value = ph$conc, dose = ph$dose)
#' fit <- ou_fit(ou_model(1, theta = 0, inputs = c(dose = "impulse"),
#'                        error = "add"), d)}
#'
#' @section Parameter names:
#' Free parameters carry readable names: `drift[x,y]` (row `x`, column `y` of
#' \eqn{A_0}{A0}), `lhs[x,y]`, `sigma[x,y]` (row `x`, column `y` of the
#' lower-triangular factor \eqn{L}, so `x` is `y` or a later component), `theta[x]`,
#' `start[x]`, `offset[g]` (or `offset[g,s]` per series, `offset[s]` without
#' groups), `var_add[i]`, `var_mult[i]`, `var_pow[i]` (`i` a group or a
#' component), `beta[z]` for covariate `z` (`beta[x:z]` for an effect on
#' component `x` alone), `loading[k,x]` (variable `k` on component `x`) and
#' `psi[x,y]` (the factor of the covariance of the random levels) and
#' `input[x,u]` (the effect of input `u` on component `x`).
#' These names are used by `fixed`,
#' `shared`, the `init`, `lower` and `upper` arguments of [ou_fit()] and by
#' [coef()].
#'
#' @param components number of state components, or their names (default names
#'   `x1`, `x2`, ...).
#' @param drift `"full"`, `"diagonal"`, or an \eqn{n \times n}{n x n} pattern of the
#'   unscaled drift \eqn{A_0}{A0}: `NA` (or `TRUE`) entries are free, numbers (or
#'   `FALSE`, meaning 0) are fixed.
#' @param diffusion `"full"`, `"diagonal"`, or an \eqn{n \times n}{n x n} pattern whose
#'   lower triangle gives the factor \eqn{L} (`NA` free, numbers fixed; the upper
#'   triangle is ignored).
#' @param lhs `NULL` for the identity, or an \eqn{n \times n}{n x n} pattern of the
#'   left-hand-side matrix \eqn{P} (`NA` free, numbers fixed).
#' @param theta `"free"`, or a numeric vector of length \eqn{n} of fixed values of
#'   the long-term mean (`NA` entries free).
#' @param start `"stationary"` (the process starts in its stationary
#'   distribution; where the fixed drift is singular the default is diffuse
#'   for its non-stationary block, see the section Random walks and trends),
#'   `"diffuse"` (unknown, with a flat prior, in every series), a character
#'   vector of kinds named by components, e.g. `c(level = "diffuse", cycle =
#'   "stationary")` (unnamed components stationary; a component that drifts
#'   towards a diffuse one is diffuse too), `"free"` (a free start state, the
#'   same for every series, at
#'   each series' first time, without variance) or a numeric vector of fixed
#'   start values (`NA` entries free). A start has no variance, so an exact
#'   observation at a series' first time is the start: a free start component
#'   is then fixed at it, and a fixed one must equal it (see the section Exact
#'   observations of [ou_fit()]).
#' @param series `NULL` to take the series from the data, a number of series, or
#'   their names. Series values of the data are matched as text.
#' @param groups `NULL` to take the observation groups from the data (no groups
#'   when the data have no group column), `character(0)` for none, a number of
#'   groups or their names. Group values of the data are matched as text.
#' @param offsets how group offsets enter: `"reference"` (the first group, in the
#'   first series, has offset 0 and the others are free), `"free"` (all free) or
#'   `"none"` (all 0).
#' @param per_series_offsets `TRUE` gives every series its own offsets, the way
#'   to model per-series levels. In a fit, offsets exist only for the groups
#'   (and group and series pairs) that have observations; the others stay at 0,
#'   are no parameters, and naming one in `fixed`, `shared`, `init`, `lower` or
#'   `upper` is an error. The reference offset is that of the first group (and
#'   series) with observations.
#' @param error free terms of the extra observation variance: any of `"add"`,
#'   `"mult"`, `"pow"`, or `"none"`.
#' @param error_by whether the extra-variance terms are indexed by `"group"` or
#'   by `"component"`; by default by group when the model has groups, else by
#'   component.
#' @param var_center centres \eqn{c} of the variance covariate, one per index of
#'   the extra-variance terms; by default the geometric mean of the positive
#'   variance covariates of that index in the data (1 when there are none).
#' @param covariates names of data columns whose effects \eqn{\beta}{beta} are
#'   estimated, one effect per column shared by all components; or a list
#'   named by components, each element the columns acting on that component
#'   alone, e.g. `list(front = "law", rear = c("law", "season"))` (effects
#'   `beta[front:law]`, `beta[rear:law]`, `beta[rear:season]`); with
#'   `loadings`, named by observed variables. A one-sided formula, e.g.
#'   `~ age + Sex`, `~ time * Diet` or `~ poly(age, 2)`, or a list of
#'   formulas named by components, e.g. `list(front = ~ law, rear = ~ law +
#'   season)`: see the section Covariate formulas.
#' @param fixed named numeric vector fixing parameters at values, e.g.
#'   `c("drift[x1,x2]" = 0)`.
#' @param shared list of character vectors; the parameters named in one vector
#'   share one value (named after the first, in whatever order the names
#'   come), e.g.
#'   `list(c("drift[x1,x1]", "drift[x2,x2]"))`.
#' @param random `NULL`, `"level"`: every series adds to the long-term mean a
#'   level \eqn{b_s \sim N(0, \Psi)}{b_s ~ N(0, Psi)}, independent across series (not with
#'   `per_series_offsets = TRUE`, which estimates such levels one by one, nor
#'   with `loadings`), or a one-sided formula of data columns such as
#'   `~ 1 + time` for random coefficients (`~ 1` is `"level"`). See the
#'   sections Random levels and Random coefficients.
#' @param psi with `random`: `"full"`, `"diagonal"` or a pattern of
#'   the lower-triangular Cholesky factor of \eqn{\Psi}{Psi} (parameters
#'   `psi[x,y]`, read like `sigma[x,y]`; with random coefficients a pattern
#'   over the (component, term) pairs, `psi[x1:(Intercept),x1:time]`).
#'   Without `random`, giving `psi` is an error.
#' @param loadings `NULL` (each observation sees one component), or a matrix
#'   with one row per observed variable (its row names are the variables) and
#'   one column per component: `NA` entries are free (`loading[k,x]`), numbers
#'   fixed. See the section Loadings.
#' @param by `NULL`, or parameters by groups of series: a list of one element
#'   named after a series-level column of the data (constant within each
#'   series), holding the members whose parameters take one value per level of
#'   that column, e.g. `by = list(Sex = c("drift", "diffusion"))`. The members
#'   are named as this function's arguments name them (`"drift"`,
#'   `"diffusion"`, `"theta"`, `"start"`, `"offsets"`, `"error"`,
#'   `"covariates"`, `"psi"`, `"loadings"`, `"lhs"`) or as the parameters do
#'   (`"sigma"`, `"offset"`, `"beta"`, `"var_add"`, ...); a member the model
#'   has no free parameters of stays as it is, with a message. Their parameters are
#'   named with the level after a colon (`drift[x1,x1]:Female`); the others
#'   stay shared by all series. Each series uses the parameters of its level,
#'   exactly, so the log-likelihood is the sum over the levels, and [anova()]
#'   against the same model without `by` is the likelihood-ratio test of equal
#'   parameters in every level. The levels are fitted together, on one
#'   internal scale, from the maxima of each level's series alone (the shared
#'   parameters from their mean weighted by the levels' observations).
#'   Residuals, predictions, histories, [diagnose()], [plot()] and [simulate()]
#'   take each series from its level; a `cluster` and predictions for series
#'   the fit has not seen are refused with an error.
#' @param inputs `NULL`, or a character vector naming data columns with their
#'   kind, `"hold"` or `"impulse"`, e.g. `c(dose = "impulse", heater =
#'   "hold")`: inputs that drive the state (section Inputs). A column may not
#'   be both an input and a covariate.
#' @param input_effects `"full"` (every effect free), `"diagonal"` (input
#'   \eqn{j} acts on component \eqn{j} alone; as many inputs as components) or a
#'   components x inputs pattern of \eqn{B}: `NA` free (`input[x,u]`), numbers
#'   fixed.
#'
#' @return An object of class `ou_model`.
#' @seealso [ou_fit()], [ou_simulate()], [ou_matrices()].
#' @examples
#' # one component observed exactly: the continuous-time AR(1)
#' ou_model(1)
#'
#' # two components with a diagonal drift, measurement error by component and
#' # the two diagonal drift entries constrained to be equal
#' m <- ou_model(c("temp", "ozone"), drift = "diagonal", error = "add",
#'               shared = list(c("drift[temp,temp]", "drift[ozone,ozone]")))
#' m
#'
#' # a market factor behind four stock indices (see the section Loadings)
#' r <- 100 * diff(log(EuStockMarkets))[1:300, ]
#' days <- data.frame(time = rep(seq_len(300), 4),
#'                    component = rep(colnames(r), each = 300),
#'                    value = as.vector(r))
#' L <- matrix(c(1, NA, NA, NA), 4, 1, dimnames = list(colnames(r), "market"))
#' fit <- ou_fit(ou_model("market", loadings = L, error = "add"), days)
#' ou_matrices(fit)$loadings
#' @export
ou_model <- function(components = 1, drift = "full", diffusion = "full", lhs = NULL,
                     theta = "free", start = "stationary", series = NULL, groups = NULL,
                     offsets = c("reference", "free", "none"), per_series_offsets = FALSE,
                     error = "none", error_by = NULL, var_center = NULL, covariates = NULL,
                     fixed = NULL, shared = NULL, random = NULL, psi = "full",
                     loadings = NULL, by = NULL, inputs = NULL, input_effects = "full") {
  comp <- vm_component_names(components)
  d <- length(comp)
  loadings <- vm_loadings(loadings, comp)
  offsets <- vm_choice(offsets, c("reference", "free", "none"), "offsets")
  if (!is.logical(per_series_offsets) || length(per_series_offsets) != 1 ||
      is.na(per_series_offsets)) {
    vm_stop("per_series_offsets must be TRUE or FALSE")
  }
  observed <- if (is.null(loadings)) comp else rownames(loadings)
  observed_what <- if (is.null(loadings)) "components" else
    "observed variables (the row names of loadings)"
  # formulas are expanded on the data: the columns and their effects are known from there on
  covariate_formula <- vm_covariate_formula(covariates, observed, observed_what)
  # start kinds per component; where the drift is singular and no start is given, diffuse
  # for the non-stationary block
  start_kind <- NULL
  if (vm_is_start_kind(start)) {
    start_kind <- vm_parse_start_kind(start, comp)
    start <- "stationary"
  }
  model <- list(
    components = comp,
    drift = vm_square_pattern(drift, d, "drift", lower_only = FALSE),
    diffusion = vm_square_pattern(diffusion, d, "diffusion", lower_only = TRUE),
    lhs = if (is.null(lhs)) NULL else vm_square_pattern(lhs, d, "lhs", lower_only = FALSE,
                                                        named = FALSE),
    theta = vm_vector_pattern(theta, d, "theta", c("free")),
    start = if (identical(start, "stationary")) NULL else
      vm_vector_pattern(start, d, "start", c("free")),
    series = vm_level_names(series, "series"),
    groups = vm_level_names(groups, "groups"),
    offsets = offsets,
    per_series_offsets = per_series_offsets,
    error = vm_error_terms(error),
    error_by = if (is.null(error_by)) NULL else
      vm_choice(error_by, c("group", "component"), "error_by"),
    var_center = vm_var_center(var_center),
    covariates = if (is.null(covariate_formula)) vm_covariate_names(covariates) else
      character(0),
    # with loadings the effects belong to the observed variables, as the measurement errors do
    covariate_terms = if (is.null(covariate_formula))
      vm_covariate_terms(covariates, observed, observed_what),
    fixed = vm_fixed(fixed),
    shared = vm_shared(shared),
    random = vm_random(random, per_series_offsets),
    psi = NULL,
    loadings = loadings,
    by = vm_by(by),
    inputs = vm_input_kinds(inputs)
  )
  if (!is.null(model$by) && per_series_offsets) {
    vm_stop("by = with per_series_offsets = TRUE is not supported: per-series offsets already ",
            "differ between series")
  }
  model$input_effects <- vm_input_effects(input_effects, model$inputs, comp)
  vm_check_input_names(model)
  if (!is.null(covariate_formula)) model$covariate_formula <- covariate_formula
  if (is.null(start_kind) && missing(start)) start_kind <- vm_default_start_kind(model)
  model$start_kind <- vm_close_start_kind(start_kind, model)
  if (!is.null(model$start_kind)) vm_check_start_kind(model)
  if (!is.null(model$random)) {
    model$psi_given <- psi
    model$psi <- vm_random_pattern(model, psi)
  }
  vm_check_model_terms(model, psi_given = !missing(psi))
  class(model) <- "ou_model"
  vm_warn_loading_scale(model)
  # Fail early on constraints that name no parameter, when everything they can name is known.
  if (vm_model_complete(model)) model <- vm_complete(model)
  model
}
