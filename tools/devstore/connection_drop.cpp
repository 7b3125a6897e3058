// The HTTP server keeps its sockets to itself; a handler that must drop its connection finds
// the socket among the process's descriptors by its two addresses.
#include "connection_drop.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quellhaven::devstore {
namespace {

using tcp = boost::asio::ip::tcp;

// Shuts down one TCP connection of this process, given only its addresses. shutDownConnection
// walks the open descriptors that Linux lists in /proc/self/fd, and endpointOf asks the kernel for
// each one's remote and then local address until both match. The descriptor itself stays open,
// because its owner still has to close it.
bool endpointOf(int fd, bool peer, tcp::endpoint& out) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Descriptors that are not connected IP sockets, such as files, fail here and are passed over.
  if (rc != 0 || (address.ss_family != AF_INET && address.ss_family != AF_INET6) || length > out.capacity()) {
    return false;
  }
  std::memcpy(out.data(), &address, length);
  out.resize(length);
  return true;
}

}  // namespace

bool shutDownConnection(const tcp::endpoint& peer, unsigned short localPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself uses.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    tcp::endpoint remote;
    tcp::endpoint local;
    if (!endpointOf(static_cast<int>(fd), true, remote) || remote != peer) continue;
    if (!endpointOf(static_cast<int>(fd), false, local) || local.port() != localPort) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    found = true;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace quellhaven::devstore
