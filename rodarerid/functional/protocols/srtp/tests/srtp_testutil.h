// Shared helpers of the SRTP tests: hex, the standard vector file, and the protect and
// unprotect sequences the SRTP elements run.
#ifndef SRTP_TESTUTIL_H
#define SRTP_TESTUTIL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "srtplib.h"

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string &hex);
std::string toHex(const Bytes &b);

// Sections of the "name: value" vector file; a repeated name keeps the first value.
using VectorSection = std::map<std::string, std::string>;
std::map<std::string, VectorSection> loadVectors(const std::string &path);

struct Suite {
  const char *name;
  uint32_t keyBits;
  uint16_t tagLength;
};
extern const Suite kSuites[3];

RuxSrtpCryptParams makeParams(uint32_t packetType, const Bytes &key, const Bytes &salt,
                              uint32_t keyBits, uint16_t tagLength, uint32_t mkiLength = 0,
                              uint32_t mkiValue = 0);

// Sender sequence of the encoder: size, prepare, encrypt, tag. Empty on failure.
Bytes protect(SRTPSession *s, const Bytes &plain);
// Receiver sequence of the decoder: authenticate, replay check, prepare, decrypt.
// Empty on failure.
Bytes unprotect(SRTPSession *s, const Bytes &packet);

uint32_t packetSsrc(uint32_t packetType, const Bytes &p);
Bytes rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payloadLen, uint8_t fill,
                int csrcCount = 0, int extWords = -1);
Bytes rtcpSenderReport(uint32_t ssrc, size_t extra);

// Log lines of a session, for checks on what it reported.
struct LogCapture {
  std::vector<std::string> lines;
  static void cb(void *user, const char *text)
  {
    static_cast<LogCapture *>(user)->lines.emplace_back(text);
  }
  bool contains(const std::string &s) const
  {
    for (auto &l : lines)
      if (l.find(s) != std::string::npos)
        return true;
    return false;
  }
};

#endif
