/*
 * Finds the IPv4 default gateway of an interface in the kernel's route table text, and the
 * hardware address of a neighbour in a netlink dump. gateway_mac_for_address chains the steps: own
 * address to interface, interface to gateway, a neighbour lookup and, when that gives nothing, one
 * datagram followed by repeated lookups until a deadline. Failures come back as an empty optional,
 * with the reason in the caller's error string when one is given. Nothing is cached between calls,
 * and sockets are closed in the function that opened them.
 */
#include "neighbours.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "adapters.h"

namespace netinfo
{

namespace
{

// A larger route table is refused rather than read in part.
constexpr size_t kMaxRouteTableSize = 1 << 20;

void set_error(std::string *error, std::string text)
{
  if (error)
    *error = std::move(text);
}

// Takes the error number as an argument, so it is read at the call, before building the string can
// change errno.
std::string errno_text(const char *what, int err)
{
  return std::string(what) + ": " + std::strerror(err);
}

// Loopback, tunnels and links set to "arp off" resolve no neighbour: their gateways never get
// a hardware address, however long one waits.
bool resolves_neighbours(const std::string &interface)
{
  ifreq req{};
  // A name that fills ifr_name would leave no room for its NUL. Here, as when the socket or the
  // ioctl fails, the answer is true, so the caller still tries the lookup instead of giving up on
  // a gateway that might resolve.
  if (interface.size() >= sizeof req.ifr_name)
    return true;
  std::memcpy(req.ifr_name, interface.data(), interface.size());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return true;
  const bool known = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  close(fd);
  return !known || !(req.ifr_flags & (IFF_NOARP | IFF_LOOPBACK));
}

// Accepts one to eight hex digits in either case, with no sign, prefix or blank, and leaves *value
// untouched on failure. Eight digits fill 32 bits exactly, so the shifts below lose none.
bool parse_hex32(const std::string &text, uint32_t *value)
{
  if (text.empty() || text.size() > 8)
    return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0)
      return false;
    v = (v << 4) | uint32_t(d);
  }
  *value = v;
  return true;
}

bool to_in_addr(std::string_view address, in_addr *out)
{
  char text[INET_ADDRSTRLEN];
  // inet_pton needs a C string and a view has no terminator, hence the copy. A NUL inside the view
  // is refused because inet_pton would stop there and accept the part before it. INET_ADDRSTRLEN
  // counts the terminator, so the longest dotted address, 15 characters, still fits.
  if (address.empty() || address.size() >= sizeof text ||
      address.find('\0') != std::string_view::npos)
    return false;
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  return inet_pton(AF_INET, text, out) == 1;
}

// One RTM_GETNEIGH dump for IPv4 on ifindex; the entry for wanted when usable.
std::optional<std::array<uint8_t, 6>> dump_neighbours(unsigned ifindex, in_addr wanted,
                                                      std::string *error)
{
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    set_error(error, errno_text("netlink socket", errno));
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  // NLM_F_DUMP asks for the table rather than one entry, so the answer can span several messages
  // and several reads, up to NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET;
  // The replies are filtered by interface again below, so the result does not depend on the kernel
  // honouring this field in a dump.
  request.body.ndm_ifindex = int(ifindex);
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
             sizeof kernel) < 0) {
    // The text is built before close, which may overwrite errno.
    set_error(error, errno_text("netlink send", errno));
    close(fd);
    return std::nullopt;
  }
  std::optional<std::array<uint8_t, 6>> found;
  alignas(nlmsghdr) uint8_t buffer[16384];
  bool done = false;
  while (!done) {
    pollfd p{fd, POLLIN, 0};
    // Bounds each read to one second, so a missing answer ends the loop instead of blocking the
    // caller. The limit applies to one read, not to the whole dump.
    if (poll(&p, 1, 1000) <= 0) {
      set_error(error, "netlink: no answer");
      break;
    }
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      set_error(error, errno_text("netlink receive", errno));
      break;
    }
    size_t size = size_t(got);
    for (size_t offset = 0; size - offset >= sizeof(nlmsghdr);) {
      nlmsghdr header;
      std::memcpy(&header, buffer + offset, sizeof header);
      // A declared length of 0 would never advance the walk, and one beyond the received bytes
      // would lead past them. Either ends the dump with what was found so far.
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) {
        done = true;
        break;
      }
      if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (header.nlmsg_type == RTM_NEWNEIGH && header.nlmsg_len >= NLMSG_LENGTH(sizeof(ndmsg))) {
        ndmsg nd;
        std::memcpy(&nd, buffer + offset + NLMSG_HDRLEN, sizeof nd);
        // The states in which an entry holds an address. NUD_INCOMPLETE and NUD_FAILED are left
        // out because none is known there, while a stale entry still has its last one.
        const uint16_t usable =
            NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
        bool ours = nd.ndm_family == AF_INET && unsigned(nd.ndm_ifindex) == ifindex &&
                    (nd.ndm_state & usable) != 0;
        // The destination and the hardware address arrive as separate attributes, so both are
        // gathered over the message and judged together after the loop, whatever their order.
        bool dst_matches = false;
        std::optional<std::array<uint8_t, 6>> mac;
        size_t attr = offset + NLMSG_LENGTH(sizeof(ndmsg));
        size_t end = offset + header.nlmsg_len;
        while (ours && end - attr >= sizeof(rtattr)) {
          rtattr a;
          std::memcpy(&a, buffer + attr, sizeof a);
          if (a.rta_len < sizeof(rtattr) || a.rta_len > end - attr)
            break;
          size_t payload = a.rta_len - sizeof(rtattr);
          const uint8_t *data = buffer + attr + RTA_LENGTH(0);
          if (a.rta_type == NDA_DST && payload == sizeof(in_addr))
            dst_matches = std::memcmp(data, &wanted, sizeof wanted) == 0;
          // Only a six-byte address fits the result. An entry with another length leaves mac empty
          // and is passed over.
          if (a.rta_type == NDA_LLADDR && payload == 6) {
            mac.emplace();
            std::memcpy(mac->data(), data, 6);
          }
          attr += RTA_ALIGN(a.rta_len);
        }
        if (ours && dst_matches && mac && !found)
          found = mac;
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  close(fd);
  return found;
}

