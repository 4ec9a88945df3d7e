// H.224 and H.281 readers, writers and dumps.
#include "h224frames.h"

#include <cstdio>
#include <cstring>

namespace H224Stack
{

// ---------------------------------------------------------------------------------
// Client ids.

size_t H224ClientId::lengthOf(uint8_t first)
{
  switch (first & 0x7F) {
  case H224_CLIENT_EXTENDED:
    return 2;
  case H224_CLIENT_NONSTANDARD:
    return 6;
  default:
    return 1;
  }
}

size_t H224ClientId::read(const uint8_t *pData, size_t len)
{
  if (len < 1)
    return 0;
  size_t n = lengthOf(pData[0]);
  if (len < n)
    return 0;
  memset(octets, 0, sizeof octets);
  memcpy(octets, pData, n);
  return n;
}

size_t H224ClientId::write(uint8_t *pOut) const
{
  size_t n = length();
  memcpy(pOut, octets, n);
  return n;
}

bool H224ClientId::sameClient(const H224ClientId &o) const
{
  return (octets[0] & 0x7F) == (o.octets[0] & 0x7F) && memcmp(octets + 1, o.octets + 1, 5) == 0;
}

std::string H224ClientId::name() const
{
  char text[80];
  uint8_t id = octets[0] & 0x7F;
  switch (id) {
  case H224_CLIENT_CME:
    snprintf(text, sizeof text, "CME");
    break;
  case H224_CLIENT_FECC:
    snprintf(text, sizeof text, "FECC");
    break;
  case H224_CLIENT_TEXTCHAT:
    snprintf(text, sizeof text, "TextChat");
    break;
  case H224_CLIENT_EXTENDED:
    snprintf(text, sizeof text, "ExtendedCli 0x%x ", octets[1]);
    return text;
  case H224_CLIENT_NONSTANDARD:
    snprintf(text, sizeof text, "NonStandard 0x%x 0x%x 0x%x 0x%x 0x%x ", octets[1], octets[2],
             octets[3], octets[4], octets[5]);
    return text;
  default:
    snprintf(text, sizeof text, "unknown client 0x%x", id);
    break;
  }
  std::string s = text;
  if (hasExtraCaps())
    s += " (extra caps)";
  return s;
}

// ---------------------------------------------------------------------------------
// Q.922.

size_t Q922Header::write(uint8_t *pOut) const
{
  pOut[0] = uint8_t(((upperDlci & 0x3F) << 2) | ((cr & 1) << 1) | (ea1 & 1));
  pOut[1] = uint8_t(((lowerDlci & 0x0F) << 4) | ((fecn & 1) << 3) | ((becn & 1) << 2) |
                    ((de & 1) << 1) | (ea2 & 1));
  pOut[2] = control;
  return kLength;
}

bool Q922Header::read(const uint8_t *pData, size_t len)
{
  if (len < kLength)
    return false;
  upperDlci = pData[0] >> 2;
  cr = (pData[0] >> 1) & 1;
  ea1 = pData[0] & 1;
  lowerDlci = pData[1] >> 4;
  fecn = (pData[1] >> 3) & 1;
  becn = (pData[1] >> 2) & 1;
  de = (pData[1] >> 1) & 1;
  ea2 = pData[1] & 1;
  control = pData[2];
  return pData[0] < 4 && ea2 == 1 && (lowerDlci == 6 || lowerDlci == 7) && control == 3;
}

// ---------------------------------------------------------------------------------
// H.224 header.

size_t H224Header::headerLength() const
{
  return 4 + client.length() + 1 + ((client.octets[0] & 0x7F) == H224_CLIENT_CME ? 2 : 0);
}

size_t H224Header::write(uint8_t *pOut) const
{
  size_t n = 0;
  pOut[n++] = uint8_t(dst >> 8);
  pOut[n++] = uint8_t(dst);
  pOut[n++] = uint8_t(src >> 8);
  pOut[n++] = uint8_t(src);
  H224ClientId id = client;
  id.octets[0] &= 0x7F;
  n += id.write(pOut + n);
  pOut[n++] = uint8_t((es ? 0x80 : 0) | (bs ? 0x40 : 0) | (c1 ? 0x20 : 0) | (c0 ? 0x10 : 0) |
                      (segment & 0x0F));
  if ((client.octets[0] & 0x7F) == H224_CLIENT_CME) {
    pOut[n++] = cmeCode;
    pOut[n++] = cmeResp;
  }
  return n;
}

namespace
{
// Well-formed client-id entries fill exactly count entries from the data.
bool entriesWellFormed(const uint8_t *p, size_t len, size_t count)
{
  size_t off = 0;
  for (size_t i = 0; i < count; i++) {
    H224ClientId id;
    size_t n = id.read(p + off, len - off);
    if (n == 0)
      return false;
    off += n;
  }
  return true;
}
} // namespace

bool H224Header::read(const uint8_t *pData, size_t len)
{
  pData_ = nullptr;
  dataLen_ = 0;
  if (len <= 5)
    return false;
  dst = uint16_t((pData[0] << 8) | pData[1]);
  src = uint16_t((pData[2] << 8) | pData[3]);
  size_t idLen = H224ClientId::lengthOf(pData[4]);
  if (len < 4 + idLen + 1)
    return false;
  client.read(pData + 4, idLen);
  uint8_t seg = pData[4 + idLen];
  es = (seg & 0x80) != 0;
  bs = (seg & 0x40) != 0;
  c1 = (seg & 0x20) != 0;
  c0 = (seg & 0x10) != 0;
  segment = seg & 0x0F;
  pData_ = pData + 4 + idLen + 1;
  dataLen_ = len - (4 + idLen + 1);
  if (!es || !bs || dataLen_ < 1 || dataLen_ > H224_MAX_CLIENT_DATA)
    return false;
  if ((client.octets[0] & 0x7F) != H224_CLIENT_CME)
    return true;
  if (dataLen_ < 2)
    return false;
  cmeCode = pData_[0];
  cmeResp = pData_[1];
  const uint8_t *body = pData_ + 2;
  size_t bodyLen = dataLen_ - 2;
  switch (cmeCode) {
  case 0:
    return true;
  case H224_CME_CLIENT_LIST:
    if (cmeResp == H224_CME_COMMAND)
      return true;
    return bodyLen >= 1 && entriesWellFormed(body + 1, bodyLen - 1, body[0]);
  case H224_CME_EXTRA_CAPS: {
    H224ClientId id;
    size_t n = id.read(body, bodyLen);
    if (n == 0)
      return false;
    return cmeResp != H224_CME_MESSAGE || bodyLen > n;
  }
  default:
    return false;
  }
}

// ---------------------------------------------------------------------------------
// H.281.

size_t H281Message::lengthOf(uint8_t req)
{
  if (req == kStart)
    return 3;
  if (req >= kContinue && req <= kActivatePreset)
    return 2;
  return 0;
}

bool H281Message::read(const uint8_t *pData, size_t len)
{
  if (len < 1)
    return false;
  request = pData[0];
  size_t need = lengthOf(request);
  if (need == 0 || len != need)
    return false;
  uint8_t v = pData[1];
  if (request <= kStop) {
    pan = v & 0x80, right = v & 0x40, tilt = v & 0x20, up = v & 0x10;
    zoom = v & 0x08, in = v & 0x04, focus = v & 0x02, focusIn = v & 0x01;
    timeoutMs = 800;
    if (request == kStart && (pData[2] & 0x0F) != 0)
      timeoutMs = 50u * (pData[2] & 0x0F);
  } else {
    source = v >> 4;
    mode = v & 0x03;
  }
  return true;
}

size_t H281Message::write(uint8_t *pOut) const
{
  pOut[0] = request;
  if (request >= kStart && request <= kStop) {
    pOut[1] =
        uint8_t((pan ? 0x80 : 0) | (right ? 0x40 : 0) | (tilt ? 0x20 : 0) | (up ? 0x10 : 0) |
                (zoom ? 0x08 : 0) | (in ? 0x04 : 0) | (focus ? 0x02 : 0) | (focusIn ? 0x01 : 0));
    if (request == kStart) {
      pOut[2] = timeoutMs == 800 ? 0 : uint8_t((timeoutMs / 50) & 0x0F);
      return 3;
    }
    return 2;
  }
  if (request == kSelectSource || request == kSourceSwitched) {
    pOut[1] = uint8_t(((source & 0x0F) << 4) | (mode & 0x03));
    return 2;
  }
  if (request == kStorePreset || request == kActivatePreset) {
    pOut[1] = uint8_t((source & 0x0F) << 4);
    return 2;
  }
  return 1;
}

std::string H281Message::actionText() const
{
  std::string s;
  if (pan)
    s += std::string("pan-") + (right ? "right " : "left ");
  if (zoom)
    s += std::string("zoom-") + (in ? "in " : "out ");
  if (tilt)
    s += std::string("tilt-") + (up ? "up " : "down ");
  if (focus)
    s += std::string("focus-") + (focusIn ? "in" : "out");
  return s;
}

bool H281Caps::read(const uint8_t *pData, size_t len)
{
  sources.clear();
  if (len < 1)
    return false;
  broadcast = (pData[0] & 0x10) != 0;
  presets = pData[0] & 0x0F;
  size_t off = 1;
  while (off < len) {
    if (len - off < 2)
      return false;
    H281VideoSource s;
    uint8_t v = pData[off++];
    s.number = v >> 4;
    s.motion = v & 0x04, s.normalRes = v & 0x02, s.doubleRes = v & 0x01;
    if (s.number >= 6) {
      const void *pEnd = memchr(pData + off, 0, len - off);
      if (!pEnd)
        return false;
      size_t n = size_t(static_cast<const uint8_t *>(pEnd) - (pData + off));
      if (n > kMaxName)
        return false;
      s.name.assign(reinterpret_cast<const char *>(pData + off), n);
      off += n + 1;
      if (off >= len)
        return false;
    }
    uint8_t c = pData[off++];
    s.pan = c & 0x80, s.tilt = c & 0x40, s.zoom = c & 0x20, s.focus = c & 0x10;
    sources.push_back(s);
  }
  return true;
}

size_t H281Caps::write(uint8_t *pOut, size_t size) const
{
  size_t n = 0;
  if (size < 1)
    return 0;
  pOut[n++] = uint8_t((broadcast ? 0x10 : 0) | (presets & 0x0F));
  for (const H281VideoSource &s : sources) {
    size_t name = s.number >= 6 ? std::min(s.name.size(), kMaxName) + 1 : 0;
    if (n + 2 + name > size)
      break;
    pOut[n++] = uint8_t(((s.number & 0x0F) << 4) | (s.motion ? 0x04 : 0) |
                        (s.normalRes ? 0x02 : 0) | (s.doubleRes ? 0x01 : 0));
    if (name) {
      memcpy(pOut + n, s.name.data(), name - 1);
      pOut[n + name - 1] = 0;
      n += name;
    }
    pOut[n++] = uint8_t((s.pan ? 0x80 : 0) | (s.tilt ? 0x40 : 0) | (s.zoom ? 0x20 : 0) |
                        (s.focus ? 0x10 : 0));
  }
  return n;
}

// ---------------------------------------------------------------------------------
// Dumps.

std::string h224_hexText(const uint8_t *pData, size_t len)
{
  std::string s;
  char num[32];
  for (size_t i = 0; i < len; i++) {
    if (i % 16 == 0) {
      if (i)
        s += "\n";
      snprintf(num, sizeof num, " %zu ", i / 16);
      s += num;
    }
    snprintf(num, sizeof num, "%u ", pData[i]);
    s += num;
  }
  return s;
}

void h224_dumpFrame(H224Logger *pLog, const char *pPrefix, const uint8_t *pData, size_t len,
                    bool sending, bool errorDump)
{
  const char *p = pPrefix;
  if (!errorDump && !sending && !pLog->isEnabled(2))
    return;
  std::string hex = h224_hexText(pData, len);
  if (errorDump) {
    pLog->warning("%s: == H224 start ==", p);
    pLog->warning("%s: -- hex dump (len=%i)\n%s", p, int(len), hex.c_str());
  } else {
    pLog->print(2, "%s: == H224 start ==", p);
    pLog->print(3, "%s: -- hex dump (len=%i)\n%s", p, int(len), hex.c_str());
  }
  Q922Header q;
  if (q.read(pData, len)) {
    pLog->print(2, "%s: Q922      \t[upper_dlci=%02x|cr=%x|ea_1=%x]", p, q.upperDlci, q.cr, q.ea1);
    pLog->print(2, "%s:   (len=%i%s)\t[lower_dlci=%02x|fecn=%02x|becn=%02x|de=%x|ea_2=%x]", p,
                int(len), len < 3 ? "!" : "", q.lowerDlci, q.fecn, q.becn, q.de, q.ea2);
    pLog->print(2, "%s: \t\t[control=%02x]", p, q.control);
  } else {
    pLog->print(2, "%s: Q922 error dumping packet", p);
    if (sending) {
      pLog->warning("%s: q922 encoding failed (len=%i)\n%s", p, int(len), hex.c_str());
      return;
    }
  }
  size_t rest = len > 3 ? len - 3 : 0;
  H224Header h;
  if (rest > 0 && h.read(pData + 3, rest)) {
    pLog->print(2, "%s: H224      \t[dst=%02x%02x|src=%02x%02x|cli=%02x(%s)]", p, h.dst >> 8,
                h.dst & 0xFF, h.src >> 8, h.src & 0xFF, h.client.octets[0],
                h.client.name().c_str());
    pLog->print(2, "%s:    (len=%i%s)\t[bs=%x|es=%x|num=%x]", p, int(rest), rest < 5 ? "!" : "",
                h.bs, h.es, h.segment);
    if ((h.client.octets[0] & 0x7F) == H224_CLIENT_CME) {
      const uint8_t *b = h.cmeBody();
      size_t bl = h.cmeBodyLength();
      if (h.cmeCode == 0) {
        pLog->print(2, "%s: \t\tnull msg", p);
      } else if (h.cmeCode == H224_CME_CLIENT_LIST) {
        const char *r = h.cmeResp == 0 ? "message" : h.cmeResp == 0xFF ? "command" : "unknown resp";
        pLog->print(2, "%s: \t\tclient list/%s", p, r);
        if (h.cmeResp == 0 && bl >= 1) {
          pLog->print(2, "%s: \t\t%i registered clients", p, b[0]);
          size_t off = 1;
          for (int i = 0; i < b[0]; i++) {
            H224ClientId id;
            size_t n = id.read(b + off, bl - off);
            if (n == 0)
              break;
            pLog->print(2, "%s: \t\t  #%i %s", p, i, id.name().c_str());
            off += n;
          }
        }
      } else if (h.cmeCode == H224_CME_EXTRA_CAPS) {
        const char *r = h.cmeResp == 0 ? "message" : h.cmeResp == 0xFF ? "command" : "unknown resp";
        pLog->print(2, "%s: \t\textra cap/%s", p, r);
        H224ClientId id;
        if (id.read(b, bl))
          pLog->print(2, "%s: \t\t  %s", p, id.name().c_str());
      } else {
        pLog->print(2, "%s: \t\tunknown msg code", p);
      }
    }
  } else {
    pLog->print(2, "%s: H224 error dumping packet", p);
    if (sending) {
      pLog->warning("%s: h224 encoding failed (len=%i)\n%s", p, int(len), hex.c_str());
      return;
    }
  }
  pLog->print(2, "%s: == H224  end  ==", p);
}

void h281_dumpMessage(H224Logger *pLog, const char *pPrefix, const uint8_t *pData, size_t len)
{
  if (!pLog->isEnabled(2))
    return;
  H281Message m;
  if (!m.read(pData, len)) {
    pLog->print(2, "%s: H281 error dumping packet", pPrefix);
    return;
  }
  static const char *const names[] = {"invalid",      "start action",   "continue action",
                                      "stop action",  "select src",     "src switch indication",
                                      "store preset", "activate preset"};
  pLog->print(2, "%s: == FECC(frame) start ==", pPrefix);
  pLog->print(2, "%s: FECC\t\t[req=%s]", pPrefix, m.request <= 7 ? names[m.request] : "invalid");
  if (m.request <= H281Message::kStop) {
    pLog->print(2, "%s:    (len=%i)\t[%s|timeout=%ims]", pPrefix, int(len), m.actionText().c_str(),
                int(m.timeoutMs));
  } else if (m.request <= H281Message::kSourceSwitched) {
    static const char *const modes[] = {"motion video", "invalid", "normal resolution",
                                        "double resolution"};
    pLog->print(2, "%s:    (len=%i)\t[vidsrc=%i|m=%s]", pPrefix, int(len), m.source,
                modes[m.mode & 3]);
  } else {
    pLog->print(2, "%s:    (len=%i)\t[vidsrc=%i]", pPrefix, int(len), m.source);
  }
  pLog->print(2, "%s: == FECC  end ==", pPrefix);
}

void h281_dumpCaps(H224Logger *pLog, const char *pPrefix, const uint8_t *pData, size_t len)
{
  if (!pLog->isEnabled(2))
    return;
  H281Caps c;
  if (!c.read(pData, len)) {
    pLog->print(2, "%s: H281Caps error dumping packet", pPrefix);
    return;
  }
  auto yn = [](bool b) { return b ? 'y' : 'n'; };
  pLog->print(2, "%s: == FECC(cap) start ==", pPrefix);
  pLog->print(2, "%s: FECC\t\t[broadcast=%c|num_presets=%i]", pPrefix, yn(c.broadcast), c.presets);
  for (const H281VideoSource &s : c.sources) {
    pLog->print(2, "%s:    (len=%i)\t[vidsrc=%i|motion=%c|norm_res=%c|doub_res=%c]", pPrefix,
                int(len), s.number, yn(s.motion), yn(s.normalRes), yn(s.doubleRes));
    pLog->print(2, "%s:\t\t\t[name=%s|pan=%c|tilt=%c|zoom=%c|focus=%c]", pPrefix,
                s.number >= 6 ? s.name.c_str() : "n/a", yn(s.pan), yn(s.tilt), yn(s.zoom),
                yn(s.focus));
  }
  pLog->print(2, "%s: == FECC  end ==", pPrefix);
}

} // namespace H224Stack
