// UTF-8 sequence checks, repair and Unicode white-space trimming, for the writers and readers above.
#include "base/utf8.hpp"

namespace quellhaven::base {
namespace {

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the valid sequence that ends exactly at s[end - 1], or 0.
std::size_t validUtf8LengthBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    if ((byteAt(s, start) & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The length has to match exactly. For C3 A9 80 the search back from the end reaches C3 at len
    // 3, but its sequence is 2 bytes long, so the result is 0 and the stray 80 is not counted as
    // part of it.
    return validUtf8Length(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

char32_t codePointAt(std::string_view s, std::size_t i, std::size_t len) {
  unsigned char c = byteAt(s, i);
  if (len == 1) return c;
  // The shift drops the length bits of the lead byte. For C3 A9, len 2 gives the mask 1F and cp 3;
  // the loop then adds 29 to make E9.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byteAt(s, i + k) & 0x3F);
  return cp;
}

std::size_t validUtf8Length(std::string_view s, std::size_t i) {
  unsigned char c = byteAt(s, i);
  std::size_t need;
  // Bounds for the second byte only; later bytes use the full range. After E0 a byte below A0
  // would be overlong, after ED one above 9F would be a surrogate.
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  if (byteAt(s, i + 1) < lo || byteAt(s, i + 1) > hi) return 0;
  for (std::size_t k = 2; k < need; ++k) {
    if (byteAt(s, i + k) < 0x80 || byteAt(s, i + k) > 0xBF) return 0;
  }
  return need;
}

std::size_t utf8PrefixLength(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // A sequence is at most four bytes long, so only one starting in the three bytes before the
  // cut can cross it.
  for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
    const std::size_t start = max - back;
    // With max 5 and a three-byte sequence starting at 4, back is 1 and 3 > 1, so the cut moves to
    // 4. A sequence ending exactly at max is kept.
    if (validUtf8Length(s, start) > back) return start;
  }
  return max;
}

void repairUtf8(std::string& text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  // Fast path: most text is ASCII or valid; copy only once a bad byte shows up.
  while (i < text.size()) {
    std::size_t len = validUtf8Length(text, i);
    if (len == 0) break;
    i += len;
  }
  if (i == text.size()) return;
  std::string out(text, 0, i);
  out.reserve(text.size() + 8);
  while (i < text.size()) {
    std::size_t len = validUtf8Length(text, i);
    if (len == 0) {
      out.append(kReplacement);
      // Moving one byte lets a valid sequence right after the bad byte still be recognized.
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  text = std::move(out);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimLeadingUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = validUtf8Length(text, begin);
    if (len == 0 || !isUnicodeSpace(codePointAt(text, begin, len))) break;
    begin += len;
  }
  return text.substr(begin);
}

std::string_view trimUnicodeSpace(std::string_view text) {
  text = trimLeadingUnicodeSpace(text);
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t len = validUtf8LengthBefore(text, end);
    if (len == 0 || !isUnicodeSpace(codePointAt(text, end - len, len))) break;
    end -= len;
  }
  return text.substr(0, end);
}

}  // namespace quellhaven::base
