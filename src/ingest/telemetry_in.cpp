// Strict report decoding: a Boost.JSON SAX handler that writes each member straight into its
// field, found in the field table, so no document tree is built per report.
#include "ingest/telemetry_in.hpp"

#include "base/percent.hpp"
#include "base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <fmt/format.h>

#include <limits>

namespace quellhaven::ingest {
namespace {

using boost::system::error_code;
using string_view = boost::json::string_view;

using store::kTelemetryFields;
using store::TelemetryField;

// True when `key` equals `name` (lower-case ASCII) ignoring letter case. Besides ASCII, the
// two characters whose case folding lands on an ASCII letter count: U+017F (long s) as "s"
// and U+212A (Kelvin sign) as "k".
bool equalsIgnoringCase(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == want) {
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

const TelemetryField* findField(std::string_view key) {
  for (const auto& field : kTelemetryFields) {
    if (field.key == key) return &field;
  }
  for (const auto& field : kTelemetryFields) {
    if (equalsIgnoringCase(key, field.key)) return &field;
  }
  return nullptr;
}

// The SAX handler. Depth 0 is the top level, 1 the members of the report object.
class ReportHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  TelemetryIn report;
  std::string failure;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return wrongType(ec, "an object");
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) { return wrongType(ec, "an array"); }
  bool on_array_end(std::size_t, error_code&) { return true; }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code& ec) {
    key_.append(part.data(), part.size());
    field_ = findField(key_);
    if (field_ == nullptr) return fail(ec, fmt::format("unknown field \"{}\"", key_));
    key_.clear();
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code& ec) { return appendText(part, ec); }
  bool on_string(string_view part, std::size_t, error_code& ec) {
    if (!appendText(part, ec)) return false;
    textStarted_ = false;
    base::repairUtf8(report.*(field_->text));
    return true;
  }

  bool on_number_part(string_view, error_code& ec) { return expectInteger(ec); }
  bool on_int64(std::int64_t value, string_view, error_code& ec) {
    if (!expectInteger(ec)) return false;
    report.*(field_->number) = value;
    return true;
  }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) {
    if (!expectInteger(ec)) return false;
    return fail(ec, fmt::format("\"{}\" is out of range", field_->key));
  }
  bool on_double(double, string_view, error_code& ec) {
    if (!expectInteger(ec)) return false;
    return fail(ec, fmt::format("\"{}\" is not an integer", field_->key));
  }
  bool on_bool(bool, error_code& ec) { return wrongType(ec, "a boolean"); }
  // Null at the top level is an empty report; as a member's value it changes nothing.
  bool on_null(error_code&) { return true; }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool fail(error_code& ec, std::string reason) {
    failure = std::move(reason);
    // Not a syntax error: the text was JSON, the report is what is refused.
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  bool wrongType(error_code& ec, std::string_view what) {
    if (depth_ == 0) return fail(ec, fmt::format("report is {}, not an object", what));
    return fail(ec, fmt::format("\"{}\" cannot be {}", field_->key, what));
  }

  bool appendText(string_view part, error_code& ec) {
    if (depth_ == 0) return wrongType(ec, "a string");
    if (field_->text == nullptr) return fail(ec, fmt::format("\"{}\" must be a number", field_->key));
    std::string& target = report.*(field_->text);
    // The first part of a value replaces what an earlier duplicate key left.
    if (!textStarted_) target.clear();
    textStarted_ = true;
    target.append(part.data(), part.size());
    return true;
  }

  bool expectInteger(error_code& ec) {
    if (depth_ == 0) return wrongType(ec, "a number");
    if (field_->number == nullptr) return fail(ec, fmt::format("\"{}\" must be a string", field_->key));
    return true;
  }

  int depth_ = 0;
  std::string key_;
  const TelemetryField* field_ = nullptr;
  bool textStarted_ = false;
};

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  // Invalid bytes are repaired per string instead of failing the report.
  options.allow_invalid_utf8 = true;
  return options;
}

// The errors the parser gives for an escaped unpaired surrogate (a high one followed by
// anything but an escape counts as a plain syntax error).
bool mayBeLoneSurrogate(const error_code& ec, std::string_view body) {
  bool surrogateError = ec == boost::json::error::illegal_leading_surrogate ||
                        ec == boost::json::error::illegal_trailing_surrogate ||
                        ec == boost::json::error::expected_utf16_escape || ec == boost::json::error::syntax;
  return surrogateError && body.find("\\u") != std::string_view::npos;
}

// The \uXXXX escape at text[i] ("\" at i), or -1 when there is none.
long escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int digit = base::hexDigitValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The parser refuses escapes of unpaired UTF-16 surrogates; such an escape stands for an
// invalid character, which the report keeps as U+FFFD like any other invalid text.
std::string replaceLoneSurrogateEscapes(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out += c;
      continue;
    }
    long unit = escapedUnit(body, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long low = escapedUnit(body, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(body.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    // Any other escape: copy the backslash and the escaped character together.
    out += c;
    if (i + 1 < body.size()) out += body[++i];
  }
  return out;
}

base::Result<TelemetryIn> parseReport(std::string_view body) {
  boost::json::basic_parser<ReportHandler> parser(parseOptions());
  error_code ec;
  // Not "more": the parse stops after the first complete value and ignores the rest.
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec) {
    std::string reason = parser.handler().failure.empty() ? ec.message() : parser.handler().failure;
    return base::Error{"invalid json: " + reason, ec};
  }
  return std::move(parser.handler().report);
}

}  // namespace

base::Result<TelemetryIn> decodeTelemetry(std::string_view body) {
  auto report = parseReport(body);
  if (!report && mayBeLoneSurrogate(report.error().code, body)) return parseReport(replaceLoneSurrogateEscapes(body));
  return report;
}

}  // namespace quellhaven::ingest
