#include "OUsuper.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../common/Checked.h"
#include "../common/Host.h"

namespace {

// The point order is a strict weak ordering only for ordered times; a NaN would make the sort
// undefined, so such times are refused before any point is built.
void requireFinite(double t, const char* what, std::size_t index1) {
  if (std::isfinite(t)) return;
  std::ostringstream msg;
  msg << what << " " << index1 << " is " << t << "; times must be finite";
  throw std::invalid_argument(msg.str());
}

// Values, variance inputs and covariates enter the likelihood as they stand: a non-finite one
// would make every evaluation NaN, so it is refused with the observation it belongs to.
void requireFiniteDatum(double x, const char* what, std::size_t index1) {
  if (std::isfinite(x)) return;
  std::ostringstream msg;
  msg << what << " of observation " << index1 << " is " << x << "; it must be finite";
  throw std::invalid_argument(msg.str());
}

void requireOrderedTimes(const seriesPoint& p, std::size_t index1) {
  if (p.startTime <= p.endTime) return;
  std::ostringstream msg;
  msg << "observation " << index1 << " starts at " << p.startTime << ", after its end time "
      << p.endTime;
  throw std::invalid_argument(msg.str());
}

// The variance term c (w / c)^pow of a grouped observation with w > 0 divides by its centre c
// and takes a power of w / c, so that centre must be positive.
void requireUsableCenter(const seriesPoint& p, const arma::vec& varCenter, bool indexByGroup,
                         std::size_t index1) {
  if (p.group < 0 || !(p.varianceInput > 0) || p.variable < 0) return;
  const arma::uword c = static_cast<arma::uword>(indexByGroup ? p.group : p.variable);
  if (c >= varCenter.n_elem || varCenter(c) > 0) return;
  std::ostringstream msg;
  msg << "variance centre " << c + 1 << " is " << varCenter(c) << " but observation " << index1
      << " scales its variance by it; centres used so must be positive";
  throw std::invalid_argument(msg.str());
}

// The points of every series, sorted, with the markers of output times and interval starts;
// the output times and variance centres are checked first, then the observations in order.
std::vector<std::vector<seriesPoint>> seriesPoints(
    const std::vector<int>& series, unsigned nSeries, const std::vector<int>& variable,
    const std::vector<int>& group, const std::vector<double>& startTime,
    const std::vector<double>& endTime, const arma::mat& exo, const std::vector<double>& value,
    const std::vector<double>& varianceInput, const arma::vec& varCenter, bool indexByGroup,
    const std::vector<double>& outputTimes, const arma::mat& covariates,
    const inputSchedule& inputs, const arma::mat& inputValues, const arma::mat& design) {
  for (std::size_t k = 0; k < outputTimes.size(); ++k)
    requireFinite(outputTimes[k], "output time", k + 1);
  for (arma::uword k = 0; k < varCenter.n_elem; ++k) {
    if (!std::isfinite(varCenter(k))) {
      std::ostringstream msg;
      msg << "variance centre " << k + 1 << " is " << varCenter(k) << "; centres must be finite";
      throw std::invalid_argument(msg.str());
    }
  }

  std::vector<std::vector<seriesPoint>> data(nSeries);
  if (nSeries == 0) return data;

  // Observations grouped by series in one pass, a counting sort that keeps each series' rows in
  // data order, so the points, the order of the checks and the first error raised are those of
  // a scan of all rows per series. A series vector shorter than the rows is found after series
  // 0's own rows, where that scan finds it.
  const std::size_t m = startTime.size();
  const std::size_t known = std::min(m, series.size());
  std::vector<std::size_t> first(static_cast<std::size_t>(nSeries) + 1, 0);
  for (std::size_t j = 0; j < known; ++j) {
    const int s = series[j];
    if (s >= 0 && static_cast<unsigned>(s) < nSeries) ++first[static_cast<std::size_t>(s) + 1];
  }
  for (unsigned i = 0; i < nSeries; ++i) first[i + 1] += first[i];
  std::vector<std::size_t> rows(first[nSeries]);
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t j = 0; j < known; ++j) {
      const int s = series[j];
      if (s >= 0 && static_cast<unsigned>(s) < nSeries) rows[next[s]++] = j;
    }
  }

  // Input events by series, in their order.
  std::vector<std::vector<std::size_t>> eventsOf(nSeries);
  if (!inputs.empty()) {
    if (inputs.time.size() != inputs.series.size() || inputValues.n_cols != inputs.time.size() ||
        inputValues.n_rows != inputs.impulse.n_elem)
      throw std::invalid_argument("input events: series, times and values of different sizes");
    for (std::size_t e = 0; e < inputs.time.size(); ++e) {
      requireFinite(inputs.time[e], "time of input event", e + 1);
      const int s = inputs.series[e];
      if (s < 0 || static_cast<unsigned>(s) >= nSeries) {
        std::ostringstream msg;
        msg << "input event " << e + 1 << " belongs to series " << s + 1 << " of " << nSeries;
        throw std::invalid_argument(msg.str());
      }
      for (arma::uword c = 0; c < inputValues.n_rows; ++c)
        if (std::isinf(inputValues(c, e))) {
          std::ostringstream msg;
          msg << "input " << c + 1 << " of event " << e + 1 << " is infinite";
          throw std::invalid_argument(msg.str());
        }
      eventsOf[static_cast<std::size_t>(s)].push_back(e);
    }
  }

  std::vector<double> starts;
  std::vector<char> ends;
  std::size_t sinceCheck = 0;
  for (unsigned i = 0; i < nSeries; ++i) {
    // the build of a large panel can be stopped between blocks of series
    sinceCheck += first[i + 1] - first[i] + outputTimes.size() + 1;
    if (sinceCheck >= 65536) {
      sinceCheck = 0;
      velmora::host::checkInterrupt();
    }
    std::vector<seriesPoint>& points = data[i];
    points.reserve(first[i + 1] - first[i] + outputTimes.size() + eventsOf[i].size());

    for (std::size_t r = first[i]; r < first[i + 1]; ++r) {
      const std::size_t j = rows[r];
      seriesPoint p;
      p.series = static_cast<int>(i);
      // row() checks the index ("Mat::row(): index out of bounds"); the point views its row in
      // the model's covariates, one column per observation.
      (void)exo.row(j);
      if (exo.n_cols > 0) p.exo = covariateRow(covariates.colptr(j), covariates.n_rows);
      p.varianceInput = velmora::checkedAt(varianceInput, j);
      p.value = velmora::checkedAt(value, j);
      p.endTime = velmora::checkedAt(endTime, j);
      p.startTime = velmora::checkedAt(startTime, j);
      p.group = velmora::checkedAt(group, j);
      p.variable = velmora::checkedAt(variable, j);
      requireFinite(p.startTime, "start time of observation", j + 1);
      requireFinite(p.endTime, "end time of observation", j + 1);
      requireOrderedTimes(p, j + 1);
      requireFiniteDatum(p.value, "value", j + 1);
      requireFiniteDatum(p.varianceInput, "variance input", j + 1);
      for (arma::uword c = 0; c < p.exo.n_elem; ++c)
        if (!std::isfinite(p.exo(c)))
          requireFiniteDatum(p.exo(c), ("covariate " + std::to_string(c + 1)).c_str(), j + 1);
      requireUsableCenter(p, varCenter, indexByGroup, j + 1);
      if (design.n_rows > 0) {
        p.design = design.colptr(j);
        for (arma::uword c = 0; c < design.n_rows; ++c)
          requireFiniteDatum(p.design[c], ("random design column " + std::to_string(c + 1)).c_str(),
                             j + 1);
      }
      p.type = pointKind::observation;
      p.observation = j;
      p.minFutureStart = p.startTime;
      points.push_back(p);
    }
    if (i == 0 && known < m) (void)velmora::checkedAt(series, known);
    for (std::size_t e : eventsOf[i]) {
      seriesPoint p = timeMarker(i, inputs.time[e], pointKind::input);
      p.exo = covariateRow(inputValues.colptr(e), inputValues.n_rows);
      p.observation = e;
      points.push_back(p);
    }

    points.reserve(points.size() + outputTimes.size());
    for (double t : outputTimes) points.push_back(timeMarker(i, t, pointKind::output));
    addIntervalStartMarkers(points, i, starts, ends);

    if (points.empty()) continue;
    std::sort(points.begin(), points.end());
    setMinFutureStarts(points);
  }
  return data;
}

