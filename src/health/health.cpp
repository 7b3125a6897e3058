// /healthz: a sign-in check and the store's own health, bounded by 2 s together, and the
// status JSON; registered by the assembly.
#include "health/health.hpp"

#include "base/json_writer.hpp"
#include "http/responses.hpp"
#include "store/health_check.hpp"

#include <memory>

#include <ctime>

namespace quellhaven::health {

using namespace http;
using base::Context;
using base::JsonWriter;

std::string utcTimestampNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills the caller's own struct; plain gmtime shares one static buffer, which handlers on
  // several threads could overwrite.
  gmtime_r(&now, &utc);
  char buf[32];
  // The text takes 20 characters, so it fits the buffer; n excludes the terminating null.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

Handler healthHandler(store::PBClient& store) {
  // Shared by every request to this handler: one health request to the store at a time.
  auto storeHealth = std::make_shared<store::StoreHealth>(store);
  return [&store, storeHealth](Request& request) -> boost::asio::awaitable<Response> {
    Context context = request.context.withTimeout(kHealthTimeout);
    std::string time = utcTimestampNow();
    // A held token says nothing about whether the store still answers, so the store is asked
    // as well. The reason is deliberately not shown: the page is public, the log has the
    // details of every real store failure already.
    bool connected = static_cast<bool>(co_await store.ensureAuth(context)) &&
                     static_cast<bool>(co_await storeHealth->check(context));
    JsonWriter json;
    json.beginObject()
        .member("pocketbase", connected ? "connected" : "disconnected")
        .member("status", connected ? "ok" : "degraded")
        .member("time", time)
        .endObject();
    co_return jsonResponse(connected ? beast_http::status::ok : beast_http::status::service_unavailable,
                           std::move(json).finish());
  };
}

}  // namespace quellhaven::health
