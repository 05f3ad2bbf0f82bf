/*
 * Draws a text bar under a ruler of equal width, turning processed points into marks by integer
 * comparison.
 */
#include "ProgressBar.h"

#include <ostream>

#include "../common/Console.h"
#include "../common/Host.h"

void ProgressBar::header(bool perObsScore, bool wantHessian) const {
  std::ostream& out = velmora::host::console();
  out << std::endl << std::endl << "Computing";
  if (perObsScore && debugLevel == 1) {
    out << " partial scores";
    if (wantHessian) out << " and" << " Hessian";
  } else if (wantHessian && (debugLevel == 0 || debugLevel == 1)) {
    out << " Hessian";
  }
  out << "..." << std::endl;
  for (int k = 0; k < mWidth; ++k) out << "_" << std::flush;
  out << std::endl;
}

void ProgressBar::step(std::size_t points) {
  mProcessed += points;
  // With 3 points and width 10, the first point draws 4 marks, since 3 * 3 < 10 <= 4 * 3.
  while (static_cast<long long>(mMarks) * static_cast<long long>(mTotal) <
         static_cast<long long>(mProcessed) * mWidth)
    mark();
}

// Tops up marks not yet drawn; a width of zero or less draws none.
void ProgressBar::finish() {
  while (mMarks < mWidth) mark();
  velmora::host::console() << std::endl;
}

void ProgressBar::mark() {
  velmora::host::console() << "=" << std::flush;
  ++mMarks;
}