// One datagram to the discard port from the own address makes the kernel resolve the gateway.
void prime(in_addr own, in_addr gateway)
{
  // Best effort: failures go unreported, because the caller judges the outcome by looking the
  // neighbour up again.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = own;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr = gateway;
  remote.sin_port = htons(9);
  // Binding fixes the source address, and nothing is sent when that fails. The datagram is empty;
  // having to deliver it is what makes the kernel ask for the gateway's hardware address.
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0)
    (void)sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&remote), sizeof remote);
  close(fd);
}

} // namespace

std::optional<std::string> parse_default_gateway(std::string_view route_table,
                                                 std::string_view interface)
{
  std::istringstream in{std::string(route_table)};
  std::string line;
  std::getline(in, line); // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags_text, refcnt, use, metric, mask;
    // Columns are needed only up to the mask, and later ones are ignored. A line with fewer, such
    // as one holding just "v0" and "zz", fails here and is skipped.
    if (!(fields >> name >> destination >> gateway >> flags_text >> refcnt >> use >> metric >>
          mask))
      continue;
    uint32_t dst = 0, gw = 0, flags = 0, netmask = 0;
    if (name != interface || !parse_hex32(destination, &dst) || !parse_hex32(gateway, &gw) ||
        !parse_hex32(flags_text, &flags) || !parse_hex32(mask, &netmask))
      continue;
    // A default route has a zero destination and a zero mask. The flags must hold both bits: 0003
    // passes, 0001 lacks RTF_GATEWAY and 0002 lacks RTF_UP.
    if (dst != 0 || netmask != 0 || !(flags & RTF_UP) || !(flags & RTF_GATEWAY) || gw == 0)
      continue;
    // The file holds the address as the kernel stores it (network order), printed as a word.
    in_addr a;
    // No byte swap is needed. On a little-endian machine FE004E0A lies in memory as 0A 4E 00 FE,
    // which inet_ntop prints as 10.78.0.254.
    a.s_addr = gw;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a, text, sizeof text))
      continue;
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> default_gateway(std::string_view interface, const std::string &path,
                                           std::string *error)
{
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    set_error(error, "cannot open " + path);
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  // The last, short read fails the stream but leaves its bytes counted in gcount, so the second
  // test keeps the tail of the file.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, size_t(file.gcount()));
    // Checked after each chunk, so the text outgrows the limit by at most one chunk before it is
    // refused.
    if (text.size() > kMaxRouteTableSize) {
      set_error(error, path + " is too large");
      return std::nullopt;
    }
  }
  auto gateway = parse_default_gateway(text, interface);
  if (!gateway)
    set_error(error, "no default route through " + std::string(interface));
  return gateway;
}

std::optional<std::array<uint8_t, 6>> neighbour_mac(std::string_view address,
                                                    std::string_view interface, std::string *error)
{
  in_addr wanted{};
  if (!to_in_addr(address, &wanted)) {
    set_error(error, "not an IPv4 address");
    return std::nullopt;
  }
  std::string name(interface);
  unsigned ifindex = if_nametoindex(name.c_str());
  if (ifindex == 0) {
    set_error(error, "no interface " + name);
    return std::nullopt;
  }
  auto mac = dump_neighbours(ifindex, wanted, error);
  // A reason left by the dump, such as a timeout, is kept. The general text is used only while the
  // string is empty.
  if (!mac && error && error->empty())
    *error = "no neighbour entry for " + std::string(address);
  return mac;
}

std::optional<std::array<uint8_t, 6>> gateway_mac_for_address(std::string_view own_address,
                                                              std::string *error, int wait_ms)
{
  in_addr own{};
  if (!to_in_addr(own_address, &own)) {
    set_error(error, "not an IPv4 address");
    return std::nullopt;
  }
  auto info = interface_for_address(own_address, error);
  if (!info)
    return std::nullopt;
  auto gateway = default_gateway(info->name, kRouteTablePath, error);
  if (!gateway)
    return std::nullopt;
  in_addr gw{};
  // The result needs no check: the text came from inet_ntop, so it parses.
  to_in_addr(*gateway, &gw);
  // The kernel's entries there carry no gateway's address, only a stand-in.
  if (!resolves_neighbours(info->name)) {
    set_error(error, "the gateway " + *gateway + " is reached through " + info->name +
                         ", which resolves no hardware addresses");
    return std::nullopt;
  }
  // A miss is normal at this point, so its reason is dropped; the caller gets the one set after
  // the wait.
  if (auto mac = neighbour_mac(*gateway, info->name, nullptr))
    return mac;
  prime(own, gw);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Testing the deadline last gives at least one lookup after the datagram, even with wait_ms at
  // 0. The call can therefore outlast wait_ms by one sleep and one lookup.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto mac = neighbour_mac(*gateway, info->name, nullptr))
      return mac;
  } while (std::chrono::steady_clock::now() < end);
  set_error(error, "the gateway " + *gateway + " did not resolve");
  return std::nullopt;
}

} // namespace netinfo
