// While a capture lives, the matrix library's warnings on R's main thread are collected instead of
// written to the console's error stream (which R's warning handlers never see), so that an entry
// point can hand them to R as one warning.
#ifndef VELMORA_INTERFACE_WARNINGCAPTURE_H
#define VELMORA_INTERFACE_WARNINGCAPTURE_H

#include <ostream>
#include <sstream>
#include <string>

namespace velmora {
namespace host {

class WarningCapture {
 public:
  WarningCapture();
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;
  // The first warning and how many there were, or "" when there were none.
  std::string summary() const;

 private:
  std::ostringstream mText;
  std::ostream* mPrevious;
};

}  // namespace host
}  // namespace velmora

#endif
