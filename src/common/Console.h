// Process-wide console settings. They are C symbols so that they appear unmangled in the shared
// library's dynamic symbol table.
#ifndef VELMORA_COMMON_CONSOLE_H
#define VELMORA_COMMON_CONSOLE_H

#include <ostream>
#include <string>

extern "C" {
extern int debugLevel;   // verbosity; negative silences the library
extern int screenWidth;  // wrap width of progress marks; <= 0 disables wrapping
extern int screenUse;    // characters printDot has written on the current console line
}

// Writes one short progress mark, starting a new line first when the mark would pass screenWidth.
std::ostream& printDot(const std::string& text);

#endif
