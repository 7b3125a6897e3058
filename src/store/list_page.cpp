// The list page decoder is a SAX handler over Boost.JSON's basic_parser: record members are
// written into their fields as the parser reports them, with no intermediate document.
#include "store/list_page.hpp"

#include "base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace quellhaven::store {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// A record member: exactly one of the two pointers is set.
struct RecordField {
  std::string_view key;
  std::string TelemetryRecord::*text = nullptr;
  std::int64_t TelemetryRecord::*number = nullptr;
};

// The report's fields, then the record's own "created".
constexpr std::array<RecordField, kTelemetryFields.size() + 1> kRecordFields = [] {
  std::array<RecordField, kTelemetryFields.size() + 1> fields{};
  for (std::size_t i = 0; i < kTelemetryFields.size(); ++i) {
    fields[i] = {kTelemetryFields[i].key, kTelemetryFields[i].text, kTelemetryFields[i].number};
  }
  fields.back() = {"created", &TelemetryRecord::Created, nullptr};
  return fields;
}();

const RecordField* findField(std::string_view key) {
  for (const auto& field : kRecordFields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// Receives the parser's events. Containers are tracked on a small stack; `slot_` says what
// the next value is for.
class PageHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ListPage page;
  // Room reserved for the items up front, so records are not moved as the list grows.
  std::size_t itemsHint = 0;
  // Items past this many are skipped unread: the page asked for no more.
  std::size_t maxItems = 0;
  // Set when decoding stopped early because nothing more could be learnt.
  bool stoppedEarly = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (skipping()) return push(Frame::skipped);
    switch (slot_) {
      case Slot::document: return push(Frame::page);
      case Slot::item:
        page.Items.emplace_back();
        page.LastId.clear();
        return push(Frame::record);
      case Slot::skip:
      case Slot::recordId: return push(Frame::skipped);
      case Slot::excess: return excessItem(ec) && push(Frame::skipped);
      case Slot::items: return fail(ec, json::error::not_array);
      case Slot::field: return fail(ec, field_->text ? json::error::not_string : json::error::not_number);
      default: return fail(ec, json::error::not_number);  // totalItems
    }
  }
  bool on_object_end(std::size_t, error_code&) { return pop(); }

  bool on_array_begin(error_code& ec) {
    if (skipping()) return push(Frame::skipped);
    switch (slot_) {
      case Slot::items:
        page.Items.reserve(itemsHint);
        return push(Frame::items);
      case Slot::skip:
      case Slot::recordId: return push(Frame::skipped);
      case Slot::excess: return excessItem(ec) && push(Frame::skipped);
      case Slot::document: return fail(ec, json::error::not_object);
      case Slot::item: return fail(ec, json::error::not_object);
      case Slot::field: return fail(ec, field_->text ? json::error::not_string : json::error::not_number);
      default: return fail(ec, json::error::not_number);
    }
  }
  bool on_array_end(std::size_t, error_code&) { return pop(); }

  bool on_key_part(json::string_view part, std::size_t, error_code&) {
    if (!skipping()) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, error_code&) {
    if (skipping()) return true;
    std::string_view key(part.data(), part.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    if (frames_.back() == Frame::page) {
      slot_ = key == "items" ? Slot::items : key == "totalItems" ? Slot::totalItems : Slot::skip;
      if (slot_ == Slot::totalItems) totalSeen_ = true;
    } else if (key == "id") {
      slot_ = Slot::recordId;
    } else {
      field_ = findField(key);
      slot_ = field_ ? Slot::field : Slot::skip;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, error_code& ec) { return text(part, false, ec); }
  bool on_string(json::string_view part, std::size_t, error_code& ec) { return text(part, true, ec); }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, error_code& ec) { return integer(value, ec); }
  bool on_uint64(std::uint64_t value, json::string_view, error_code& ec) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(ec, json::error::not_exact);
    }
    return integer(static_cast<std::int64_t>(value), ec);
  }
  bool on_double(double, json::string_view, error_code& ec) { return scalar(ec, json::error::not_exact); }
  bool on_bool(bool, error_code& ec) { return scalar(ec, json::error::not_string); }
  bool on_null(error_code& ec) {
    // null leaves the field, the item list or the total as it is (an item becomes empty).
    if (!skipping() && slot_ == Slot::item) {
      page.Items.emplace_back();
      page.LastId.clear();
    }
    if (!skipping() && slot_ == Slot::excess && !excessItem(ec)) return false;
    afterValue();
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  enum class Frame { page, items, record, skipped };
  // `excess`: an item past maxItems; `recordId`: an item's "id".
  enum class Slot { document, items, totalItems, item, excess, field, recordId, skip, none };

  bool skipping() const { return !frames_.empty() && frames_.back() == Frame::skipped; }

  static bool fail(error_code& ec, json::error e) {
    ec = e;
    return false;
  }

  bool push(Frame frame) {
    frames_.push_back(frame);
    slot_ = frame == Frame::items ? itemSlot() : Slot::none;
    return true;
  }
  bool pop() {
    frames_.pop_back();
    afterValue();
    return true;
  }
  // What the next value inside the current container is for.
  void afterValue() {
    if (frames_.empty()) {
      slot_ = Slot::none;
    } else if (frames_.back() == Frame::items) {
      slot_ = itemSlot();
    } else {
      slot_ = Slot::none;
    }
  }

  Slot itemSlot() const { return page.Items.size() < maxItems ? Slot::item : Slot::excess; }

  // Once the page holds all it may and the total is known, the rest of the body can only be
  // skipped: stop reading it (PocketBase sends the total before the items).
  bool excessItem(error_code& ec) {
    if (!totalSeen_) return true;
    stoppedEarly = true;
    ec = json::error::extra_data;  // any code: it only ends the parse
    return false;
  }

  // A scalar that is not a string or an integer: fine where it is skipped, an error elsewhere.
  bool scalar(error_code& ec, json::error e) {
    if (slot_ == Slot::excess && !skipping() && !excessItem(ec)) return false;
    if (skipping() || slot_ == Slot::skip || slot_ == Slot::excess || slot_ == Slot::recordId) {
      afterValue();
      return true;
    }
    if (slot_ == Slot::document || slot_ == Slot::item) return fail(ec, json::error::not_object);
    if (slot_ == Slot::items) return fail(ec, json::error::not_array);
    if (slot_ == Slot::field && field_->text) return fail(ec, json::error::not_string);
    return fail(ec, e);
  }

  bool integer(std::int64_t value, error_code& ec) {
    if (!skipping()) {
      if (slot_ == Slot::totalItems) {
        page.TotalItems = value;
      } else if (slot_ == Slot::field && field_->number) {
        page.Items.back().*(field_->number) = value;
      } else if (slot_ != Slot::skip && slot_ != Slot::recordId) {
        return scalar(ec, json::error::not_number);
      }
    }
    afterValue();
    return true;
  }

  bool text(json::string_view part, bool last, error_code& ec) {
    if (!skipping() && slot_ == Slot::excess) {
      if (!excessItem(ec)) return false;
      if (last) afterValue();
      return true;
    }
    if (!skipping() && slot_ != Slot::skip) {
      if (slot_ != Slot::recordId && (slot_ != Slot::field || !field_->text)) return scalar(ec, json::error::not_string);
      std::string& target = slot_ == Slot::recordId ? page.LastId : page.Items.back().*(field_->text);
      if (!inString_) target.clear();
      // Three bytes past the bound tell whether the cut splits a character.
      const std::size_t room = kMaxRecordTextBytes + 3 - std::min(target.size(), kMaxRecordTextBytes + 3);
      target.append(part.data(), std::min(part.size(), room));
      if (last && target.size() > kMaxRecordTextBytes) target.resize(base::utf8PrefixLength(target, kMaxRecordTextBytes));
    }
    inString_ = !last;
    if (last) afterValue();
    return true;
  }

  std::vector<Frame> frames_;
  Slot slot_ = Slot::document;
  const RecordField* field_ = nullptr;
  std::string key_;
  bool inString_ = false;
  bool totalSeen_ = false;
};

