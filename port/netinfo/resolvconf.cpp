/*
 * Turns resolver configuration text into a domain, a search list and name server addresses, and
 * derives the machine's DNS domain from them. dns_domain calls read_resolver_config, which reads
 * the file under a size limit and hands the whole text to parse_resolver_config; the parser goes
 * line by line and keeps only entries that pass its checks. The host name is consulted only when
 * the configuration was read without failure and names no domain.
 */
#include "resolvconf.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace netinfo
{

namespace
{

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

std::vector<std::string_view> split_tokens(std::string_view rest)
{
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_blank(rest[i]))
      i++;
    size_t start = i;
    while (i < rest.size() && !is_blank(rest[i]))
      i++;
    // Trailing blanks bring the scan to the end with nothing collected, and no empty token is
    // stored for them.
    if (i > start)
      tokens.push_back(rest.substr(start, i - start));
  }
  return tokens;
}

// "keyword" followed by a blank, as the C library matches its keywords.
bool match_keyword(std::string_view line, std::string_view keyword, std::string_view *rest)
{
  // The line must be longer than the keyword, which also makes the index of the following blank
  // valid. A bare "domain" or "domainx a" does not match.
  if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword ||
      !is_blank(line[keyword.size()]))
    return false;
  *rest = line.substr(keyword.size() + 1);
  return true;
}

bool valid_domain(std::string_view name)
{
  if (name.empty() || name.size() > kMaxDomainName)
    return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the test.
  // They are accepted; blanks, control characters and DEL are not.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
      return false;
  return true;
}

bool valid_server(std::string_view text)
{
  char buf[INET6_ADDRSTRLEN + 20];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
    return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char addr[sizeof(in6_addr)];
  if (inet_pton(AF_INET, buf, addr) == 1)
    return true;
  // An IPv6 server may carry a zone ("fe80::1%eth0").
  if (char *zone = std::strchr(buf, '%')) {
    // inet_pton takes no zone, so it is cut from this copy once it is known not to be empty. The
    // caller stores the full text, zone included.
    if (zone[1] == '\0')
      return false;
    *zone = '\0';
  }
  return inet_pton(AF_INET6, buf, addr) == 1;
}

} // namespace

ResolverConfig parse_resolver_config(std::string_view text)
{
  ResolverConfig config;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty() || line[0] == ';' || line[0] == '#')
      continue;

    std::string_view rest;
    if (match_keyword(line, "nameserver", &rest)) {
      auto tokens = split_tokens(rest);
      // Only the first token counts. A malformed address takes up none of the places, so a later
      // good one can still fill it.
      if (!tokens.empty() && config.servers.size() < kMaxNameServers && valid_server(tokens[0]))
        config.servers.emplace_back(tokens[0]);
    } else if (match_keyword(line, "domain", &rest)) {
      auto tokens = split_tokens(rest);
      // Cleared before the name is checked, so a "domain" line without a valid name still discards
      // what an earlier "search" line set.
      config.domain.clear();
      config.search.clear();
      if (!tokens.empty() && valid_domain(tokens[0])) {
        config.domain = std::string(tokens[0]);
        config.search.push_back(config.domain);
      }
    } else if (match_keyword(line, "search", &rest)) {
      config.domain.clear();
      config.search.clear();
      for (auto token : split_tokens(rest))
        if (valid_domain(token))
          config.search.emplace_back(token);
      if (!config.search.empty())
        config.domain = config.search.front();
    }
  }
  return config;
}

bool read_resolver_config(const std::string &path, ResolverConfig *config, std::string *error)
{
  *config = ResolverConfig{};
  FILE *file = std::fopen(path.c_str(), "rbe");
  if (!file) {
    if (errno == ENOENT)
      return true;
    if (error)
      *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    size_t got = std::fread(chunk, 1, sizeof chunk, file);
    text.append(chunk, got);
    if (text.size() > kMaxResolverConfigSize) {
      if (error)
        *error = path + ": larger than " + std::to_string(kMaxResolverConfigSize) + " bytes";
      ok = false;
      break;
    }
    if (got < sizeof chunk) {
      // A short count means either the end of the file or an error, and only ferror tells them
      // apart.
      if (std::ferror(file)) {
        if (error)
          *error = path + ": read error";
        ok = false;
      }
      break;
    }
  }
  std::fclose(file);
  if (ok)
    *config = parse_resolver_config(text);
  return ok;
}

std::optional<std::string> dns_domain(const std::string &path, std::string *error)
{
  ResolverConfig config;
  if (!read_resolver_config(path, &config, error))
    return std::nullopt;
  if (!config.domain.empty())
    return config.domain;
  // The zeroed buffer and the length one below its size keep the name terminated even if
  // gethostname cuts it short.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    const char *dot = std::strchr(host, '.');
    // "box.example.org" gives "example.org". A name with no dot, or with nothing after it, falls
    // through to the empty string, which means no domain rather than a failure.
    if (dot && valid_domain(dot + 1))
      return std::string(dot + 1);
  }
  return std::string();
}

} // namespace netinfo
