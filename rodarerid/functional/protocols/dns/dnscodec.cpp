// DNS query encoder, response decoder and SRV ordering.
#include "dnscodec.h"

#include <algorithm>
#include <cstring>
#include <openssl/rand.h>

#include "yvos_log.h"

namespace
{

LogModule *logModule()
{
  return yv_log_getModule("dnsc");
}

// Pointers may lead anywhere in the datagram; a name can have at most 127 labels, so more
// jumps than that is a loop.
const int kMaxJumps = 128;
// Counts the length bytes, the labels and the closing zero byte.
const int kMaxWireName = 255;

// DNS numbers are big-endian: the bytes 0x01 0x0c give 268. Neither this nor rd32 checks bounds,
// so callers make sure beforehand that the bytes are there.
uint16_t rd16(const uint8_t *p)
{
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t rd32(const uint8_t *p)
{
  // The casts matter: a byte of 0x80 or more shifted left by 24 as a plain int would run into the
  // sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void wr16(uint8_t *p, uint16_t v)
{
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Reads the name at off: its text (labels each followed by a dot; "" for the root) into out
// when given, and in *pNext the offset after the name where it started. False for a name
// that leaves the datagram, loops, has a label above 63 or is longer than 255 bytes.
bool readName(const uint8_t *msg, int len, int off, char *out, int outSize, int *pNext)
{
  // wire starts at 1 for the closing zero byte. next stays -1 until the end of the name at its
  // starting place is known.
  int pos = off, jumps = 0, wire = 1, o = 0, next = -1;
  for (;;) {
    if (pos < 0 || pos >= len)
      return false;
    uint8_t b = msg[pos];
    if ((b & 0xc0) == 0xc0) {
      if (pos + 1 >= len || ++jumps > kMaxJumps)
        return false;
      // Only the first pointer sets next, because the caller goes on right behind it. A name at
      // offset 40 that is just the pointer 0xc0 0x0c continues at offset 12, yet next is 42.
      if (next < 0)
        next = pos + 2;
      pos = ((b & 0x3f) << 8) | msg[pos + 1];
      continue;
    }
    if (b & 0xc0)
      return false; // the reserved label types
    if (b == 0) {
      if (next < 0)
        next = pos + 1;
      break;
    }
    if (pos + 1 + b > len)
      return false;
    // Counted along the jumps too, so the limit holds for the expanded name and not just for its
    // bytes in one place.
    wire += b + 1;
    if (wire > kMaxWireName)
      return false;
    if (out) {
      // Room for the label, its dot and the final NUL: with o = 3 and a label of 4, the buffer
      // needs 9 bytes.
      if (o + b + 2 > outSize)
        return false;
      memcpy(out + o, msg + pos + 1, b);
      o += b;
      out[o++] = '.';
    }
    pos += 1 + b;
  }
  if (out)
    out[o] = '\0';
  *pNext = next;
  return true;
}

// Reads one length byte and that many bytes of text. end is the end of the record data, so a text
// cannot reach into the next record. The text may itself hold zero bytes, which makes len the
// reliable length. out->text must take 255 bytes and a NUL.
bool readText(const uint8_t *p, int end, int *pos, DnsText *out)
{
  if (*pos >= end)
    return false;
  int n = p[*pos];
  if (*pos + 1 + n > end)
    return false;
  memcpy(out->text, p + *pos + 1, static_cast<size_t>(n));
  out->text[n] = '\0';
  out->len = static_cast<uint16_t>(n);
  *pos += 1 + n;
  return true;
}

uint32_t ttlOf(uint32_t raw)
{
  // RFC 2181: a TTL with the top bit set counts as 0.
  return raw > 0x7fffffffu ? 0 : raw;
}

DnsError DNSC_decodeHeader(const uint8_t *p, int len, DnsDecoded *pOut, int *pQd, int *pAn)
{
  if (len < 12) {
    yv_log_print(logModule(), 3, "E DNSC_decodeHeader: Reponse too small: %d", len);
    return DNS_ERR_INVALID_RESPONSE;
  }
  // Stored before the other checks, so the caller can compare the id even when the response is
  // refused.
  pOut->id = rd16(p);
  uint16_t flags = rd16(p + 2);
  if (!(flags & 0x8000)) {
    yv_log_print(logModule(), 3, "E DNSC_decodeHeader: Not response");
    return DNS_ERR_INVALID_RESPONSE;
  }
  // The four opcode bits; 0 is a standard query, the kind DNSC_buildQuery sends.
  if ((flags >> 11) & 0xf) {
    yv_log_print(logModule(), 3, "E DNSC_decodeHeader: Reponse not for standard query");
    return DNS_ERR_INVALID_RESPONSE;
  }
  int rcode = flags & 0xf;
  // Relies on five consecutive error codes from DNS_ERR_FORMAT on: rcode 3, for a name that does
  // not exist, becomes DNS_ERR_FORMAT + 2. Codes 6 to 15 become DNS_ERR_UNKNOWN.
  if (rcode >= 1 && rcode <= 5)
    return DNS_ERR_FORMAT + (rcode - 1);
  if (rcode > 0)
    return DNS_ERR_UNKNOWN;
  *pQd = rd16(p + 4);
  *pAn = rd16(p + 6);
  // The response decoder steps over exactly one question before the answers, so any other count
  // would make it read them from the wrong offset.
  if (*pQd != 1) {
    yv_log_print(logModule(), 3, "E DNSC_decodeHeader: Invalid QD count %d", *pQd);
    return DNS_ERR_INVALID_RESPONSE;
  }
  yv_log_print(logModule(), 7,
               "DNSC_decodeResponse: qdcount=%d, ancount=%d, nscount=%d, arcount=%d", *pQd, *pAn,
               rd16(p + 8), rd16(p + 10));
  return DNS_ERR_OK;
}

} // namespace

// Writes each label behind its length byte and ends with a zero byte: "ab.c" becomes 2 a b 1 c 0
// and returns 6. A trailing dot changes nothing. Returns -1 for a name that cannot be encoded;
// pOut may then be partly written.
int DNSC_encodeDomain(const char *pName, uint8_t *pOut, int outSize)
{
  if (!pName || strnlen(pName, DNS_NAME_SIZE) >= DNS_NAME_SIZE)
    return -1;
  // The root needs its own case, since the loop would refuse it as an empty label.
  if (strcmp(pName, ".") == 0) {
    if (outSize < 1)
      return -1;
    pOut[0] = 0;
    return 1;
  }
  int o = 0;
  const char *p = pName;
  while (*p) {
    const char *dot = strchr(p, '.');
    size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
    // Met with a leading dot or with two dots in a row, as in "a..b". A zero length byte there
    // would end the name early.
    if (n == 0) {
      yv_log_print(logModule(), 7, "DNSC_encodeDomain: Malformed domain name: \"%s\"\n", pName);
      return -1;
    }
    if (n > 63) {
      yv_log_print(logModule(), 7, "DNSC_encodeDomain: Label too large in name: \"%s\"\n", pName);
      return -1;
    }
    // The two added bytes are the label's length byte and the closing zero, so the write after the
    // loop still fits behind the last label.
    if (o + 1 + static_cast<int>(n) + 1 > kMaxWireName ||
        o + 1 + static_cast<int>(n) + 1 > outSize) {
      yv_log_print(logModule(), 7, "DNSC_encodeDomain: Name too large: \"%s\"\n", pName);
      return -1;
    }
    pOut[o++] = static_cast<uint8_t>(n);
    memcpy(pOut + o, p, n);
    o += static_cast<int>(n);
    if (!dot)
      break;
    p = dot + 1; // a trailing dot ends the loop
  }
  pOut[o++] = 0;
  return o;
}

int DNSC_buildQuery(uint16_t id, const char *pName, uint16_t qtype, uint8_t *pOut, int outSize)
{
  // The smallest query: 12 bytes of header, 1 for the root name and 4 for type and class.
  if (outSize < 12 + 1 + 4)
    return -1;
  memset(pOut, 0, 12);
  wr16(pOut, id);
  wr16(pOut + 2, 0x0100); // recursion desired
  wr16(pOut + 4, 1);
  // The four bytes held back are for type and class. For "ab.c" n is 6 and the whole query has 22
  // bytes.
  int n = DNSC_encodeDomain(pName, pOut + 12, outSize - 12 - 4);
  if (n < 0)
    return -1;
  wr16(pOut + 12 + n, qtype);
  wr16(pOut + 12 + n + 2, DNS_CLASS_IN);
  return 12 + n + 4;
}

namespace
{

// Steps over the question of a response; false when it does not fit.
bool DNS_skipQuery(const uint8_t *pData, int len, int *pPos)
{
  // pPos can serve as both start and result, because readName takes the offset by value and writes
  // the result only on success.
  if (!readName(pData, len, *pPos, nullptr, 0, pPos)) {
    yv_log_print(logModule(), 3, "E DNS_skipQuery: Failed to skip name");
    return false;
  }
  if (*pPos + 4 > len) {
    yv_log_print(logModule(), 3, "E DNS_skipQuery: No space for type/class: %d", len - *pPos);
    return false;
  }
  *pPos += 4;
  return true;
}

// One answer record at *pPos, kept in pOut when it is of the asked kind; *pPos moves past it.
DnsError DNS_decodeRR(const uint8_t *pData, int len, DnsSubKind kind, int *pPos, DnsDecoded *pOut)
{
  if (!readName(pData, len, *pPos, nullptr, 0, pPos)) {
    yv_log_print(logModule(), 3, "E DNS_decodeRR: Could not decode DNS name");
    return DNS_ERR_INVALID_RESPONSE;
  }
  // The fixed part after the name: type 2, class 2, TTL 4 and data length 2 bytes.
  if (*pPos + 10 > len) {
    yv_log_print(logModule(), 3, "E DNS_decodeRR: Malformed packet");
    return DNS_ERR_INVALID_RESPONSE;
  }
  uint16_t type = rd16(pData + *pPos), cls = rd16(pData + *pPos + 2);
  uint32_t ttl = ttlOf(rd32(pData + *pPos + 4));
  int rdlen = rd16(pData + *pPos + 8);
  int rd = *pPos + 10;
  if (rd + rdlen > len) {
    yv_log_print(logModule(), 3, "E DNS_decodeRR: Too large RDATA section: %d", rdlen);
    return DNS_ERR_INVALID_RESPONSE;
  }
  *pPos = rd + rdlen;
  int end = *pPos;
  yv_log_print(logModule(), 7,
               "DNSC_decodeResponse: Answer RR: qtype=%d, qclass=%d, ttl=%u, rdlength=%d", type,
               cls, ttl, rdlen);
  // pPos has already moved past the record, so other records are stepped over without error. This
  // lets a CNAME stand ahead of the addresses it leads to.
  if (cls != DNS_CLASS_IN || type != kind)
    return DNS_ERR_OK;
  switch (kind) {
  case DNS_SUB_A:
  case DNS_SUB_AAAA: {
    int size = kind == DNS_SUB_A ? 4 : 16;
    if (rdlen != size) {
      yv_log_print(logModule(), 3,
                   kind == DNS_SUB_A
                       ? "E DNSC_decodeTypeAResourceRecord: Invalid size of A record: %d"
                       : "E DNSC_decodeTypeAAAAResourceRecord: Invalid size of AAAA record: %d",
                   rdlen);
      return DNS_ERR_INVALID_RESPONSE;
    }
    // Surplus addresses are dropped and the response still counts as good, but their size has been
    // checked all the same.
    if (pOut->addrCount >= DNS_MAX_ADDRS)
      break;
    NetAddr *a = &pOut->addrs[pOut->addrCount];
    NetAddr_initFromByteArray(a, kind == DNS_SUB_A ? NETADDR_TYPE_IPV4 : NETADDR_TYPE_IPV6,
                              pData + rd);
    pOut->addrTtl[pOut->addrCount++] = ttl;
    break;
  }
  case DNS_SUB_SRV: {
    if (rdlen < 6) {
      yv_log_print(logModule(), 3,
                   "E DNSC_decodeTypeSrvResourceRecord: Invalid size of SRV record: %d", rdlen);
      return DNS_ERR_INVALID_RESPONSE;
    }
    DnsSrvRecord r;
    memset(&r, 0, sizeof r);
    r.priority = rd16(pData + rd);
    r.weight = rd16(pData + rd + 2);
    r.port = rd16(pData + rd + 4);
    r.ttl = ttl;
    int after = 0;
    // The target may point back to anywhere in the datagram, so readName gets the full length;
    // after > end then catches a name whose own bytes run past this record.
    if (!readName(pData, len, rd + 6, r.target, sizeof r.target, &after) || after > end) {
      yv_log_print(logModule(), 3, "E DNS_decodeRR: Could not decode DNS name");
      return DNS_ERR_INVALID_RESPONSE;
    }
    // "." says the service is not offered at this name.
    if (r.target[0] && pOut->srvCount < DNS_MAX_RECORDS)
      pOut->srv[pOut->srvCount++] = r;
    break;
  }
  case DNS_SUB_NAPTR: {
    if (rdlen < 4) {
      yv_log_print(logModule(), 3,
                   "E DNSC_decodeTypeSrvResourceRecord: Invalid size of NAPTR record: %d", rdlen);
      return DNS_ERR_INVALID_RESPONSE;
    }
    if (pOut->naptr.count >= DNS_MAX_RECORDS)
      break;
    // Filled in place, but counted only once all its parts were read, so a malformed record does
    // not show up in the count.
    DnsNaptrRecord &r = pOut->naptr.records[pOut->naptr.count];
    memset(&r, 0, sizeof r);
    r.order = rd16(pData + rd);
    r.preference = rd16(pData + rd + 2);
    int p = rd + 4, after = 0;
    // The three texts follow one another, each call moving p to the next; the replacement name
    // starts where the last one ended.
    if (!readText(pData, end, &p, &r.flags) || !readText(pData, end, &p, &r.service) ||
        !readText(pData, end, &p, &r.regexp) ||
        !readName(pData, len, p, r.replacement.text, sizeof r.replacement.text, &after) ||
        after > end) {
      yv_log_print(logModule(), 3, "E DNS_decodeRR: Malformed packet");
      return DNS_ERR_INVALID_RESPONSE;
    }
    r.replacement.len = static_cast<uint16_t>(strlen(r.replacement.text));
    pOut->naptrTtl[pOut->naptr.count++] = ttl;
    break;
  }
  }
  return DNS_ERR_OK;
}

} // namespace

DnsError DNSC_decodeResponse(const uint8_t *pData, int len, DnsSubKind kind, DnsDecoded *pOut)
{
  // The caller may reuse one structure for many responses, and the counts below are only ever
  // raised, so they have to start at 0.
  memset(pOut, 0, sizeof *pOut);
  int qd = 0, an = 0;
  DnsError err = DNSC_decodeHeader(pData, len, pOut, &qd, &an);
  if (err != DNS_ERR_OK)
    return err;
  int pos = 12;
  if (!DNS_skipQuery(pData, len, &pos))
    return DNS_ERR_INVALID_RESPONSE;
  // Reads the answer section alone; the authority and additional records behind it are left
  // unread. One malformed record fails the whole response.
  for (int i = 0; i < an; i++)
    if ((err = DNS_decodeRR(pData, len, kind, &pos, pOut)) != DNS_ERR_OK)
      return err;
  return DNS_ERR_OK;
}

namespace
{

uint32_t opensslRandom(void *)
{
  uint16_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1)
    r = static_cast<uint16_t>(g_random_int());
  // 15 bits, 0 to 32767, the range the scaling in dnsSrvSort divides by.
  return r & 0x7fffu;
}

} // namespace

// Puts lower priorities first, then orders each group of equal priority by a weighted draw, so
// that heavier records tend to come earlier. pRandom can be supplied to make the draw repeatable;
// without it random numbers from OpenSSL are used.
void dnsSrvSort(DnsSrvRecord *pRecords, int count, DnsRandomFn pRandom, void *pUser)
{
  if (count <= 1)
    return;
  if (!pRandom)
    pRandom = opensslRandom;
  std::stable_sort(pRecords, pRecords + count, [](const DnsSrvRecord &a, const DnsSrvRecord &b) {
    return a.priority < b.priority;
  });
  for (int start = 0; start < count;) {
    int end = start;
    while (end < count && pRecords[end].priority == pRecords[start].priority)
      end++;
    // With weight-0 records in front, their running sum stays 0, below the smallest draw of 1, so
    // the search passes over them.
    std::stable_partition(pRecords + start, pRecords + end,
                          [](const DnsSrvRecord &r) { return r.weight == 0; });
    // Each round draws one record for place i from those left. The last one has no choice, hence
    // end - 1.
    for (int i = start; i < end - 1; i++) {
      uint32_t sum = 0;
      for (int j = i; j < end; j++) {
        // Recomputed each round because the record just placed no longer counts and the others
        // have moved.
        sum += pRecords[j].weight;
        pRecords[j].runningSum = sum;
      }
      if (sum == 0)
        break; // only weight 0 left: received order
      // 1..sum: a weight-0 record is never taken while a positive weight is left.
      uint32_t c = 1 + static_cast<uint32_t>((uint64_t(pRandom(pUser) & 0x7fffu) * sum) >> 15);
      int j = i;
      while (j < end - 1 && pRecords[j].runningSum < c)
        j++;
      // Moves the drawn record to place i and shifts those before it by one, which keeps their
      // order: drawing 30 from 0, 10, 30 leaves 30, 0, 10. Weight-0 records thus stay at the front
      // of the rest.
      std::rotate(pRecords + i, pRecords + j, pRecords + j + 1);
    }
    start = end;
  }
}
