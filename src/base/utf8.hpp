// UTF-8 helpers shared by the JSON writer, the logger, the report decoder, the error grouping,
// the configuration and the query reader: validity of one sequence, repair of invalid bytes,
// and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quellhaven::base {

// Length of the valid UTF-8 sequence starting at text[i] (i < text.size()), or 0 when the
// byte there does not start one. Overlong forms, surrogates and code points past U+10FFFF
// are invalid.
std::size_t validUtf8Length(std::string_view text, std::size_t i);

// The code point of the valid sequence of `len` bytes at text[i], where `len` is what
// validUtf8Length returned for i (not 0).
char32_t codePointAt(std::string_view text, std::size_t i, std::size_t len);

// The length of the longest prefix of `text` of at most `max` bytes that does not end inside a
// valid UTF-8 sequence: `max` itself unless a valid sequence starts before byte `max` and ends
// after it (then where that sequence starts). Bytes that are not valid UTF-8 may be cut anywhere.
std::size_t utf8PrefixLength(std::string_view text, std::size_t max);

// Replaces, in place, every byte that is not part of a valid UTF-8 sequence with U+FFFD
// (one replacement per byte). Leaves valid text untouched without copying.
void repairUtf8(std::string& text);

// True for the characters Unicode counts as white space: tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);

// `text` without Unicode white space at either end. Bytes that are not valid UTF-8 are not
// white space and stop the trimming.
std::string_view trimUnicodeSpace(std::string_view text);

// `text` without Unicode white space at its start; the same characters as trimUnicodeSpace.
std::string_view trimLeadingUnicodeSpace(std::string_view text);

}  // namespace quellhaven::base
