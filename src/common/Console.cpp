/*
 * Wraps progress marks by a running character count.
 */
#include "Console.h"

#include "Host.h"

extern "C" {
int debugLevel = 0;
int screenWidth = 0;
int screenUse = 0;
}

std::ostream& printDot(const std::string& text) {
  std::ostream& out = velmora::host::console();
  const int len = static_cast<int>(text.size());
  const int newUse = screenUse + len;
  screenUse = newUse;
  if (newUse > screenWidth && screenWidth > 0) {
    // Width 10, use 9, mark of 2: 11 passes 10, so use restarts at 2.
    screenUse = len;
    out << std::endl;
  }
  out << text << std::flush;
  return out;
}
