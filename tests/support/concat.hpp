// Strings for test tables, built by concatenation. GCC 12 reports false buffer overflows
// (-Warray-bounds) inside std::string's operator+ at -O2; a stream does the same work unseen.
#pragma once

#include <sstream>
#include <string>

namespace quellhaven::testing {

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

}  // namespace quellhaven::testing
