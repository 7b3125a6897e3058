// Command-line and environment parsing of the devstore executable.
#include "options.hpp"

#include <charconv>
#include <cstdint>
#include <functional>

namespace quellhaven::devstore {
namespace {
using base::Error;

// Fills a DevStoreOptions from two sources through one table. Each row built by settings() ties a
// flag and an environment variable to a function that checks a text value and stores it.
// parseCommandLine applies the environment first and the arguments second, so a flag overrides its
// variable and a repeated flag keeps its last value. The first value a row refuses ends the parse
// with an error, and settings given nowhere keep their defaults.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Matches exact lower-case words only; "TRUE" or a typing slip gives nullopt, so the caller
// reports a bad value instead of reading it as off.
std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return false;
  return std::nullopt;
}

// One row of the table. The views don't own their text, which works because the rows are built
// from string literals. apply returns false without touching the options when it refuses a value.
struct Setting {
  std::string_view flag;
  std::string_view env;
  bool isSwitch;  // may stand alone, meaning "true"
  std::function<bool(DevStoreOptions&, std::string_view)> apply;  // false: bad value
};

std::vector<Setting> settings() {
  // Makes an apply function for a string member. The pointer to member is captured by value
  // because the inner function outlives this call. Any text is accepted, even an empty one.
  auto text = [](std::string DevStoreOptions::*member) {
    return [member](DevStoreOptions& o, std::string_view v) {
      o.*member = std::string(v);
      return true;
    };
  };
  // The boolean counterpart of text: the member changes only when the word is recognised.
  auto onOff = [](bool DevStoreOptions::*member) {
    return [member](DevStoreOptions& o, std::string_view v) {
      auto b = parseBool(v);
      if (b) o.*member = *b;
      return b.has_value();
    };
  };
  return {
      {"listen", "DEVSTORE_LISTEN", false, text(&DevStoreOptions::listen)},
      {"db", "DEVSTORE_DB", false, text(&DevStoreOptions::database)},
      {"auth-collection", "DEVSTORE_AUTH_COLLECTION", false, text(&DevStoreOptions::authCollection)},
      {"collection", "DEVSTORE_COLLECTION", false, text(&DevStoreOptions::collection)},
      {"collections", "DEVSTORE_COLLECTIONS", false, text(&DevStoreOptions::collectionsPath)},
      {"identity", "DEVSTORE_IDENTITY", false, text(&DevStoreOptions::identity)},
      {"password", "DEVSTORE_PASSWORD", false, text(&DevStoreOptions::password)},
      {"superuser", "DEVSTORE_SUPERUSER", false, text(&DevStoreOptions::superuserIdentity)},
      {"superuser-password", "DEVSTORE_SUPERUSER_PASSWORD", false, text(&DevStoreOptions::superuserPassword)},
      {"token-ttl", "DEVSTORE_TOKEN_TTL", false,
       [](DevStoreOptions& o, std::string_view v) {
         auto ttl = parseDuration(v);
         if (ttl) o.tokenTtl = *ttl;
         return ttl.has_value();
       }},
      {"threads", "DEVSTORE_THREADS", false,
       [](DevStoreOptions& o, std::string_view v) {
         auto n = parseInteger(v);
         // The range is checked before the narrowing cast, so the value surely fits an int; 0 and
         // 65 are both refused.
         if (!n || *n < 1 || *n > 64) return false;
         o.ioThreads = static_cast<int>(*n);
         return true;
       }},
      {"delay-ms", "DEVSTORE_DELAY_MS", false,
       [](DevStoreOptions& o, std::string_view v) {
         auto n = parseInteger(v);
         if (!n || *n < 0) return false;
         o.faults.delayMs = *n;
         return true;
       }},
      {"fail-status", "DEVSTORE_FAIL_STATUS", false,
       [](DevStoreOptions& o, std::string_view v) {
         auto n = parseInteger(v);
         // Zero switches the fault off; otherwise only error statuses pass, so 503 is accepted and
         // 200 is refused.
         if (!n || (*n != 0 && (*n < 400 || *n > 599))) return false;
         o.faults.failStatus = static_cast<int>(*n);
         return true;
       }},
      {"seed", "DEVSTORE_SEED", false,
       [](DevStoreOptions& o, std::string_view v) {
         auto n = parseInteger(v);
         if (!n || *n < 0 || *n > kMaxSeedRecords) return false;
         o.seedRecords = *n;
         return true;
       }},
      {"seed-span", "DEVSTORE_SEED_SPAN", false,
       [](DevStoreOptions& o, std::string_view v) {
         auto span = parseDuration(v);
         if (span) o.seedSpan = *span;
         return span.has_value();
       }},
      {"batch", "DEVSTORE_BATCH", true,
       onOff(&DevStoreOptions::batch)},
      {"rate-limits", "DEVSTORE_RATE_LIMITS", true,
       onOff(&DevStoreOptions::rateLimits)},
      {"list-throttle", "DEVSTORE_LIST_THROTTLE", true,
       onOff(&DevStoreOptions::listThrottle)},
      {"drop-connections", "DEVSTORE_DROP_CONNECTIONS", true,
       [](DevStoreOptions& o, std::string_view v) {
         // onOff takes a pointer to a direct member of DevStoreOptions and can't reach into the
         // nested faults, so this row repeats its logic.
         auto b = parseBool(v);
         if (b) o.faults.dropConnections = *b;
         return b.has_value();
       }},
  };
}

}  // namespace

