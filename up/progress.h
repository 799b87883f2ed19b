#pragma once
// Small rules of up that need no window: the progress figure and the
// trimming of the update address.

#include <cstdint>
#include <string>
#include <string_view>

namespace collector::up {

// bytesDone / totalSize * 100, rounded to a whole number with halves away
// from zero (a fraction of 0.5 - 1e-12 or more counts as a half); 0 while
// totalSize is 0.
int progressPercent(std::int64_t bytesDone, double totalSize);

// The address without the blanks at both ends: ASCII spaces and the GBK
// full-width space (A1 A1). Other characters, tabs included, stay.
std::string trimUpdateAddress(std::string_view address);

}  // namespace collector::up
