// The spool folder's files as the operating system sees them: the folder's lock, the space the
// files take and the file system has left, the reserve kept for settlements on a full disk, and
// what a log held that SQLite did not recover from it. Used by SpoolStore, on its own threads.
#pragma once

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>

namespace quellhaven::spool {

// The files besides spool.db: its write-ahead log, the log's index, and the reserve.
inline constexpr const char* kLogFile = "spool.db-wal";
inline constexpr const char* kIndexFile = "spool.db-shm";
inline constexpr const char* kReserveFile = "spool.reserve";

// A log frame: its 24-byte header and one page. The log starts with a 32-byte header.
inline constexpr std::int64_t kLogHeaderBytes = 32;
inline constexpr std::int64_t kFrameHeaderBytes = 24;

// Takes an flock on the folder itself (not on a file in it, which a cleanup of stale files
// could delete from under a running process) and returns its descriptor, to be closed to
// release it; the kernel releases it when the process ends, however it ends. Fails with
// "spool folder <dir> is in use by another process (it holds an flock on the folder)" when
// another process holds it.
base::Result<int> lockFolder(const std::filesystem::path& folder);

// The free space a spool keeps on its file system, and the log size it allows, for a file
// system of `fileSystemBytes` (≤ 0: unknown) and a bound of `maxBytes`:
// - headroom: min(64 MiB, an eighth of the file system); appends are refused while less is
//   free, so that delivery can still write (settlements, checkpoints) on a disk that filled up;
// - log limit: min(16 MiB, a quarter of maxBytes, a quarter of the headroom), whole frames of
//   `pageSize`, at least 4 of them; past it the log is folded into spool.db and started over;
// - reserve: min(twice the log limit, half the headroom), the size of the reserve file.
struct DiskLimits {
  std::int64_t headroomBytes = 0;
  std::int64_t logLimitBytes = 0;
  std::int64_t reserveBytes = 0;
};
inline constexpr std::int64_t kMaxHeadroomBytes = std::int64_t{64} << 20;
inline constexpr std::int64_t kMaxLogBytes = std::int64_t{16} << 20;
DiskLimits diskLimits(std::int64_t fileSystemBytes, std::int64_t maxBytes, std::int64_t pageSize);

// The file system holding `folder`: its size and the bytes an unprivileged process may still
// write (statvfs); -1 each when it cannot be asked.
struct FileSystemSpace {
  std::int64_t size = -1;
  std::int64_t free = -1;
};
FileSystemSpace fileSystemSpace(const std::filesystem::path& folder);

// The size of `file`, 0 when it does not exist.
std::int64_t fileBytes(const std::filesystem::path& file);

// Makes the reserve file (`bytes` allocated on disk) unless it exists; false when it cannot.
bool makeReserve(const std::filesystem::path& folder, std::int64_t bytes);
// Deletes the reserve file; true when there was one.
bool releaseReserve(const std::filesystem::path& folder);

// What the log and its index said before SQLite opened them: SQLite recovers the frames up to
// the first that fails its checksum and drops the rest without a word, so what was lost can
// only be told from what was there.
struct LogBefore {
  std::int64_t bytes = 0;       // size of the log file
  bool headerValid = false;     // magic, page size and checksum of the log's header
  std::int64_t pageSize = 0;    // from a valid header
  std::array<unsigned char, 8> salt{};  // the header's salts: frames written since its last start carry them
  // Frames the last process had committed, from the index it left behind (a process that ends
  // by a signal leaves it); -1 when the index is missing or belongs to another start of the log.
  std::int64_t committedFrames = -1;
};
LogBefore readLogBefore(const std::filesystem::path& folder);

// The log's bytes that SQLite did not recover, given the frames it did (`recoveredFrames`):
// frames written since the log's last start (its salts) past those recovered, a trailing
// partial frame among them, or the whole log when its header is damaged. `committedBytes`:
// those of them the last process had committed (its index knew them), which were answered.
struct LogLoss {
  std::int64_t bytes = 0;
  std::int64_t committedBytes = 0;
};
LogLoss unrecoveredLog(const std::filesystem::path& folder, const LogBefore& before, std::int64_t recoveredFrames);

}  // namespace quellhaven::spool
