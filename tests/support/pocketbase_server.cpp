// The real PocketBase for tests: started, set up, seeded and stopped.
#include "support/pocketbase_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace quellhaven::testing {

namespace json = boost::json;
using verb = boost::beast::http::verb;
using namespace std::chrono_literals;

namespace {

// An empty variable counts as unset, and the path fixed at build time is used.
std::string pocketBaseBinary() {
  const char* given = std::getenv("POCKETBASE_BIN");
  return given != nullptr && *given != '\0' ? std::string(given) : std::string(QH_POCKETBASE_DEFAULT_BIN);
}

// Percent-encodes each byte outside the unreserved set, so a blank becomes %20 and a two-byte
// UTF-8 character two escapes. The unsigned char matters: isalnum is undefined for negative
// values.
std::string queryComponent(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string timestamp(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm counts years from 1900 and months from 0. 1500 ms after the epoch gives
  // 1970-01-01T00:00:01.500Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

// Runs a program to its end (bounded); its exit status and output.
std::pair<std::optional<int>, std::string> runToEnd(const std::string& program, const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env) {
  ChildProcess child(program, args, env);
  auto status = child.waitExit(60s);
  return {status, child.output()};
}

}  // namespace

// Quotes a value for a filter, escaping quotes and backslashes so that they cannot end the literal
// early: it's becomes 'it\'s'. The result is not URL-encoded; countRecords() and listRecords() do
// that for the whole filter.
std::string filterLiteral(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

PocketBaseServer::PocketBaseServer(PocketBaseOptions options) : options_(options) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/qh-pocketbase-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  try {
    setUp();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the same clean-up is repeated
    // here; otherwise the directory would be left behind.
    proxy_.reset();
    if (process_) stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

// The order matters: the superuser is written to the data directory first, then the server starts
// on it, and only then can the proxy and the set-up script use its port.
void PocketBaseServer::setUp() {
  const std::string binary = pocketBaseBinary();
  auto [made, madeOutput] =
      runToEnd(binary, {"superuser", "upsert", kSuperuserEmail, kSuperuserPassword, "--dir", dir_ + "/pb_data"}, {});
  // A missing exit status also lands here, since an empty optional compares unequal to 0.
  if (made != 0) throw std::runtime_error("pocketbase superuser upsert failed (" + binary + "): " + madeOutput);

  // Chosen once and kept, so stop() and start() bring the server back at the address the proxy
  // forwards to.
  port_ = freeLoopbackPort();
  launch();
  proxy_ = std::make_unique<FaultProxy>(directEndpoint());

  // Set up exactly as an operator does, with the project's own command.
  std::map<std::string, std::string> env{
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"PB_URL", directURL()},
      {"PB_SUPERUSER_EMAIL", kSuperuserEmail},
      {"PB_SUPERUSER_PASSWORD", kSuperuserPassword},
      {"PB_IDENTITY", kServiceIdentity},
      {"PB_PASSWORD", kServicePassword}};
  // Started through env, which finds python3 on the PATH passed above.
  std::vector<std::string> args{"python3", std::string(QH_SOURCE_DIR) + "/scripts/pocketbase-setup.py"};
  if (options_.batch) args.push_back("--batch");
  auto [configured, setUpOutput] = runToEnd("/usr/bin/env", args, env);
  if (configured != 0) throw std::runtime_error("scripts/pocketbase-setup.py failed: " + setUpOutput);
  // These settings go through admin(), so they need the running server and the superuser made
  // above.
  if (options_.rateLimits) setRateLimits(true);
  if (options_.tokenTtl) setTokenTtl(*options_.tokenTtl);
}

PocketBaseServer::~PocketBaseServer() {
  // The proxy goes first, so nothing is forwarded while the server shuts down. The directory goes
  // last, once the process that writes to it has ended.
  proxy_.reset();
  if (process_) stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Built with default options on the first call and destroyed at program exit. Tests in one process
// share its records and settings, so changes made by one are seen by the next. If the construction
// throws, the next call tries again.
PocketBaseServer& PocketBaseServer::shared() {
  static PocketBaseServer server;
  return server;
}

// Returns only once the health check answers 200, so callers can send requests right away; throws
// when that takes more than 20 seconds or the process ends first.
void PocketBaseServer::launch() {
  process_ = std::make_unique<ChildProcess>(
      pocketBaseBinary(),
      std::vector<std::string>{"serve", "--http", fmt::format("127.0.0.1:{}", port_), "--dir", dir_ + "/pb_data",
                               "--hooksDir", std::string(QH_SOURCE_DIR) + "/tools/pocketbase/pb_hooks",
                               "--hooksWatch=false", "--hooksPool", "4"},
      std::map<std::string, std::string>{});
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    // A zero wait only polls: a process that has already exited, for instance because its port was
    // taken, ends the loop without using up the 20 seconds.
    if (process_->waitExit(0ms)) break;
    auto health = exchange(directEndpoint(), verb::get, "/api/health", {}, {}, 1s);
    if (health && health->status == 200) return;
    std::this_thread::sleep_for(50ms);
  }
  // The output has to be read before the reset destroys the child. With process_ empty, a later
  // start() can try again.
  std::string output = process_->output();
  process_.reset();
  throw std::runtime_error("PocketBase did not start on port " + std::to_string(port_) + ": " + output);
}

std::string PocketBaseServer::directURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Leads past the proxy, so requests sent here meet no injected faults and are not counted.
boost::asio::ip::tcp::endpoint PocketBaseServer::directEndpoint() const {
  return {boost::asio::ip::make_address("127.0.0.1"), port_};
}

std::map<std::string, std::string> PocketBaseServer::serviceEnv() const {
  return {{"PB_URL", baseURL()}, {"PB_IDENTITY", kServiceIdentity}, {"PB_PASSWORD", kServicePassword}};
}

std::string PocketBaseServer::version() const {
  // Runs the program a second time just for its version; the serving process is not involved.
  auto [status, output] = runToEnd(pocketBaseBinary(), {"--version"}, {});
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

void PocketBaseServer::stop() {
  if (!process_) return;
  // A process halted by pause() would not act on SIGTERM until continued, and the wait below would
  // run its full 5 seconds before the forced kill. The data directory stays, so start() finds the
  // same records.
  resume();
  ::kill(process_->pid(), SIGTERM);
  if (!process_->waitExit(5s)) process_->kill();
  process_.reset();
}

void PocketBaseServer::start() {
  if (process_) return;
  launch();
}

void PocketBaseServer::pause() {
  // The halted process keeps its listening socket, and the kernel can still complete connections
  // on it, so clients see a silent server and not a refused connection.
  if (process_) ::kill(process_->pid(), SIGSTOP);
}

void PocketBaseServer::resume() {
  if (process_) ::kill(process_->pid(), SIGCONT);
}

// Signs in once and reuses the token. A failed sign-in fails the test and returns an empty string;
// nothing is cached then, so the next call tries again.
std::string PocketBaseServer::superuserToken() {
  if (!superuserToken_.empty()) return superuserToken_;
  auto signedIn = exchange(directEndpoint(), verb::post, "/api/collections/_superusers/auth-with-password",
                           json::serialize(json::object{{"identity", kSuperuserEmail}, {"password", kSuperuserPassword}}));
  if (!signedIn || signedIn->status != 200 || !signedIn->json.is_object()) {
    ADD_FAILURE() << "superuser sign-in failed: " << (signedIn ? signedIn->body : signedIn.error().message);
    return {};
  }
  superuserToken_ = std::string(signedIn->json.at("token").as_string());
  return superuserToken_;
}

// Signs in anew on each call, unlike superuserToken(), so every caller gets a newly issued token.
std::string PocketBaseServer::serviceToken() {
  auto signedIn = exchange(
      directEndpoint(), verb::post, fmt::format("/api/collections/{}/auth-with-password", kAuthCollection),
      json::serialize(json::object{{"identity", kServiceIdentity}, {"password", kServicePassword}}));
  if (!signedIn || signedIn->status != 200 || !signedIn->json.is_object()) {
    ADD_FAILURE() << "service sign-in failed: " << (signedIn ? signedIn->body : signedIn.error().message);
    return {};
  }
  return std::string(signedIn->json.at("token").as_string());
}

// Sends a request as superuser straight to the server. If no answer comes, the test is marked
// failed and the Reply has status 0, which callers must treat as an error.
Reply PocketBaseServer::admin(verb method, const std::string& target, const std::string& body) {
  // Seeding a million records takes PocketBase a minute or two.
  auto answer = exchange(directEndpoint(), method, target, body, superuserToken(), 600s);
  if (!answer) {
    ADD_FAILURE() << "PocketBase did not answer " << target << ": " << answer.error().message;
    return {};
  }
  return std::move(*answer);
}

namespace {
void expectDone(const Reply& reply, const std::string& what) {
  // Status 0, from an exchange that got no answer, is outside the range too and is reported with
  // what was being attempted.
  if (reply.status < 200 || reply.status > 299) ADD_FAILURE() << what << ": " << reply.status << " " << reply.body;
}
}  // namespace

void PocketBaseServer::setBatch(bool on) {
  // The body is {"batch":{"enabled":true}} or the same with false; the other settings are not
  // mentioned in it.
  expectDone(admin(verb::patch, "/api/settings", json::serialize(json::object{{"batch", {{"enabled", on}}}})),
             "turning the batch API " + std::string(on ? "on" : "off"));
}

void PocketBaseServer::setRateLimits(bool on) {
  expectDone(admin(verb::patch, "/api/settings", json::serialize(json::object{{"rateLimits", {{"enabled", on}}}})),
             "turning the rate limiter " + std::string(on ? "on" : "off"));
}

void PocketBaseServer::setTokenTtl(std::chrono::seconds ttl) {
  // The duration is sent as a whole number of seconds.
  expectDone(admin(verb::patch, fmt::format("/api/collections/{}", kAuthCollection),
                   json::serialize(json::object{{"authToken", {{"duration", ttl.count()}}}})),
             "setting the token lifetime");
}

void PocketBaseServer::clearRecords() {
  // Uses the seeding route with a count of 0, so it clears and adds nothing.
  expectDone(admin(verb::post, "/api/quellhaven/seed",
                   json::serialize(json::object{{"collection", kCollection}, {"clear", true}, {"count", 0}})),
             "clearing the records");
}

// Sends only the count, time span, end and prefix, so the records are made on the server and even
// a very large seed is one small request.
void PocketBaseServer::seed(std::int64_t count, std::chrono::seconds span, std::chrono::system_clock::time_point end,
                            const std::string& prefix) {
  expectDone(admin(verb::post, "/api/quellhaven/seed",
                   json::serialize(json::object{{"collection", kCollection},
                                                {"count", count},
                                                {"spanSeconds", span.count()},
                                                {"end", timestamp(end)},
                                                {"prefix", prefix}})),
             "seeding records");
}

void PocketBaseServer::importRecords(const json::array& records) {
  expectDone(admin(verb::post, "/api/quellhaven/seed",
                   json::serialize(json::object{{"collection", kCollection}, {"records", records}})),
             "importing records");
}

std::int64_t PocketBaseServer::countRecords(const std::string& filter) {
  // One record with one field keeps the answer small; the number comes from totalItems, which is
  // why skipTotal is not set here.
  std::string target = fmt::format("/api/collections/{}/records?perPage=1&fields=id", kCollection);
  if (!filter.empty()) target += "&filter=" + queryComponent(filter);
  auto listed = admin(verb::get, target);
  if (listed.status != 200 || !listed.json.is_object()) {
    ADD_FAILURE() << "counting records failed: " << listed.status << " " << listed.body;
    // Tells a failed count apart from a real 0.
    return -1;
  }
  return listed.json.at("totalItems").as_int64();
}

// Collects all matching records page by page. The sort should leave no ties, or records could
// change places between two page reads and be repeated or lost.
json::array PocketBaseServer::listRecords(const std::string& filter, const std::string& sort) {
  json::array all;
  for (int page = 1;; ++page) {
    std::string target = fmt::format("/api/collections/{}/records?perPage=1000&skipTotal=1&page={}&sort={}",
                                     kCollection, page, queryComponent(sort));
    if (!filter.empty()) target += "&filter=" + queryComponent(filter);
    auto listed = admin(verb::get, target);
    if (listed.status != 200 || !listed.json.is_object()) {
      ADD_FAILURE() << "listing records failed: " << listed.status << " " << listed.body;
      // Returns the pages read so far, so after a failure the list may be incomplete.
      return all;
    }
    const auto& items = listed.json.at("items").as_array();
    for (const auto& item : items) all.push_back(item);
    // A short page is the last one: 2500 records take 3 pages, and 2000 also take 3, the third
    // being empty. This relies on the server granting the full 1000 per page.
    if (items.size() < 1000) return all;
  }
}

}  // namespace quellhaven::testing
