// The JSON writer every answer goes through. Members come out in the order they are written;
// strings are escaped for safe embedding in HTML ("<" ">" "&" as \u003c \u003e \u0026), with
// U+2028/U+2029 escaped and every byte that is not valid UTF-8 written as \ufffd; doubles in
// their shortest round-trip form. Not thread-safe: one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::base {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();

  // Inside an object: the next member's key. The value call that follows completes it.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& integer(std::int64_t value);
  // Shortest text that reads back as the same double (100, 0, 66.66666666666667, 1e-7, 1e+21);
  // NaN and infinities, which JSON cannot hold, are written as null.
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Inserts already-encoded JSON as the next value.
  JsonWriter& raw(std::string_view json);

  // key(name) followed by the value.
  JsonWriter& member(std::string_view name, std::string_view value) { return key(name).string(value); }
  JsonWriter& member(std::string_view name, const char* value) { return key(name).string(value); }
  JsonWriter& member(std::string_view name, std::int64_t value) { return key(name).integer(value); }
  JsonWriter& member(std::string_view name, int value) { return key(name).integer(value); }
  JsonWriter& member(std::string_view name, double value) { return key(name).number(value); }
  JsonWriter& member(std::string_view name, bool value) { return key(name).boolean(value); }

  // The text written so far, without the trailing newline.
  const std::string& text() const { return out_; }
  // The finished document: the value followed by one "\n".
  std::string finish() &&;

 private:
  void beforeValue();

  std::string out_;
  // One entry per open container: true until its first element has been written.
  std::vector<bool> firstInContainer_;
  bool afterKey_ = false;
};

// Appends `value` as a quoted JSON string with the escaping described above.
void appendJsonString(std::string& out, std::string_view value);

// Appends the shortest round-trip form of `value` (NaN and infinities as null).
void appendJsonNumber(std::string& out, double value);

}  // namespace quellhaven::base
