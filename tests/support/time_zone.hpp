// TZ set for a scope (POSIX rules, so no time zone database is needed), the previous value back
// afterwards; and a zone file holding given rules, as a copied /etc/localtime is. For tests of
// local dates and times.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace quellhaven::testing {

class ScopedTimeZone {
 public:
  // `rules` as TZ takes them: POSIX rules, or ":" and the path of a zone file.
  explicit ScopedTimeZone(const std::string& rules) : ScopedTimeZone(rules.c_str()) {}
  explicit ScopedTimeZone(const char* rules) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", rules, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A zone file at a path of its own in a temporary folder, holding the POSIX rules it is given
// (in the TZif form of the time zone database: one transition at 1970, after which the rules
// apply). `tz()` is the TZ value naming it; the name stays the same when rewrite() gives it other
// rules, as with an /etc/localtime copied from another zone. The C library reads the file again
// only when TZ changes, so set the zone anew (a new ScopedTimeZone) after a rewrite.
class ZoneFile {
 public:
  explicit ZoneFile(const std::string& rules) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qh-zone-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    rewrite(rules);
  }
  ~ZoneFile() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ZoneFile(const ZoneFile&) = delete;
  ZoneFile& operator=(const ZoneFile&) = delete;

  std::string tz() const { return ":" + path(); }
  std::string path() const { return dir_ + "/localtime"; }

  // Replaces the file by one with `rules`, through a new file renamed over it (a new inode, so
  // the C library does not take it for the file it read before).
  void rewrite(const std::string& rules) {
    const std::string next = path() + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << tzif(rules);
    std::error_code ignored;
    std::filesystem::rename(next, path(), ignored);
  }

 private:
  static void bigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  // Version 2: a minimal first block, then the 64-bit block with the one transition and one
  // local time type ("UTC"), then the rules as the footer.
  static std::string tzif(const std::string& rules) {
    auto header = [](std::string& out, std::uint32_t transitions) {
      out += "TZif2";
      out.append(15, '\0');
      for (std::uint32_t count : {0u, 0u, 0u, transitions, 1u, 4u}) bigEndian(out, count, 4);
    };
    const std::string type(6, '\0');  // offset 0, not daylight-saving, name at 0
    std::string out;
    header(out, 0);
    out += type;
    out.append("UTC", 4);
    header(out, 1);
    bigEndian(out, 0, 8);
    out.push_back('\0');
    out += type;
    out.append("UTC", 4);
    out += "\n" + rules + "\n";
    return out;
  }

  std::string dir_;
};

}  // namespace quellhaven::testing