// The random design transposed (one column per observation), after checking its shape against
// the random coefficients: p = q / d columns, one row per observation; none for levels alone.
arma::mat checkedLevelDesign(const arma::mat& design, const OUparamspace& space,
                             std::size_t observations) {
  const unsigned d = ouspec::squareSide(space.driftSpec.n_rows);
  const unsigned p = space.levelRows > 0 && d > 0 ? space.levelRows / d : 0;
  // a model without observations (a new series predicted from the population) keeps the
  // number of terms of its design, which predictions at its rows read
  if (observations == 0 && p > 0 && design.n_cols == p) return arma::mat(p, 0);
  if (design.n_elem == 0) {
    if (p > 1) {
      std::ostringstream msg;
      msg << "random coefficients with " << p << " terms per component need a random design";
      throw std::invalid_argument(msg.str());
    }
    return arma::mat();
  }
  if (p == 0) throw std::invalid_argument("a random design needs random coefficients");
  if (design.n_cols != p || design.n_rows != observations) {
    std::ostringstream msg;
    msg << "the random design is " << design.n_rows << " x " << design.n_cols << "; it needs "
        << observations << " x " << p << " (one row per observation, one column per term)";
    throw std::invalid_argument(msg.str());
  }
  return design.t();
}

}  // namespace

