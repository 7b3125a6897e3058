// The spool folder's files from outside SQLite: the disk limits for a file system and a bound,
// and what a log held that SQLite did not recover, on logs SQLite itself wrote and that were
// then cut, damaged or started over.
#include "spool/spool_files.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace quellhaven::spool {
namespace {

namespace fs = std::filesystem;

TEST(DiskLimitsTest, HeadroomLogLimitAndReserveFollowTheFileSystemAndTheBound) {
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kFrame = 4096 + 24;
  struct Case {
    const char* name;
    std::int64_t fileSystem, maxBytes;
    DiskLimits want;
  };
  const Case cases[] = {
      // 64 MiB of headroom, a log of 16 MiB in whole frames (4,072 of them), twice that in reserve.
      {"large disk", std::int64_t{1} << 40, std::int64_t{1} << 30, {64 * kMiB, 32 + 4072 * kFrame, 2 * (32 + 4072 * kFrame)}},
      // An eighth of 2 MiB; a quarter of that for the log (15 frames); the reserve half the headroom at most.
      {"2 MiB tmpfs", 2 * kMiB, std::int64_t{1} << 30, {256 * 1024, 32 + 15 * kFrame, 2 * (32 + 15 * kFrame)}},
      // A small bound: a quarter of it, but never fewer than four frames.
      {"small bound", std::int64_t{1} << 40, 50'000, {64 * kMiB, 32 + 4 * kFrame, 2 * (32 + 4 * kFrame)}},
      {"bound of 4 MiB", std::int64_t{1} << 40, 4 * kMiB, {64 * kMiB, 32 + 254 * kFrame, 2 * (32 + 254 * kFrame)}},
      // A file system that cannot be asked: the largest headroom, never checked against.
      {"unknown", -1, std::int64_t{1} << 30, {64 * kMiB, 32 + 4072 * kFrame, 2 * (32 + 4072 * kFrame)}},
      {"tiny disk", 256 * 1024, std::int64_t{1} << 30, {32 * 1024, 32 + 4 * kFrame, 16 * 1024}},
  };
  for (const Case& c : cases) {
    const DiskLimits got = diskLimits(c.fileSystem, c.maxBytes, 4096);
    EXPECT_EQ(got.headroomBytes, c.want.headroomBytes) << c.name;
    EXPECT_EQ(got.logLimitBytes, c.want.logLimitBytes) << c.name;
    EXPECT_EQ(got.reserveBytes, c.want.reserveBytes) << c.name;
  }
}

// A database in WAL mode written by SQLite, its log and index copied while the connection is
// still open: what a killed process leaves.
class LogLossTest : public ::testing::Test {
 protected:
  LogLossTest() {
    char pattern[] = "/tmp/qh-spool-files-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    kept_ = folder_ / "kept";
    fs::create_directory(kept_);
  }
  ~LogLossTest() override { fs::remove_all(folder_); }

  sqlite3* openDatabase() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((folder_ / "spool.db").c_str(), &db), SQLITE_OK);
    return db;
  }
  static void exec(sqlite3* db, const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  // `count` transactions of one row of 1,000 bytes each.
  static void write(sqlite3* db, int count) {
    for (int i = 0; i < count; ++i) exec(db, "INSERT INTO t VALUES (randomblob(1000))");
  }
  void keep() {
    for (const char* name : {"spool.db", kLogFile, kIndexFile}) fs::copy_file(folder_ / name, kept_ / name, fs::copy_options::overwrite_existing);
  }
  // Back to the kept files, as the next process finds them.
  void restore() {
    for (const char* name : {"spool.db", kLogFile, kIndexFile}) fs::copy_file(kept_ / name, folder_ / name, fs::copy_options::overwrite_existing);
  }
  // readLogBefore, SQLite's recovery (a passive checkpoint's frame count), unrecoveredLog.
  LogLoss lossAtOpen() {
    const LogBefore before = readLogBefore(folder_);
    sqlite3* db = openDatabase();
    sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr);
    int frames = 0;
    int copied = 0;
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    LogLoss loss = unrecoveredLog(folder_, before, frames);
    sqlite3_close(db);  // folds the log in and removes it: the next case restores the kept files
    return loss;
  }
  void changeLog(std::int64_t at, const std::string& bytes) {
    std::fstream log(folder_ / kLogFile, std::ios::in | std::ios::out | std::ios::binary);
    log.seekp(at);
    log.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  fs::path folder_;
  fs::path kept_;
};

TEST_F(LogLossTest, WhatTheLogLostIsCountedAndALogStartedOverIsNot) {
  constexpr std::int64_t kFrame = 4096 + 24;
  sqlite3* db = openDatabase();
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x)");
  write(db, 40);
  keep();
  sqlite3_close(db);
  const std::int64_t whole = static_cast<std::int64_t>(fs::file_size(kept_ / kLogFile));
  ASSERT_EQ((whole - kLogHeaderBytes) % kFrame, 0);

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::int64_t atLeast, atMost;   // bytes not recovered
    std::int64_t committedAtLeast;  // of them committed
  };
  const std::int64_t half = kLogHeaderBytes + ((whole - kLogHeaderBytes) / kFrame / 2) * kFrame + 100;
  const Case cases[] = {
      {"intact", [] {}, 0, 0, 0},
      // Cut in a frame: what is past the cut was committed and is gone.
      {"cut in half", [&] { fs::resize_file(folder_ / kLogFile, static_cast<std::uintmax_t>(half)); },
       whole - half, whole, whole - half},
      // A damaged frame: its checksum fails, and SQLite drops it and everything after it.
      {"damaged frame", [&] { changeLog(kLogHeaderBytes + 10 * kFrame + 200, std::string(16, '\x55')); },
       whole - kLogHeaderBytes - 11 * kFrame, whole, whole - kLogHeaderBytes - 11 * kFrame},
      // A damaged header: SQLite ignores the whole log.
      {"damaged header", [&] { changeLog(24, std::string(4, '\x55')); }, whole, whole, 1},
  };
  for (const Case& c : cases) {
    restore();
    c.damage();
    const LogLoss loss = lossAtOpen();
    EXPECT_GE(loss.bytes, c.atLeast) << c.name;
    EXPECT_LE(loss.bytes, c.atMost) << c.name;
    EXPECT_GE(loss.committedBytes, c.committedAtLeast) << c.name;
    EXPECT_LE(loss.committedBytes, loss.bytes) << c.name;
  }

  // Started over after a checkpoint: the new frames overwrite the old from the front, and the
  // old ones past them (another start, other salts) are not a loss.
  restore();
  db = openDatabase();
  exec(db, "PRAGMA wal_autocheckpoint=0; SELECT count(*) FROM t");  // a checkpoint needs a read before it
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr), SQLITE_OK);
  write(db, 5);
  keep();
  ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(kept_ / kLogFile)), whole) << "the old frames are still there";
  sqlite3_close(db);
  restore();
  const LogLoss restarted = lossAtOpen();
  EXPECT_EQ(restarted.bytes, 0);
  EXPECT_EQ(restarted.committedBytes, 0);

  // No log at all.
  fs::remove(folder_ / kLogFile);
  fs::remove(folder_ / kIndexFile);
  EXPECT_EQ(unrecoveredLog(folder_, readLogBefore(folder_), 0).bytes, 0);
}

}  // namespace
}  // namespace quellhaven::spool
