// The CSV export of the record listing: its lines and its handler.
#include "dashboard/records_export.hpp"

#include "base/timeouts.hpp"
#include "dashboard/local_days.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"
#include "store/listing_walk.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

namespace quellhaven::dashboard {

namespace asio = boost::asio;
using http::beast_http::status;

namespace {

// Each entry of kColumns sets exactly one of the two member pointers. csvLine tests text first and
// otherwise follows number unchecked, so an entry with neither would be undefined behaviour.
struct Column {
  std::string_view name;
  std::string store::TelemetryOut::*text = nullptr;
  std::int64_t store::TelemetryOut::*number = nullptr;
};

// csvHeader and csvLine both walk this table, so its order fixes names and cells together.
// "Created" stays outside because its value is converted first and no comma follows it.
constexpr Column kColumns[] = {
    {"App", &store::TelemetryOut::NSAPP},          {"Status", &store::TelemetryOut::Status},
    {"OS Type", &store::TelemetryOut::OsType},     {"OS Version", &store::TelemetryOut::OsVersion},
    {"Type", &store::TelemetryOut::Type},          {"Method", &store::TelemetryOut::Method},
    {"Cores", nullptr, &store::TelemetryOut::CoreCount},
    {"RAM (MB)", nullptr, &store::TelemetryOut::RAMSize},
    {"Disk (GB)", nullptr, &store::TelemetryOut::DiskSize},
    {"Exit Code", nullptr, &store::TelemetryOut::ExitCode},
    {"Error", &store::TelemetryOut::Error},        {"PVE Version", &store::TelemetryOut::PveVer},
};
constexpr std::string_view kCreatedColumn = "Created";

// Appends one cell. For example =A1,"b" starts like a formula and holds quotes, so it becomes
// "'=A1;""b""".
void appendText(std::string& line, std::string_view value) {
  // Must come first: front() on an empty view is undefined.
  if (value.empty()) return;
  const bool formula = value.front() == '=' || value.front() == '+' || value.front() == '-' || value.front() == '@' ||
                       value.front() == '\t' || value.front() == '\r';
  // A comma does not call for quoting, since the loop below turns it into a semicolon.
  const bool quoted = value.find_first_of("\"\r\n") != std::string_view::npos;
  if (quoted) line.push_back('"');
  // Goes after the opening quote: a quote that does not start the cell would not be read as
  // quoting.
  if (formula) line.push_back('\'');
  for (char c : value) {
    if (c == ',') {
      line.push_back(';');
    } else if (c == '"') {
      line.append("\"\"");
    } else {
      line.push_back(c);
    }
  }
  if (quoted) line.push_back('"');
}

std::string utcDateToday() {
  return dateText(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())));
}

// Releases its place in the gate when the last copy of the answer's source goes.
struct ExportSlot {
  // Takes over a place that serveExport has already counted; only the destructor changes the
  // counter.
  explicit ExportSlot(ExportGate& gate) : gate_(gate) {}
  // A copy would give the same place back twice.
  ExportSlot(const ExportSlot&) = delete;
  ExportSlot& operator=(const ExportSlot&) = delete;
  ~ExportSlot() { gate_.running.fetch_sub(1, std::memory_order_relaxed); }

 private:
  ExportGate& gate_;
};

// What the streamed body reads from: the walk, and the page read before the answer began.
struct ExportState {
  ExportState(store::PBClient& store, const store::RecordConditions& conditions, ExportGate& gate, base::Logger& log)
      : walk(store, conditions, kMaxExportRows), slot(gate), log(log) {}
  store::ListingWalk walk;
  // Filled by serveExport before it answers, then emptied by the first call of nextPiece.
  std::vector<store::TelemetryRecord> firstPage;
  bool headerSent = false;
  ExportSlot slot;
  base::Logger& log;
};

// The lines of `records`, each after a line feed (the header came first, so every record's
// line follows one).
std::string pageLines(const std::vector<store::TelemetryRecord>& records) {
  std::string text;
  text.reserve(records.size() * 160);
  for (const auto& record : records) {
    text.push_back('\n');
    text += csvLine(record);
  }
  return text;
}

