// Hexadecimal digits and percent-decoding, shared by the frame's path and query decoding and
// the report decoder's \uXXXX escapes.
#pragma once

#include <boost/url/grammar/hexdig_chars.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quellhaven::base {

// The value (0-15) of the hexadecimal digit `c`, either case, or -1 when `c` is none.
inline int hexDigitValue(char c) noexcept { return boost::urls::grammar::hexdig_value(c); }

struct PercentOptions {
  // Decode "+" as a blank, as HTML forms encode query values.
  bool plusAsBlank = false;
};

// `text` with every "%XY" escape (X, Y hexadecimal digits of either case) replaced by its
// byte, "%00" included, and with options.plusAsBlank every "+" by " "; other bytes are kept.
// Returns nothing when a "%" is not followed by two hexadecimal digits. Thread-safe.
std::optional<std::string> percentDecode(std::string_view text, PercentOptions options = {});

}  // namespace quellhaven::base
