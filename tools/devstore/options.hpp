// The devstore executable's settings: command-line flags, each with an environment variable
// that is used when the flag is absent.
#pragma once

#include "config/config.hpp"
#include "devstore.hpp"
#include "base/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::devstore {

// What the command line asks for: run with these options, or print the usage text.
struct CommandLine {
  DevStoreOptions options;
  bool help = false;
};

// Reads `args` (without the program name) and the environment:
//   --listen ADDR          DEVSTORE_LISTEN           (127.0.0.1:8090)
//   --db PATH              DEVSTORE_DB               (:memory:)
//   --auth-collection NAME DEVSTORE_AUTH_COLLECTION  (_dev_telemetry_service)
//   --collection NAME      DEVSTORE_COLLECTION       (_dev_telemetry_data)
//   --collections PATH     DEVSTORE_COLLECTIONS      (deploy/pocketbase/collections.json)
//   --identity EMAIL       DEVSTORE_IDENTITY         (service@quellhaven.local)
//   --password TEXT        DEVSTORE_PASSWORD         (required)
//   --token-ttl DURATION   DEVSTORE_TOKEN_TTL        (the auth collection's; plain seconds or with s, m, h, d)
//   --superuser EMAIL      DEVSTORE_SUPERUSER        (admin@quellhaven.local)
//   --superuser-password TEXT DEVSTORE_SUPERUSER_PASSWORD (none: no superuser)
//   --threads N            DEVSTORE_THREADS          (2)
//   --delay-ms N           DEVSTORE_DELAY_MS         (0)
//   --fail-status N        DEVSTORE_FAIL_STATUS      (0: off)
//   --batch[=BOOL]         DEVSTORE_BATCH            (false)
//   --rate-limits[=BOOL]   DEVSTORE_RATE_LIMITS      (false)
//   --list-throttle[=BOOL] DEVSTORE_LIST_THROTTLE    (false)
//   --drop-connections[=BOOL] DEVSTORE_DROP_CONNECTIONS (false)
//   --seed N               DEVSTORE_SEED             (0; at most kMaxSeedRecords)
//   --seed-span DURATION   DEVSTORE_SEED_SPAN        (7d)
//   --help
// Flags take "--name value" or "--name=value". Fails with a message naming the bad flag or
// variable; a missing password is left for DevStore::start to refuse.
base::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args, const config::EnvLookup& env);

// "7d", "12h", "30m", "45s" or plain seconds; nullopt when malformed or not positive.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// The usage text printed for --help.
std::string usageText();

}  // namespace quellhaven::devstore
