// The console settings of the running call. They are C symbols so that they appear unmangled in the
// shared library's dynamic symbol table.
#ifndef VELMORA_COMMON_CONSOLE_H
#define VELMORA_COMMON_CONSOLE_H

#include <ostream>
#include <string>

extern "C" {
extern int debugLevel;   // verbosity; negative silences the library
extern int screenWidth;  // wrap width of progress marks; <= 0 disables wrapping
extern int screenUse;    // characters printDot has written on the current console line
}

// The verbosity and wrap width of one call, restored however the call ends: each model handle
// prints at its own level, whatever level other handles were made with.
class consoleScope {
 public:
  consoleScope(int level, int width) : mLevel(debugLevel), mWidth(screenWidth) {
    debugLevel = level;
    screenWidth = width;
  }
  ~consoleScope() {
    debugLevel = mLevel;
    screenWidth = mWidth;
  }
  consoleScope(const consoleScope&) = delete;
  consoleScope& operator=(const consoleScope&) = delete;

 private:
  int mLevel, mWidth;
};

// Writes one short progress mark, starting a new line first when the mark would pass screenWidth.
std::ostream& printDot(const std::string& text);

#endif
