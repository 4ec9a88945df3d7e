// H.224 frames as RTP carries them (octet-aligned: no flags, no bit stuffing, no FCS): the
// Q.922 address and control, the H.224 header with its client-management (CME) messages,
// H.281 camera-control requests and extra capabilities, and their text dumps. Every reader
// checks lengths before it reads.
#ifndef H224_H224FRAMES_H
#define H224_H224FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "h224logger.h"

namespace H224Stack
{

#define H224_CLIENT_ID_SIZE 6
#define H224_MAX_CLIENT_DATA 260
#define H224_CLIENT_CME 0
#define H224_CLIENT_FECC 1
#define H224_CLIENT_TEXTCHAT 2
#define H224_CLIENT_EXTENDED 0x7E
#define H224_CLIENT_NONSTANDARD 0x7F
#define H224_CME_CLIENT_LIST 1
#define H224_CME_EXTRA_CAPS 2
#define H224_CME_MESSAGE 0x00
#define H224_CME_COMMAND 0xFF

// A client id: the first octet (bit 7 = extra capabilities in client lists) and up to five
// more; unused octets are 0.
struct H224ClientId {
  uint8_t octets[H224_CLIENT_ID_SIZE] = {0, 0, 0, 0, 0, 0};
  // Octets an id starting with this first octet takes: 1, 2 or 6.
  static size_t lengthOf(uint8_t first);
  // Reads an entry; 0 when fewer octets remain than its kind needs.
  size_t read(const uint8_t *pData, size_t len);
  size_t write(uint8_t *pOut) const;
  size_t length() const { return lengthOf(octets[0]); }
  bool hasExtraCaps() const { return (octets[0] & 0x80) != 0; }
  // Equal when the first octets agree in their low seven bits and the other five agree.
  bool sameClient(const H224ClientId &o) const;
  std::string name() const;
};

class Q922Header
{
public:
  static constexpr size_t kLength = 3;
  uint8_t upperDlci = 0, cr = 0, ea1 = 0, lowerDlci = 7, fecn = 0, becn = 0, de = 0, ea2 = 1;
  uint8_t control = 3;
  size_t write(uint8_t *pOut) const;
  bool read(const uint8_t *pData, size_t len);
};

class H224Header
{
public:
  uint16_t dst = 0, src = 0;
  H224ClientId client;
  bool es = true, bs = true, c1 = false, c0 = false;
  uint8_t segment = 0;
  uint8_t cmeCode = 0, cmeResp = 0; // client 0 only
  // Octets from the destination to the segment octet, plus the two CME octets for client 0.
  size_t headerLength() const;
  size_t write(uint8_t *pOut) const;
  // Over the bytes after the Q.922 part; the client data follows the segment octet.
  bool read(const uint8_t *pData, size_t len);
  const uint8_t *data() const { return pData_; }
  size_t dataLength() const { return dataLen_; }
  // CME body: the octets after the two CME octets.
  const uint8_t *cmeBody() const { return pData_ + 2; }
  size_t cmeBodyLength() const { return dataLen_ >= 2 ? dataLen_ - 2 : 0; }

private:
  const uint8_t *pData_ = nullptr;
  size_t dataLen_ = 0;
};

class H281Message
{
public:
  enum Request : uint8_t {
    kStart = 1,
    kContinue = 2,
    kStop = 3,
    kSelectSource = 4,
    kSourceSwitched = 5,
    kStorePreset = 6,
    kActivatePreset = 7
  };
  uint8_t request = 0;
  bool pan = false, right = false, tilt = false, up = false, zoom = false, in = false;
  bool focus = false, focusIn = false;
  uint32_t timeoutMs = 800;
  uint8_t source = 0; // video source or preset number
  uint8_t mode = 0;
  static size_t lengthOf(uint8_t request);
  bool read(const uint8_t *pData, size_t len);
  size_t write(uint8_t *pOut) const;
  std::string actionText() const;
};

struct H281VideoSource {
  uint8_t number = 0;
  bool motion = false, normalRes = false, doubleRes = false;
  std::string name; // sources 6 and above
  bool pan = false, tilt = false, zoom = false, focus = false;
};

class H281Caps
{
public:
  static constexpr size_t kMaxName = 16;
  bool broadcast = false;
  uint8_t presets = 0;
  std::vector<H281VideoSource> sources;
  bool read(const uint8_t *pData, size_t len);
  size_t write(uint8_t *pOut, size_t size) const;
};

// Dumps. prefix is e.g. "dump(s=-1,d=>)"; errorDump prints the first two lines at warning
// level (a dump written after a drop).
void h224_dumpFrame(H224Logger *pLog, const char *pPrefix, const uint8_t *pData, size_t len,
                    bool sending, bool errorDump);
void h281_dumpMessage(H224Logger *pLog, const char *pPrefix, const uint8_t *pData, size_t len);
void h281_dumpCaps(H224Logger *pLog, const char *pPrefix, const uint8_t *pData, size_t len);
std::string h224_hexText(const uint8_t *pData, size_t len);

} // namespace H224Stack

#endif
