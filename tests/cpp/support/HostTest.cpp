#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "../../../src/common/Console.h"
#include "../../../src/common/Host.h"
#include "TestHost.h"

namespace {

const std::thread::id mainThreadId = std::this_thread::get_id();
std::ostringstream capture;
std::mt19937 generator(20261220u);
bool interruptRequested = false;
int checks = 0;
unsigned workerThreads = 1;

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

namespace velmora {
namespace host {

bool onMainThread() { return std::this_thread::get_id() == mainThreadId; }

std::ostream& console() {
  if (onMainThread()) return capture;
  thread_local NullBuffer buffer;
  thread_local std::ostream sink(&buffer);
  return sink;
}

double normRand() {
  std::normal_distribution<double> normal(0.0, 1.0);
  return normal(generator);
}

void checkInterrupt() {
  if (!onMainThread()) return;
  ++checks;
  if (interruptRequested) throw Interrupted();
}

unsigned threads() { return workerThreads; }

void runWorkers(unsigned n, const std::function<void(unsigned)>& body) {
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < n; ++w) workers.emplace_back(body, w);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace host
}  // namespace velmora

namespace testhost {

std::string captured() { return capture.str(); }
void clearCaptured() {
  capture.str("");
  capture.clear();
}
void seed(unsigned s) { generator.seed(s); }
void requestInterrupt(bool on) { interruptRequested = on; }
int interruptChecks() { return checks; }
void setThreads(unsigned n) { workerThreads = n; }

ConsoleSettings::ConsoleSettings(int level, int width, int use)
    : savedLevel(debugLevel), savedWidth(screenWidth), savedUse(screenUse) {
  debugLevel = level;
  screenWidth = width;
  screenUse = use;
  clearCaptured();
}
ConsoleSettings::~ConsoleSettings() {
  debugLevel = savedLevel;
  screenWidth = savedWidth;
  screenUse = savedUse;
}

}  // namespace testhost
