// The SRV list file that stands in for DNS when a configured name names it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dnscodec.h"
#include "dnsresolver.h"
#include "yvos_log.h"

namespace
{

// Turns a text list of targets into the ordered address list that a look-up would give, without
// asking a DNS server. The reader loads the file into a buffer and passes it to the parser, which
// cuts it into lines, fills one SRV record per usable line, sorts the records and only then
// converts the hosts to addresses. Both entry points clear the answer first, so a failed read
// leaves a count of 0.
const size_t kMaxLine = 127;
const long kMaxFile = 64 * 1024;

bool isSeparator(char c)
{
  return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r';
}

bool parseNumber(const char *p, size_t n, uint16_t *pOut)
{
  // Five digits keep v below 100000, so the 32-bit sum cannot wrap before the range check: 65535
  // passes, 65536 fails.
  if (n == 0 || n > 5)
    return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9')
      return false;
    v = v * 10 + uint32_t(p[i] - '0');
  }
  if (v > 0xffff)
    return false;
  *pOut = static_cast<uint16_t>(v);
  return true;
}

// One line into a record; false when it holds no usable record.
bool parseLine(const char *p, size_t n, DnsSrvRecord *r)
{
  memset(r, 0, sizeof *r);
  size_t pos = 0;
  int field = 0;
  uint16_t numbers[3] = {0, 0, 0};
  while (pos < n && field < 4) {
    while (pos < n && isSeparator(p[pos]))
      pos++;
    size_t start = pos;
    while (pos < n && !isSeparator(p[pos]))
      pos++;
    size_t len = pos - start;
    if (len == 0)
      break;
    if (field == 0) {
      if (len >= sizeof r->target)
        return false;
      memcpy(r->target, p + start, len);
      r->target[len] = '\0';
    } else if (!parseNumber(p + start, len, &numbers[field - 1])) {
      return false;
    }
    field++;
  }
  if (field == 0)
    return false;
  r->port = numbers[0];
  r->priority = numbers[1];
  r->weight = numbers[2];
  return true;
}

} // namespace

int dnsResolverParseSrvList(const char *pText, size_t len, DnsResolverAnswer *pOut)
{
  memset(pOut, 0, sizeof *pOut);
  LogModule *log = yv_log_getModule("dnsresolver");
  DnsSrvRecord records[DNS_MAX_ADDRS];
  int count = 0, lines = 0;
  size_t pos = 0;
  while (pos < len) {
    const char *nl = static_cast<const char *>(memchr(pText + pos, '\n', len - pos));
    size_t end = nl ? static_cast<size_t>(nl - pText) : len;
    size_t n = end - pos;
    const char *line = pText + pos;
    // Without a final newline end equals len and pos becomes len + 1, which still ends the loop.
    pos = end + 1;
    lines++;
    if (n > kMaxLine) {
      yv_log_print(log, 4, "W SRV list: line %d longer than %zu characters, skipped", lines,
                   kMaxLine);
      continue;
    }
    if (count == DNS_MAX_ADDRS) {
      yv_log_print(log, 4, "W SRV list: only the first %d records are used", DNS_MAX_ADDRS);
      break;
    }
    if (parseLine(line, n, &records[count]))
      count++;
  }
  dnsSrvSort(records, count);
  for (int i = 0; i < count; i++) {
    NetAddr *a = &pOut->addrs[pOut->count];
    // The count moves on only after a successful conversion, so the next address reuses a refused
    // slot and the list has no gaps.
    if (NetAddr_initFromString(a, records[i].target, records[i].port, NET_PROTO_TCP))
      pOut->count++;
    else
      yv_log_print(log, 7, "SRV list: '%s' is not an IP address, skipped", records[i].target);
  }
  return lines;
}

int dnsResolverReadSrvList(const char *pPath, DnsResolverAnswer *pOut)
{
  memset(pOut, 0, sizeof *pOut);
  FILE *f = fopen(pPath, "rb");
  if (!f)
    return -1;
  // The byte beyond the limit lets one fread tell a file of exactly 65536 bytes, which is
  // accepted, from a larger one.
  static char buf[kMaxFile + 1];
  size_t n = fread(buf, 1, sizeof buf, f);
  bool tooLarge = n > static_cast<size_t>(kMaxFile);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (tooLarge || failed) {
    yv_log_print(yv_log_getModule("dnsresolver"), 4, "W SRV list %s is unreadable or too large",
                 pPath);
    return -1;
  }
  return dnsResolverParseSrvList(buf, n, pOut);
}
