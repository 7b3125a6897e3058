// The JSON writer's escaping and number forms; every JSON answer and cached value goes through it.
#include "base/json_writer.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cmath>

namespace quellhaven::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// A byte that stands for itself inside a JSON string as this writer escapes them.
bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value) {
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < value.size()) {
    // Runs of printable ASCII that need no escape go in whole, not a byte at a time.
    size_t plain = i;
    while (plain < value.size() && isPlainAscii(static_cast<unsigned char>(value[plain]))) ++plain;
    if (plain != i) {
      out.append(value.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = validUtf8Length(value, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
      appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(value[i + 2]) & 1));
    } else {
      out.append(value.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  double magnitude = std::fabs(value);
  // Plain decimal notation in the everyday range, exponent form for very small or large.
  bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] = scientific ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific)
                              : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  (void)ec;  // 64 bytes always suffice for a shortest-form double
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (scientific) {
    // "1e-07" -> "1e-7": no leading zeros in the exponent.
    size_t e = text.find('e');
    // Keeps the "e" and the sign that to_chars always writes after it: "1e+21" splits into "1e+"
    // and "21".
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(text);
  }
}

// A value after a key takes no comma, as key() has already settled it. In {"a":1,"b":2}, key a
// clears the container's flag, 1 only consumes afterKey_, and key b finds the flag false and adds
// the comma.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!firstInContainer_.empty()) {
    if (!firstInContainer_.back()) out_ += ',';
    firstInContainer_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  // Must precede the push: the comma belongs to the enclosing container, whose flag is still on
  // top.
  beforeValue();
  out_ += '{';
  firstInContainer_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  firstInContainer_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  firstInContainer_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  firstInContainer_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  beforeValue();
  appendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  // The longest value, the 64-bit minimum with its sign, takes 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  beforeValue();
  appendJsonNumber(out_, value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

// Moves the text out, so this is the last call on a writer.
std::string JsonWriter::finish() && {
  out_ += '\n';
  return std::move(out_);
}

}  // namespace quellhaven::base
