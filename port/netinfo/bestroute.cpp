/*
 * Asks the kernel which local IPv4 address it would use to reach a destination. Connecting a
 * datagram socket sends no packet, but it makes the kernel choose a route and a source address,
 * which getsockname then reads back. The destination must be dotted IPv4 text, as host names are
 * not resolved.
 */
#include "bestroute.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netinfo
{

namespace
{

void set_error(std::string *error, std::string text)
{
  if (error)
    *error = std::move(text);
}

} // namespace

std::optional<std::string> best_source_address(std::string_view destination, std::string *error)
{
  char text[INET_ADDRSTRLEN];
  // The view need not be NUL-terminated, so it is checked to fit and copied before inet_pton reads
  // it.
  if (destination.empty() || destination.size() >= sizeof text ||
      destination.find('\0') != std::string_view::npos) {
    set_error(error, "not an IPv4 address");
    return std::nullopt;
  }
  std::memcpy(text, destination.data(), destination.size());
  text[destination.size()] = '\0';

  sockaddr_in target{};
  target.sin_family = AF_INET;
  // Any port does; connect() on UDP only picks the route and the source.
  target.sin_port = htons(9);
  if (inet_pton(AF_INET, text, &target.sin_addr) != 1) {
    set_error(error, "not an IPv4 address");
    return std::nullopt;
  }

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_error(error, std::string("socket: ") + std::strerror(errno));
    return std::nullopt;
  }
  std::optional<std::string> result;
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) < 0) {
    set_error(error, std::string("connect: ") + std::strerror(errno));
  } else if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) < 0) {
    set_error(error, std::string("getsockname: ") + std::strerror(errno));
  } else if (local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    set_error(error, "no route");
  } else {
    char out[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, out, sizeof out))
      result = out;
    else
      set_error(error, "inet_ntop failed");
  }
  // Every path after the socket was opened comes through here, so the descriptor is closed on
  // failure as well.
  close(fd);
  return result;
}

} // namespace netinfo
