// A short step that kept no average carries the series of Qdt's derivatives alone; a later step of
// the same length that keeps its average, from the last step or from the step cache, must get
// the full series, as a filter that never saw that length computes it.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "OUfamily.h"
#include "filter/OUprocess.h"
#include "filterTestAccess.h"

namespace {

struct Step {
  double dt;
  bool keepAverage;
};

// The steps in order; with `forget`, every cached quantity is dropped before the last step.
filterState run(const std::vector<Step>& steps, bool forget) {
  const oufamily::Family family;
  const std::unique_ptr<oufamily::Filter> f =
      oufamily::makeFilter(family, oufamily::Family::nominal(), true);
  OUprocess& proc = *f->proc;
  proc.reset(0.0);
  double t = 0.0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (forget && k + 1 == steps.size()) {
      filterTestAccess::steps(proc).clear();
    }
    t += steps[k].dt;
    proc.addTime(t, steps[k].keepAverage);
  }
  return stateOf(proc);
}

void expectSame(const Moments& a, const Moments& b, const char* what) {
  for (const auto& m : {std::make_pair(&a.z, &b.z), std::make_pair(&a.m, &b.m),
                        std::make_pair(&a.W, &b.W), std::make_pair(&a.C, &b.C),
                        std::make_pair(&a.P, &b.P)})
    EXPECT_TRUE(oufamily::closeTo(*m.first, *m.second, 0.0, 1.0)) << what;
}

}  // namespace

TEST(shortStepCache, AverageAfterAStateOnlyStepGetsTheFullSeries) {
  const double a = 0.004, b = 0.7;  // a: a short step (series), b: a closed-form one
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"repeated as the last length", {{a, false}, {a, true}}},
      {"from the step cache", {{a, false}, {b, false}, {a, false}, {b, false}, {a, true}}},
  };
  for (const Case& c : cases) {
    const filterState got = run(c.steps, false), want = run(c.steps, true);
    expectSame(got.value, want.value, c.what);
    for (std::size_t k = 0; k < want.d.size(); ++k) expectSame(got.d[k], want.d[k], c.what);
    for (std::size_t p = 0; p < want.dd.size(); ++p) expectSame(got.dd[p], want.dd[p], c.what);
  }
}
