// Seeding the record collection with varied records.
#include "seed.hpp"

#include "record_id.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

namespace quellhaven::devstore {
namespace {

constexpr std::array<std::string_view, 24> kApps = {
    "docker", "homeassistant", "jellyfin", "plex", "pihole", "adguard", "nextcloudpi", "vaultwarden",
    "nginxproxymanager", "wireguard", "mariadb", "postgresql", "redis", "grafana", "prometheus", "uptimekuma",
    "paperless-ngx", "immich", "gitea", "mqtt", "zigbee2mqtt", "nodered", "frigate", "tailscale"};
constexpr std::array<std::string_view, 4> kOs = {"debian", "ubuntu", "alpine", "fedora"};
constexpr std::array<std::string_view, 5> kPve = {"8.3.2", "8.2.7", "8.1.4", "7.4-17", "9.0.3"};
constexpr std::array<std::string_view, 3> kMethods = {"default", "advanced", "mydefaults-global"};
constexpr std::array<std::string_view, 8> kErrors = {
    "curl: (7) Failed to connect: Connection refused", "E: Unable to locate package foo",
    "dpkg: error processing package", "No space left on device", "Permission denied",
    "timeout while waiting for network", "docker: command not found", "systemctl start failed"};

}  // namespace

// Builds one insert statement from the fields the schema has, then runs it `count` times inside a
// single transaction, so a failed record leaves none of the seed behind. Record 0 is stamped `now`
// and later ones go back in even steps across `span`. The table must already exist with its id,
// created and updated columns, and no transaction may be open on `db`.
base::Result<void> seedRecords(Database& db, const RecordTable& table, std::int64_t count, std::chrono::seconds span,
                               std::chrono::system_clock::time_point now) {
  const Schema& schema = table.schema();
  // The fixed seed makes each run draw the same values, and a larger count keeps those of the
  // earlier records. Adding, removing or reordering a draw changes what follows it.
  std::mt19937_64 rng(20240308);
  auto draw = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Each record's values, drawn once per record before binding.
  struct Values {
    // These views point at the constant arrays above or at literals, so they stay valid from one
    // record to the next without copying.
    std::string_view app, os, pve, method, status, error;
    std::string randomId, type;
    std::int64_t exitCode = 0, cores = 0, ram = 0, disk = 0;
  } v;

  std::string names = "\"id\",\"created\",\"updated\"";
  std::string marks = "?,?,?";
  std::vector<std::function<void(Statement&, int, std::int64_t)>> binders;
  // Extends the column list, the placeholders and the binders together, so that position n means
  // the same column in all three. A field the schema lacks is left out of each: with only nsapp
  // and status present, there are five placeholders and two binders.
  auto add = [&](std::string_view name, std::function<void(Statement&, int, std::int64_t)> bind) {
    if (!schema.find(name)) return;
    names += fmt::format(",\"{}\"", name);
    marks += ",?";
    binders.push_back(std::move(bind));
  };
  // The binders hold `v` by reference and read it when called, so one set serves every record once
  // `v` has been refilled.
  add("random_id", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.randomId); });
  add("type", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.type); });
  add("nsapp", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.app); });
  add("status", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.status); });
  add("ct_type", [&v](Statement& s, int i, std::int64_t) { s.bind(i, SqlValue(std::int64_t{v.type == "lxc" ? 1 : 0})); });
  add("disk_size", [&v](Statement& s, int i, std::int64_t) { s.bind(i, SqlValue(v.disk)); });
  add("core_count", [&v](Statement& s, int i, std::int64_t) { s.bind(i, SqlValue(v.cores)); });
  add("ram_size", [&v](Statement& s, int i, std::int64_t) { s.bind(i, SqlValue(v.ram)); });
  add("os_type", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.os); });
  add("os_version", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.os == "alpine" ? "3.20" : "12"); });
  add("pve_version", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.pve); });
  add("method", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.method); });
  add("error", [&v](Statement& s, int i, std::int64_t) { s.bindText(i, v.error); });
  add("exit_code", [&v](Statement& s, int i, std::int64_t) { s.bind(i, SqlValue(v.exitCode)); });
  // Replacing: a store started again on its file holds the same records, dated from this start.
  const std::string sql = "INSERT OR REPLACE INTO \"" + table.name() + "\" (" + names + ") VALUES (" + marks + ")";

  if (auto r = db.exec("BEGIN"); !r) return r;
  // The rollback's own result is dropped so that the caller gets the error that stopped the
  // seeding.
  auto failed = [&db](base::Error error) -> base::Result<void> {
    (void)db.exec("ROLLBACK");
    return error;
  };
  // Dividing by a double keeps fractions of a second: 7 days over 1000 records gives 604.8 s, not
  // 604. With a count of 0 the quotient goes unused, as the loop never runs.
  const auto step = span / static_cast<double>(count);
  for (std::int64_t n = 0; n < count; ++n) {
    // The record id is derived from this text, so the same n meets its earlier row on a later run
    // and replaces it.
    v.randomId = fmt::format("seed-{:08}", n);
    v.app = kApps[draw(kApps.size())];
    v.os = kOs[draw(kOs.size())];
    v.pve = kPve[draw(kPve.size())];
    v.method = kMethods[draw(kMethods.size())];
    v.type = draw(4) == 0 ? "vm" : "lxc";
    // Of the 100 rolls, 0 to 69 take the first status, 70 to 84 are failed, 85 to 94 installing
    // and 95 to 99 unknown.
    auto roll = draw(100);
    v.status = roll < 70 ? "sucess" : roll < 85 ? "failed" : roll < 95 ? "installing" : "unknown";
    // Only failed records draw an error text and an exit code from 1 to 127; the others get empty
    // text and 0, and use up no draws.
    v.error = v.status == "failed" ? kErrors[draw(kErrors.size())] : std::string_view("");
    v.exitCode = v.status == "failed" ? static_cast<std::int64_t>(1 + draw(127)) : 0;
    v.cores = static_cast<std::int64_t>(1 + draw(8));
    v.ram = 512 * static_cast<std::int64_t>(1 + draw(16));
    v.disk = 2 + static_cast<std::int64_t>(draw(30));
    // With a span of 7 days and 7 records the step is one day, so the last record, n = 6, is dated
    // six days before `now`.
    const std::string stamp = formatTimestamp(
        now - std::chrono::duration_cast<std::chrono::system_clock::duration>(step * static_cast<double>(n)));

    auto stmt = db.prepare(sql);
    if (!stmt) return failed(stmt.error());
    stmt->bindText(1, derivedRecordId(v.randomId));
    stmt->bindText(2, stamp);
    stmt->bindText(3, stamp);
    // Positions 1 to 3 are the id and the two stamps; the binders follow in the order their
    // columns were added.
    int index = 4;
    for (auto& bind : binders) bind(*stmt, index++, n);
    if (auto done = stmt->step(); !done) return failed(done.error());
  }
  return db.exec("COMMIT");
}

}  // namespace quellhaven::devstore