json::parse_options pageOptions() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

std::uint64_t maxListPageBytes(std::size_t perPage) {
  constexpr std::uint64_t kItemOverheadBytes = 4096;
  constexpr std::uint64_t kPageOverheadBytes = 4096;
  return static_cast<std::uint64_t>(perPage) * (kMaxRecordTextBytes + kItemOverheadBytes) + kPageOverheadBytes;
}

base::Result<ListPage> decodeListPage(std::string_view body, std::size_t maxItems) {
  // A stored record takes a few hundred bytes; the service asks for at most 100 per page.
  constexpr std::size_t kMinRecordBytes = 128;
  constexpr std::size_t kMaxPageItems = 100;
  json::basic_parser<PageHandler> parser(pageOptions());
  auto& handler = parser.handler();
  handler.maxItems = maxItems;
  handler.itemsHint = std::min({kMaxPageItems, maxItems, body.size() / kMinRecordBytes});
  error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec && !handler.stoppedEarly) return base::Error{ec.message(), ec};
  return std::move(handler.page);
}

base::Result<TelemetryRecord> recordFromJson(const json::object& object) {
  TelemetryRecord record;
  for (const auto& member : object) {
    const RecordField* field = findField(std::string_view(member.key().data(), member.key().size()));
    if (field == nullptr || member.value().is_null()) continue;
    if (field->text) {
      const auto* text = member.value().if_string();
      if (text == nullptr) return base::Error::fromCode(json::error::not_string);
      record.*(field->text) = std::string(text->data(), text->size());
    } else if (const auto* number = member.value().if_int64()) {
      record.*(field->number) = *number;
    } else if (const auto* unsignedNumber = member.value().if_uint64();
               unsignedNumber && *unsignedNumber <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      record.*(field->number) = static_cast<std::int64_t>(*unsignedNumber);
    } else {
      return base::Error::fromCode(json::error::not_number);
    }
  }
  return record;
}

}  // namespace quellhaven::store