// Produces the body's next piece. The first call sends the header with the page already read and
// does not touch the store; each later call reads one more page. The first piece is never empty,
// even when no record matches.
asio::awaitable<base::Result<std::string>> nextPiece(const std::shared_ptr<ExportState>& state) {
  if (!state->headerSent) {
    state->headerSent = true;
    std::string piece = csvHeader();
    piece += pageLines(state->firstPage);
    state->firstPage = {};
    co_return base::Result<std::string>(boost::system::in_place_value, std::move(piece));
  }
  // Each page gets a new time limit, independent of the request's, so a long export is not bound
  // by one overall deadline.
  auto page = co_await state->walk.next(base::Context::background().withTimeout(timeouts::kRecords));
  if (!page) {
    state->log.print("records export failed: {}", page.error().message);
    co_return page.error();
  }
  co_return base::Result<std::string>(boost::system::in_place_value, pageLines(*page));
}

asio::awaitable<http::Response> serveExport(store::PBClient& store, ExportGate& gate, base::Logger& log,
                                            http::Request& request) {
  if (request.method != http::beast_http::verb::get && request.method != http::beast_http::verb::head) {
    co_return http::textError(status::method_not_allowed, "method not allowed");
  }
  // fetch_add returns the count before this export: the fourth sees 3 and runs, the fifth sees 4,
  // takes its own increment back and is refused.
  if (gate.running.fetch_add(1, std::memory_order_relaxed) >= kMaxExportsAtOnce) {
    gate.running.fetch_sub(1, std::memory_order_relaxed);
    auto busy = http::textError(status::service_unavailable, "export busy");
    busy.headers.set(http::beast_http::field::retry_after, "5");
    co_return busy;
  }
  store::RecordConditions conditions{.Status = http::queryValue(request.query, "status"),
                                     .App = http::queryValue(request.query, "app"),
                                     .OS = http::queryValue(request.query, "os"),
                                     .RandomID = http::queryValue(request.query, "random_id")};
  // From here the state's slot owns the counted place, so the error return below needs no
  // decrement of its own.
  auto state = std::make_shared<ExportState>(store, conditions, gate, log);
  auto first = co_await state->walk.next(request.context.withTimeout(timeouts::kRecords));
  if (!first) {
    log.print("records export failed: {}", first.error().message);
    co_return http::textError(status::internal_server_error, "failed to fetch records");
  }
  state->firstPage = std::move(*first);
  const std::int64_t total = state->walk.total();
  // With 250000 matches rows is 100000 and the answer is marked as cut; with 800 both are 800 and
  // it is not.
  const std::int64_t rows = std::min(total, kMaxExportRows);

  http::Response response;
  response.headers.set(http::beast_http::field::content_type, "text/csv; charset=utf-8");
  response.headers.set(http::beast_http::field::content_disposition,
                       fmt::format("attachment; filename=\"{}\"", exportFileName(utcDateToday(), rows, total)));
  response.headers.set(http::beast_http::field::cache_control, "no-store");
  if (rows < total) response.headers.set("X-Export-Cut", fmt::format("{} of {}", rows, total));
  // The captured pointer keeps the walk and the gate's place alive as long as the body source
  // exists. nextPiece takes it by reference, so the source must outlive a piece still being
  // produced.
  response.bodySource = [state]() { return nextPiece(state); };
  co_return response;
}

}  // namespace

std::string csvHeader() {
  std::string header;
  for (const Column& column : kColumns) header.append(column.name).push_back(',');
  header.append(kCreatedColumn);
  return header;
}

std::string csvLine(const store::TelemetryRecord& record) {
  std::string line;
  line.reserve(160);
  for (const Column& column : kColumns) {
    if (column.text != nullptr) {
      appendText(line, record.*column.text);
    } else if (const std::int64_t value = record.*column.number; value != 0) {
      line += std::to_string(value);
    }
    // Written even after an empty cell, so later values stay under their column names.
    line.push_back(',');
  }
  if (!record.Created.empty()) appendText(line, localTimeText(record.Created));
  return line;
}

std::string exportFileName(std::string_view utcDate, std::int64_t rows, std::int64_t total) {
  if (rows >= total) return fmt::format("telemetry_{}.csv", utcDate);
  return fmt::format("telemetry_{}_newest_{}_of_{}.csv", utcDate, rows, total);
}

http::Handler recordsExportHandler(store::PBClient& store, ExportGate& gate, base::Logger& log) {
  // Captures by reference: all three must outlive the handler. Handlers given the same gate share
  // one limit.
  return [&store, &gate, &log](http::Request& request) { return serveExport(store, gate, log, request); };
}

}  // namespace quellhaven::dashboard
