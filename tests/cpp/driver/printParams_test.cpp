/*
 * Checks the text printParams writes to the captured console, both for a usable parameter vector
 * and for one the model rejects. Each test builds a model from a Spec, sets the console level,
 * prints once per setting and compares the whole captured string.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "TestHost.h"
#include "driverModels.h"

namespace {

// The matrix library's own print of a matrix, then a line end.
std::string printed(const arma::mat& m) {
  std::ostringstream out;
  out << m << "\n";
  return out.str();
}

}  // namespace

TEST(printParams, WritesTheRecordInOrder) {
  drivermodels::Spec spec;
  spec.d = 2;
  const OUsuper model = spec.build();
  const arma::mat A = {{1.0, 0.3}, {-0.2, 0.7}};
  const arma::mat L = {{0.8, 0.0}, {0.3, 0.5}};
  const arma::vec theta = {0.1, -0.2};
  testhost::ConsoleSettings settings(0, 10);
  model.printParams(drivermodels::parameters(theta, A, L));
  // Armadillo prints the dimensions of an empty matrix, so this 0 by 1 shape and the 0 by 0
  // arma::mat() below give different text.
  const arma::mat empty(0, 1);
  // theta is expected twice, and the diffusion as the product L * L.t(), here {{0.64, 0.24},
  // {0.24, 0.34}}, not as L.
  const std::string expected = "\nNo start\n" + printed(theta) + printed(theta) + printed(empty) +
                               printed(A) + printed(L * L.t()) + printed(empty) +
                               printed(empty) + printed(empty) + "No exo\n" + printed(arma::mat()) +
                               "\n";
  EXPECT_EQ(testhost::captured(), expected);
}

TEST(printParams, RejectedVector) {
  drivermodels::Spec spec;
  spec.d = 2;
  const OUsuper model = spec.build();
  const arma::mat bad = drivermodels::parameters({0, 0}, arma::mat{{1.0, 0.0}, {0.0, -1.0}},
                                                 arma::eye(2, 2));
  const std::string failed = "\nFailed to set parameters.\n\n";
  struct Case {
    int level;
    std::string expected;
  } cases[] = {{0, failed}, {1, failed}, {2, "Matrix not valid\n" + failed}};
  for (const Case& c : cases) {
    testhost::ConsoleSettings settings(c.level, 10);
    model.printParams(bad);
    EXPECT_EQ(testhost::captured(), c.expected) << "level " << c.level;
  }
}
