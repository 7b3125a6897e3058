// The export's lines: one cell per value whatever it holds, nothing a spreadsheet would run as
// a formula, and the file name that says when the export holds only the newest rows.
#include "dashboard/records_export.hpp"

#include "support/time_zone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellhaven::dashboard {
namespace {

// The cells of one CSV line as a spreadsheet reads them (RFC 4180: quoted cells, doubled quotes).
std::vector<std::string> cells(const std::string& line) {
  // Begins with one cell, so n separating commas give n + 1 cells and an empty line gives one
  // empty cell.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // The doubled quote has to be tried before the closing one. In "say ""hi""" the last three
      // quotes read as one literal quote and then the end of the cell.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back().push_back(c);
      }
    } else if (c == '"' && out.back().empty()) {
      // A quote opens a quoted cell only while the cell is empty; further in, as in a"b, it is
      // kept as text.
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Fills all 13 columns, so a test can change one field and still know what the other cells hold.
store::TelemetryRecord record() {
  store::TelemetryRecord r;
  r.NSAPP = "nginx";
  r.Status = "failed";
  r.OsType = "debian";
  r.OsVersion = "12";
  r.Type = "lxc";
  r.Method = "advanced";
  r.CoreCount = 2;
  r.RAMSize = 2048;
  r.DiskSize = 8;
  r.ExitCode = 1;
  r.Error = "apt failed";
  r.PveVer = "8.2";
  r.Created = "2026-07-15 12:00:00.000Z";
  return r;
}

TEST(RecordsExportTest, TheHeaderNamesTheListingsFieldsThenTheCreationTime) {
  const std::vector<std::string> names = {"App",      "Status",    "OS Type",   "OS Version", "Type",
                                          "Method",   "Cores",     "RAM (MB)",  "Disk (GB)",  "Exit Code",
                                          "Error",    "PVE Version", "Created"};
  EXPECT_EQ(cells(csvHeader()), names);
  EXPECT_EQ(cells(csvLine(record())).size(), names.size());
}

TEST(RecordsExportTest, EveryValueStaysInItsCellAndNoneRunsAsAFormula) {
  // POSIX offsets count westward, so CET-1 is one hour ahead of UTC. July falls in summer time,
  // which makes 12:00Z read 14:00+02:00.
  testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto plain = cells(csvLine(record()));
  EXPECT_EQ(plain, (std::vector<std::string>{"nginx", "failed", "debian", "12", "lxc", "advanced", "2", "2048", "8",
                                             "1", "apt failed", "8.2", "2026-07-15 14:00:00+02:00"}));

  // A comma becomes a semicolon, while quotes and line breaks survive through quoting. A leading
  // =, +, -, @, tab or carriage return gets an apostrophe in front; an = further in, as in x=1, is
  // left alone.
  const struct {
    const char* error;
    const char* cell;  // as a spreadsheet shows it
  } cases[] = {
      {"a,b", "a;b"},
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "'\rcmd"},
      {"say \"hi\"", "say \"hi\""},
      {"line\nbreak", "line\nbreak"},
      {"x=1", "x=1"},
  };
  for (const auto& c : cases) {
    auto r = record();
    r.Error = c.error;
    const std::string line = csvLine(r);
    const auto got = cells(line);
    // A comma that split the Error cell would give 14 cells instead of 13. Stopping here also
    // keeps the indexes below in range.
    ASSERT_EQ(got.size(), plain.size()) << line;
    EXPECT_EQ(got[10], c.cell) << line;
    // The next column still holds its own value, so nothing spilled over from Error.
    EXPECT_EQ(got[11], "8.2") << line;
  }
}

TEST(RecordsExportTest, EmptyAndZeroValuesAreWrittenAsNothing) {
  store::TelemetryRecord empty;
  // Twelve commas separate 13 empty cells, so the numeric columns of a default record are blank
  // too, not 0.
  EXPECT_EQ(csvLine(empty), std::string(12, ','));
  auto r = record();
  // Starts with a minus sign like the text -2+3, yet gets no apostrophe: the guard is for text
  // cells.
  r.ExitCode = -1;
  r.CoreCount = 0;
  r.Method.clear();
  const auto got = cells(csvLine(r));
  EXPECT_EQ(got[5], "");
  EXPECT_EQ(got[6], "");
  EXPECT_EQ(got[9], "-1") << "a number is no formula";
}

TEST(RecordsExportTest, TheFileNameSaysWhenOnlyTheNewestRowsAreIn) {
  // The arguments are the date, the rows written and the rows that matched. The suffix appears
  // when fewer were written than matched, so 10 of 10 and 0 of 0 both keep the plain name.
  EXPECT_EQ(exportFileName("2027-01-04", 10, 10), "telemetry_2027-01-04.csv");
  EXPECT_EQ(exportFileName("2027-01-04", 0, 0), "telemetry_2027-01-04.csv");
  EXPECT_EQ(exportFileName("2027-01-04", 100000, 123456), "telemetry_2027-01-04_newest_100000_of_123456.csv");
}

}  // namespace
}  // namespace quellhaven::dashboard