// Reads a positive whole number with an optional unit letter: "7d" gives 7 * 86400 = 604800
// seconds and a bare "90" gives 90 seconds. Zero, negative and combined forms such as "1h30m" give
// nullopt. The empty check must come first, as text.back() needs at least one character.
std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t unit = 1;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    // Zero marks a last character that is no unit. It stays in the text, so a digit is parsed as
    // part of the number while "5x" fails in parseInteger.
    default: unit = 0; break;
  }
  if (unit != 0) text.remove_suffix(1);
  else unit = 1;
  auto count = parseInteger(text);
  // Dividing before multiplying keeps the product below from overflowing; for days the largest
  // count accepted is 53375995583650. Halving the limit leaves room to add the result to another
  // time.
  if (!count || *count <= 0 || *count > INT64_MAX / unit / 2) return std::nullopt;
  return std::chrono::seconds(*count * unit);
}

// The flags, variables and defaults here are written by hand, so a change to the settings() table
// or a default must be repeated in this text.
std::string usageText() {
  return "usage: devstore [flags]\n"
         "A development store that speaks the PocketBase REST API for one auth account and one\n"
         "record collection, backed by SQLite, made from PocketBase's collection export.\n"
         "Each flag may also come from its variable.\n"
         "  --listen ADDR              DEVSTORE_LISTEN            listen address (127.0.0.1:8090)\n"
         "  --db PATH                  DEVSTORE_DB                SQLite file or :memory: (:memory:)\n"
         "  --auth-collection NAME     DEVSTORE_AUTH_COLLECTION   (_dev_telemetry_service)\n"
         "  --collection NAME          DEVSTORE_COLLECTION        (_dev_telemetry_data)\n"
         "  --collections PATH         DEVSTORE_COLLECTIONS       collections file (deploy/pocketbase/collections.json)\n"
         "  --identity EMAIL           DEVSTORE_IDENTITY          (service@quellhaven.local)\n"
         "  --password TEXT            DEVSTORE_PASSWORD          required\n"
         "  --token-ttl DURATION       DEVSTORE_TOKEN_TTL         token lifetime: 7d, 12h, 30m, 45s\n"
         "                                                        (the auth collection's own)\n"
         "  --superuser EMAIL          DEVSTORE_SUPERUSER         (admin@quellhaven.local)\n"
         "  --superuser-password TEXT  DEVSTORE_SUPERUSER_PASSWORD  none: no superuser sign-in\n"
         "  --threads N                DEVSTORE_THREADS           HTTP threads (2)\n"
         "  --batch[=BOOL]             DEVSTORE_BATCH             allow POST /api/batch, 50 writes each (false)\n"
         "  --rate-limits[=BOOL]       DEVSTORE_RATE_LIMITS       PocketBase's default rate limits (false)\n"
         "  --list-throttle[=BOOL]     DEVSTORE_LIST_THROTTLE     slow repeated empty filtered lists (false)\n"
         "  --delay-ms N               DEVSTORE_DELAY_MS          delay every answer (0)\n"
         "  --fail-status N            DEVSTORE_FAIL_STATUS       answer every request with N (0: off)\n"
         "  --drop-connections[=BOOL]  DEVSTORE_DROP_CONNECTIONS  close connections unanswered (false)\n"
         "  --seed N                   DEVSTORE_SEED              add N varied records at start (0)\n"
         "  --seed-span DURATION       DEVSTORE_SEED_SPAN         spread them over this much past (7d)\n"
         "Faults can be changed at run time from loopback: GET/POST/DELETE /_devstore/faults with\n"
         "{\"delay_ms\":N,\"fail_status\":N,\"drop_connections\":BOOL}.\n";
}

base::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args, const config::EnvLookup& env) {
  CommandLine line;
  // Set before either source is read, so both the variable and the flag can still replace it.
  line.options.ioThreads = 2;
  const std::vector<Setting> table = settings();

  for (const Setting& setting : table) {
    // A variable that is set but empty counts as unset, unlike "--db=", which passes an empty
    // value on.
    if (auto value = env(setting.env); value && !value->empty()) {
      if (!setting.apply(line.options, *value)) return Error{"invalid value of " + std::string(setting.env)};
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after the help flag, so a bad argument later in the line still gives an
      // error instead of the help.
      line.help = true;
      continue;
    }
    if (arg.substr(0, 2) != "--") return Error{"unexpected argument \"" + std::string(arg) + "\""};
    arg.remove_prefix(2);
    std::optional<std::string_view> value;
    // Only the first "=" separates, so "--identity=a=b" yields the value "a=b".
    if (std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const Setting* setting = nullptr;
    for (const Setting& s : table) {
      if (s.flag == arg) setting = &s;
    }
    if (!setting) return Error{"unknown flag --" + std::string(arg)};
    if (!value) {
      // A switch never takes the next argument: "--batch false" turns batch on and then fails on
      // the stray "false". Turning it off needs "--batch=false".
      if (setting->isSwitch) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it stands, even if it begins with dashes, and advancing i
        // keeps the loop from reading it again as a flag.
        value = args[++i];
      } else {
        return Error{"flag --" + std::string(arg) + " needs a value"};
      }
    }
    if (!setting->apply(line.options, *value)) return Error{"invalid value of --" + std::string(arg)};
  }
  return line;
}

}  // namespace quellhaven::devstore
