// The spool folder's files seen from outside SQLite: flock on the folder, sizes and free space,
// the reserve file, and the log's header and index read before SQLite opens them (the formats
// are SQLite's documented WAL and wal-index layouts).
#include "spool/spool_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quellhaven::spool {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLogMagicLittleEndian = 0x377f0682;
constexpr std::uint32_t kLogMagicBigEndian = 0x377f0683;
// The index starts with two copies of its 48-byte header; SQLite trusts them when they agree.
constexpr std::size_t kIndexHeaderBytes = 48;
constexpr std::uint32_t kIndexVersion = 3007000;
constexpr std::int64_t kMinLogFrames = 4;

std::uint32_t bigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t littleEndian32(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

std::uint32_t native32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Reads up to `n` bytes at `offset`; the count read.
std::size_t readAt(int fd, unsigned char* into, std::size_t n, std::int64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The log header's checksum: SQLite's running sum over pairs of 32-bit words, in the byte order
// its magic number names.
bool headerChecksumHolds(const unsigned char* header) {
  const bool big = bigEndian32(header) == kLogMagicBigEndian;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
  for (std::size_t i = 0; i < 24; i += 8) {
    const std::uint32_t x0 = big ? bigEndian32(header + i) : littleEndian32(header + i);
    const std::uint32_t x1 = big ? bigEndian32(header + i + 4) : littleEndian32(header + i + 4);
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  return s0 == bigEndian32(header + 24) && s1 == bigEndian32(header + 28);
}

}  // namespace

base::Result<int> lockFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error{fmt::format("cannot open spool folder {}: {}", folder.string(), std::strerror(errno)), {}};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) {
      return base::Error{fmt::format("spool folder {} is in use by another process (it holds an flock on the folder)",
                                     folder.string()),
                         {}};
    }
    return base::Error{fmt::format("cannot lock spool folder {}: {}", folder.string(), std::strerror(cause)), {}};
  }
  return fd;
}

DiskLimits diskLimits(std::int64_t fileSystemBytes, std::int64_t maxBytes, std::int64_t pageSize) {
  DiskLimits limits;
  limits.headroomBytes = fileSystemBytes > 0 ? std::min(kMaxHeadroomBytes, fileSystemBytes / 8) : kMaxHeadroomBytes;
  const std::int64_t frame = pageSize + kFrameHeaderBytes;
  const std::int64_t wanted = std::min({kMaxLogBytes, maxBytes / 4, limits.headroomBytes / 4});
  const std::int64_t frames = std::max(kMinLogFrames, (wanted - kLogHeaderBytes) / frame);
  limits.logLimitBytes = kLogHeaderBytes + frames * frame;
  limits.reserveBytes = std::min(2 * limits.logLimitBytes, limits.headroomBytes / 2);
  return limits;
}

FileSystemSpace fileSystemSpace(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return {};
  const auto unit = static_cast<std::int64_t>(info.f_frsize);
  return FileSystemSpace{static_cast<std::int64_t>(info.f_blocks) * unit, static_cast<std::int64_t>(info.f_bavail) * unit};
}

std::int64_t fileBytes(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

bool makeReserve(const fs::path& folder, std::int64_t bytes) {
  const fs::path path = folder / kReserveFile;
  if (bytes <= 0 || fileBytes(path) >= bytes) return bytes > 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Allocated, not merely sized: a sparse file would free nothing when deleted.
  const bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  if (!made) ::unlink(path.c_str());
  return made;
}

bool releaseReserve(const fs::path& folder) { return ::unlink((folder / kReserveFile).c_str()) == 0; }

LogBefore readLogBefore(const fs::path& folder) {
  LogBefore before;
  before.bytes = fileBytes(folder / kLogFile);
  std::array<unsigned char, kLogHeaderBytes> header{};
  {
    ReadOnlyFile log(folder / kLogFile);
    if (log.fd() >= 0 && readAt(log.fd(), header.data(), header.size(), 0) == header.size()) {
      const std::uint32_t magic = bigEndian32(header.data());
      const std::uint32_t pageSize = bigEndian32(header.data() + 8);
      const bool sized = pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
      if ((magic == kLogMagicLittleEndian || magic == kLogMagicBigEndian) && sized && headerChecksumHolds(header.data())) {
        before.headerValid = true;
        before.pageSize = pageSize;
        std::copy(header.begin() + 16, header.begin() + 24, before.salt.begin());
      }
    }
  }
  ReadOnlyFile index(folder / kIndexFile);
  std::array<unsigned char, 2 * kIndexHeaderBytes> copies{};
  if (index.fd() < 0 || readAt(index.fd(), copies.data(), copies.size(), 0) != copies.size()) return before;
  const unsigned char* first = copies.data();
  const bool agreed = std::equal(first, first + kIndexHeaderBytes, first + kIndexHeaderBytes);
  // Version, "initialised", then the frame count; the salts copied from the log's header.
  if (!agreed || native32(first) != kIndexVersion || first[12] != 1) return before;
  const bool sameStart = std::equal(first + 32, first + 40, before.salt.begin());
  if (!before.headerValid || sameStart) before.committedFrames = native32(first + 16);
  return before;
}

LogLoss unrecoveredLog(const fs::path& folder, const LogBefore& before, std::int64_t recoveredFrames) {
  LogLoss loss;
  if (before.bytes <= 0) return loss;
  recoveredFrames = std::max<std::int64_t>(recoveredFrames, 0);
  if (!before.headerValid) {
    // SQLite ignores a log whose header fails: all of it is lost.
    loss.bytes = before.bytes;
    if (before.committedFrames > 0) loss.committedBytes = before.bytes;
    return loss;
  }
  const std::int64_t frame = before.pageSize + kFrameHeaderBytes;
  ReadOnlyFile log(folder / kLogFile);
  if (log.fd() >= 0) {
    for (std::int64_t at = kLogHeaderBytes + recoveredFrames * frame; at < before.bytes; at += frame) {
      std::array<unsigned char, kFrameHeaderBytes> header{};
      // A tail shorter than a frame header cannot be told from an earlier start's leftovers.
      if (readAt(log.fd(), header.data(), header.size(), at) != header.size()) break;
      if (std::equal(header.begin() + 8, header.begin() + 16, before.salt.begin())) {
        loss.bytes += std::min(frame, before.bytes - at);
      }
    }
  }
  if (before.committedFrames > recoveredFrames) {
    // Frames the index counted as committed: missing from the file when it was cut short.
    loss.committedBytes = (before.committedFrames - recoveredFrames) * frame;
    loss.bytes = std::max(loss.bytes, loss.committedBytes);
  }
  return loss;
}

}  // namespace quellhaven::spool