OUsuper::OUsuper(const std::vector<int>& series, unsigned nSeries_, unsigned nGroups,
                 const std::vector<int>& variable, const std::vector<int>& group,
                 const std::vector<double>& startTime, const std::vector<double>& endTime,
                 const arma::mat& exo, const std::vector<double>& value,
                 const std::vector<double>& varianceInput, const arma::vec& varCenter,
                 bool hasStart, bool hasExo, bool indexByGroup, const arma::mat& startSpec,
                 const arma::mat& thetaSpec, const arma::mat& groupOffsetSpec,
                 const arma::mat& driftSpec, const arma::mat& lhsSpec,
                 const arma::mat& diffusionSpec, const arma::mat& extraVarAddSpec,
                 const arma::mat& extraVarMultSpec, const arma::mat& extraVarPowSpec,
                 const arma::mat& betaSpec, double derivStep_, unsigned grainSize_,
                 const std::vector<double>& outputTimes, const arma::mat& loadingsSpec,
                 const arma::mat& levelSpec, const inputSchedule& inputs,
                 const arma::mat& levelDesign_)
    : derivStep(derivStep_),
      nSeries(nSeries_),
      paramSpace(nSeries_, nGroups, hasStart, hasExo, indexByGroup, varCenter, startSpec, thetaSpec,
                 groupOffsetSpec, driftSpec, lhsSpec, diffusionSpec, extraVarAddSpec,
                 extraVarMultSpec, extraVarPowSpec, betaSpec, loadingsSpec, levelSpec,
                 inputs.spec, inputs.impulse),
      grainSize(grainSize_),
      covariates(std::make_shared<const arma::mat>(exo.n_cols > 0 ? arma::mat(exo.t())
                                                                   : arma::mat())),
      inputValues(std::make_shared<const arma::mat>(inputs.values)),
      levelDesign(std::make_shared<const arma::mat>(
          checkedLevelDesign(levelDesign_, paramSpace, startTime.size()))),
      data(seriesPoints(series, nSeries_, variable, group, startTime, endTime, exo, value,
                        varianceInput, varCenter, indexByGroup, outputTimes, *covariates, inputs,
                        *inputValues, *levelDesign)),
      tapes(std::make_shared<tapePool>()),
      hasOutputTimes(!outputTimes.empty()) {}
