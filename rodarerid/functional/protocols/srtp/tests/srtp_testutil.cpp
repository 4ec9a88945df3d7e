/*
 * Builds test input and runs the library's send and receive steps in the order they depend on.
 * Packets are assembled byte by byte in network order, from arguments or from a vector file, and
 * then pass through protect and unprotect, which work on a copy of the caller's bytes. An empty
 * result stands for failure at whichever step stopped, so tests that need the reason look at the
 * session log.
 */
#include "srtp_testutil.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Key lengths are in bits and tag lengths in bytes, so an 80-bit tag is 10 and a 32-bit tag is 4.
const Suite kSuites[3] = {
    {"AES_CM_128_HMAC_SHA1_80", 128, 10},
    {"AES_CM_128_HMAC_SHA1_32", 128, 4},
    {"AES_256_CM_HMAC_SHA1_80", 256, 10},
};

// Characters that are not hex digits are skipped, even between the two digits of a byte: "E1 F9"
// and "E 1F9" both give E1 F9. A digit left over at the end is dropped.
Bytes fromHex(const std::string &hex)
{
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string toHex(const Bytes &b)
{
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

std::map<std::string, VectorSection> loadVectors(const std::string &path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  std::map<std::string, VectorSection> out;
  std::string section, line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    if (line[0] == '[') {
      // "[B.2]" has its bracket at position 4, so three characters from position 1 give "B.2".
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    // The first colon ends the name, so a value may contain further colons. Leading spaces of the
    // value are removed below, trailing ones stay.
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ')
      value.erase(0, 1);
    out[section].emplace(name, value);
  }
  return out;
}

RuxSrtpCryptParams makeParams(uint32_t packetType, const Bytes &key, const Bytes &salt,
                              uint32_t keyBits, uint16_t tagLength, uint32_t mkiLength,
                              uint32_t mkiValue)
{
  RuxSrtpCryptParams p{};
  p.packetType = packetType;
  // Neither copy checks its source: key must hold keyBits / 8 bytes and salt 14.
  std::memcpy(p.masterKey, key.data(), keyBits / 8);
  std::memcpy(p.masterSalt, salt.data(), 14);
  p.keyLength = keyBits;
  p.cipher = SRTP_CIPHER_AES_CM;
  p.authentication = SRTP_AUTH_HMAC_SHA1;
  p.tagLength = tagLength;
  p.mkiLength = mkiLength;
  p.mkiValue = mkiValue;
  return p;
}

// The SSRC is at byte 4 in RTCP and byte 8 in RTP. A packet too short to contain it yields 0, and
// the library is then left to refuse the packet.
uint32_t packetSsrc(uint32_t packetType, const Bytes &p)
{
  size_t at = packetType == SRTP_PACKET_RTCP ? 4 : 8;
  if (p.size() < at + 4)
    return 0;
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

Bytes protect(SRTPSession *s, const Bytes &plain)
{
  const uint32_t ssrc = packetSsrc(s->params.packetType, plain);
  // The room covers everything protection may append, so the buffer is allocated once and the
  // steps below work in place.
  size_t room = SRTPSession_getProtectedSize(s, ssrc, plain.data(), plain.size());
  if (room == 0)
    return {};
  Bytes buf(room);
  std::memcpy(buf.data(), plain.data(), plain.size());
  size_t end = SRTPSession_prepareProtect(s, ssrc, buf.data(), plain.size(), room);
  if (end == 0)
    return {};
  // Each step takes the end returned by the one before it, and 0 means that it failed.
  end = SRTPSession_encrypt(s, ssrc, buf.data(), end);
  if (end == 0)
    return {};
  end = SRTPSession_addAuth(s, ssrc, buf.data(), end, room);
  if (end == 0)
    return {};
  buf.resize(end);
  return buf;
}

Bytes unprotect(SRTPSession *s, const Bytes &packet)
{
  const uint32_t ssrc = packetSsrc(s->params.packetType, packet);
  Bytes buf = packet;
  size_t size = SRTPSession_authenticate(s, ssrc, buf.data(), buf.size());
  if (size == 0)
    return {};
  // The replay check comes after authentication, so it judges a sequence number that the tag has
  // confirmed.
  if (!SRTPSession_checkReplay(s, ssrc, buf.data(), size))
    return {};
  bool e = false;
  size = SRTPSession_prepareUnprotect(s, ssrc, buf.data(), size, &e);
  if (size == 0)
    return {};
  // prepareUnprotect reports through e whether the payload is encrypted. If it is not, the bytes
  // are returned as they are.
  if (e && SRTPSession_decrypt(s, ssrc, buf.data(), size) == 0)
    return {};
  buf.resize(size);
  return buf;
}

Bytes rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payloadLen, uint8_t fill,
                int csrcCount, int extWords)
{
  Bytes p;
  // Version 2 in the top bits, 0x10 for the extension flag and the CSRC count in the low four
  // bits, so csrcCount must stay within 0 to 15.
  p.push_back(uint8_t(0x80 | (extWords >= 0 ? 0x10 : 0) | csrcCount));
  p.push_back(96);
  p.push_back(uint8_t(seq >> 8));
  p.push_back(uint8_t(seq));
  for (int i = 3; i >= 0; i--)
    p.push_back(uint8_t(ts >> (8 * i)));
  for (int i = 3; i >= 0; i--)
    p.push_back(uint8_t(ssrc >> (8 * i)));
  for (int c = 0; c < csrcCount; c++)
    for (int i = 0; i < 4; i++)
      p.push_back(uint8_t(0x10 * (c + 1) + i));
  // Zero words still produce an extension header; a negative count leaves the extension out.
  if (extWords >= 0) {
    p.insert(p.end(), {0xBE, 0xDE, 0, uint8_t(extWords)});
    for (int w = 0; w < extWords; w++)
      p.insert(p.end(), {0x11, uint8_t(w), 0x22, 0x33});
  }
  for (size_t i = 0; i < payloadLen; i++)
    p.push_back(uint8_t(fill + i));
  return p;
}

Bytes rtcpSenderReport(uint32_t ssrc, size_t extra)
{
  // SR without report blocks (28 bytes), followed by extra bytes of padding words.
  size_t words = (28 + extra) / 4 - 1;
  // The RTCP length counts 32-bit words less one: 28 bytes give 6. The division truncates, so
  // extra has to be a multiple of 4.
  Bytes p = {0x80, 200, uint8_t(words >> 8), uint8_t(words)};
  for (int i = 3; i >= 0; i--)
    p.push_back(uint8_t(ssrc >> (8 * i)));
  for (size_t i = 8; i < 28 + extra; i++)
    p.push_back(uint8_t(i * 7));
  return p;
}
