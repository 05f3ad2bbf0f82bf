// Controls of the test doubles behind the host seam.
#ifndef VELMORA_TESTS_TESTHOST_H
#define VELMORA_TESTS_TESTHOST_H

#include <string>

namespace testhost {

std::string captured();          // everything written to the console since the last clear
void clearCaptured();
void seed(unsigned s);           // reseeds the standard normal generator
void requestInterrupt(bool on);  // makes the next checkInterrupt() calls throw
int interruptChecks();           // number of checkInterrupt() calls on the main thread so far
void setThreads(unsigned n);     // what threads() reports (1 unless set)
unsigned postedTasks();          // tasks handed to the worker pool so far (main thread only)

// Sets the three console globals for a test and restores them when it goes out of scope.
struct ConsoleSettings {
  ConsoleSettings(int level, int width, int use = 0);
  ~ConsoleSettings();
  int savedLevel, savedWidth, savedUse;
};

}  // namespace testhost

#endif
