/*
 * Turns RTP payload names and static payload types into SdpPayload records, and converts codec
 * parameters to and from fmtp text. A record is filled in order: SdpPayload_set wipes the
 * parameter union, a defaults function fills in what zero cannot express, and a parse function
 * then overwrites just the items it finds. SdpPayload_fmtpText goes the other way, choosing the
 * union member by payload name. The parsers walk counted text with a shared cursor and stop at the
 * first thing they cannot read. The only file-level data are constant tables, some tied by
 * position to the enums in the header.
 */
#include "sdppayload.h"

#include <cstdio>
#include <cstring>
#include <glib.h>
#include <strings.h>

#include "smllog.h"

namespace
{

// Indexed by SDP_PL_*, so the order must follow that enum exactly. An enum value added without a
// string here leaves a null pointer at the end, which the name lookup would hand to strlen.
const char *const kNames[SDP_PL_COUNT] = {"PCMU",
                                          "1016",
                                          "G726-32",
                                          "GSM",
                                          "G723",
                                          "DVI4",
                                          "LPC",
                                          "PCMA",
                                          "G722",
                                          "L16",
                                          "QCELP",
                                          "MPA",
                                          "G728",
                                          "G729",
                                          "GSM-HR",
                                          "GSM-EFR",
                                          "L8",
                                          "RED",
                                          "VDVI",
                                          "telephone-event",
                                          "CelB",
                                          "JPEG",
                                          "nv",
                                          "H261",
                                          "MPV",
                                          "MP2T",
                                          "H263",
                                          "BT656",
                                          "H263-1998",
                                          "MP1S",
                                          "MP2P",
                                          "BMPEG",
                                          "G7221",
                                          "H264",
                                          "MP4A-LATM",
                                          "H264-RCDO",
                                          "vnd.rux.H264s",
                                          "H224"};

// One row of the static payload type table. The name is an SDP_PL_* number and may occur in
// several rows, as DVI4 does with four different clock rates.
struct StaticType {
  int pt;
  int name;
  uint32_t clock;
  // 255 stands where no channel count applies, and is copied into the payload as it is.
  uint8_t channels;
};

// Searched by pt and not indexed by it, because the numbers have gaps: 13 and 19 to 24, for
// instance, have no row and count as not static.
const StaticType kStatic[] = {
    {0, SDP_PL_PCMU, 8000, 1},     {1, SDP_PL_1016, 8000, 1},     {2, SDP_PL_G726_32, 8000, 1},
    {3, SDP_PL_GSM, 8000, 1},      {4, SDP_PL_G723, 8000, 1},     {5, SDP_PL_DVI4, 8000, 1},
    {6, SDP_PL_DVI4, 16000, 1},    {7, SDP_PL_LPC, 8000, 1},      {8, SDP_PL_PCMA, 8000, 1},
    {9, SDP_PL_G722, 8000, 1},     {10, SDP_PL_L16, 44100, 2},    {11, SDP_PL_L16, 44100, 1},
    {12, SDP_PL_QCELP, 8000, 1},   {14, SDP_PL_MPA, 90000, 255},  {15, SDP_PL_G728, 8000, 1},
    {16, SDP_PL_DVI4, 11025, 1},   {17, SDP_PL_DVI4, 22050, 1},   {18, SDP_PL_G729, 8000, 1},
    {25, SDP_PL_CELB, 90000, 255}, {26, SDP_PL_JPEG, 90000, 255}, {28, SDP_PL_NV, 90000, 255},
    {31, SDP_PL_H261, 90000, 255}, {32, SDP_PL_MPV, 90000, 255},  {33, SDP_PL_MP2T, 90000, 255},
    {34, SDP_PL_H263, 90000, 255},
};

// H.241 level values for the level_idc values of H.264 Annex A.
const int kLevelIdc[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};

// A small cursor over counted fmtp text.
struct Cur {
  const char *p;
  int n;
  int i = 0;
  bool end() const { return i >= n; }
  // Yields NUL past the end, so callers can compare the current character without testing end()
  // first, and text without a terminator is not overrun.
  char c() const { return i < n ? p[i] : '\0'; }
};

bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}
bool isAlnum(char c)
{
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isBlank(char c)
{
  return c == ' ' || c == '\t';
}

// Digits into *pValue; false when there are none or the number passes max.
bool digits(Cur &c, uint64_t max, uint64_t *pValue)
{
  if (c.end() || !isDigit(c.c()))
    return false;
  uint64_t v = 0;
  while (!c.end() && isDigit(c.c())) {
    const uint64_t d = static_cast<uint64_t>(c.c() - '0');
    // Tests before multiplying, so v * 10 + d can neither pass max nor wrap. With max 65535 and v
    // 6553, a next digit 5 gives 65530 / 10 = 6553 and is accepted, while 6 gives 65529 / 10 =
    // 6552 and is refused. max must be at least 9, or max - d would wrap. On refusal the cursor
    // already stands inside the number and *pValue is unchanged.
    if (v > (max - d) / 10)
      return false;
    v = v * 10 + d;
    c.i++;
  }
  *pValue = v;
  return true;
}

// Measures the run of letters and digits at the cursor without moving it; the caller advances.
// Zero means that no word starts here.
int wordLen(const Cur &c)
{
  int k = c.i;
  while (k < c.n && isAlnum(c.p[k]))
    k++;
  return k - c.i;
}

// Compares without regard to case. Equal length is required first, so a prefix such as "max" does
// not match "max-br", and the counted text is not read past len.
bool nameIs(const char *p, int len, const char *name)
{
  return static_cast<int>(strlen(name)) == len && strncasecmp(p, name, len) == 0;
}

// One ';', '/' or run of blanks; false at the end or before anything else.
bool separator(Cur &c)
{
  if (c.end())
    return false;
  if (c.c() == ';' || c.c() == '/') {
    c.i++;
    return true;
  }
  if (isBlank(c.c())) {
    while (!c.end() && isBlank(c.c()))
      c.i++;
    return true;
  }
  return false;
}

// Ties a custom picture size to its bit in SdpH263Params::sizes and its slot in the mpi array; the
// two are numbered independently, so both are needed.
struct CustomSize {
  int w, h;
  uint32_t bit;
  int mpi;
};
const CustomSize kCustom[] = {
    {352, 240, SDP_H263_352x240, SDP_H263_MPI_352x240},
    {512, 288, SDP_H263_512x288, SDP_H263_MPI_512x288},
    {640, 480, SDP_H263_640x480, SDP_H263_MPI_640x480},
    {720, 480, SDP_H263_720x480, SDP_H263_MPI_720x480},
    {800, 600, SDP_H263_800x600, SDP_H263_MPI_800x600},
    {1024, 768, SDP_H263_1024x768, SDP_H263_MPI_1024x768},
    {1024, 576, SDP_H263_1024x576, SDP_H263_MPI_1024x576},
    {1280, 1024, SDP_H263_1280x1024, SDP_H263_MPI_1280x1024},
    {1280, 720, SDP_H263_1280x720, SDP_H263_MPI_1280x720},
};

// snprintf into a bounded text; false when it did not fit.
bool appendf(char *pOut, int size, int *pPos, const char *pFormat, ...) G_GNUC_PRINTF(4, 5);
bool appendf(char *pOut, int size, int *pPos, const char *pFormat, ...)
{
  // Keeps size - *pPos positive, since it is converted to size_t below and a negative value would
  // become a huge limit.
  if (*pPos >= size)
    return false;
  va_list ap;
  va_start(ap, pFormat);
  int n = vsnprintf(pOut + *pPos, static_cast<size_t>(size - *pPos), pFormat, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted to write, without the terminator, so a value equal to
  // the remaining room is already a cut text. The position then stays where it was, though the cut
  // text remains in the buffer.
  if (n < 0 || n >= size - *pPos)
    return false;
  *pPos += n;
  return true;
}

} // namespace

const char *SdpPayload_payloadString(int name)
{
  // A number outside the table gets a fixed placeholder text where the assertion lets execution go
  // on, so the result is not null.
  if (name < 0 || name >= SDP_PL_COUNT) {
    SML_ASSERT(false);
    return "unknown-SdpPayload_payloadString";
  }
  return kNames[name];
}

int SdpPayload_kind(int name)
{
  if (name < 0 || name >= SDP_PL_COUNT)
    return SDP_PLKIND_NONE;
  // Relies on the enum listing its audio names first, up to telephone-event. Audio names added
  // after that point must be named here, as G7221 and MP4A-LATM are, or they fall through to
  // video.
  if (name <= SDP_PL_TELEPHONE_EVENT || name == SDP_PL_G7221 || name == SDP_PL_MP4A_LATM)
    return SDP_PLKIND_AUDIO;
  if (name == SDP_PL_MP2T)
    return SDP_PLKIND_MP2T;
  if (name == SDP_PL_H224)
    return SDP_PLKIND_H224;
  return SDP_PLKIND_VIDEO;
}

// The table index found is itself the SDP_PL_* number. The text need not be terminated, so a name
// can be looked up in place inside a longer line.
int SdpPayload_lookupNameN(const char *pName, int len)
{
  if (!pName)
    return -1;
  for (int i = 0; i < SDP_PL_COUNT; i++)
    if (nameIs(pName, len, kNames[i]))
      return i;
  return -1;
}

int SdpPayload_lookupName(const char *pName)
{
  return pName ? SdpPayload_lookupNameN(pName, static_cast<int>(strlen(pName))) : -1;
}

// Fills the payload through SdpPayload_set, so earlier codec parameters are lost on success; on
// false the payload is untouched. Type 6, for example, becomes DVI4 at 16000 Hz with one channel.
bool SdpPayload_setStatic(SdpPayload *pPayload, int payloadType)
{
  for (const StaticType &s : kStatic) {
    if (s.pt == payloadType) {
      SdpPayload_set(pPayload, s.name, s.clock, s.channels, static_cast<uint16_t>(payloadType));
      return true;
    }
  }
  return false;
}

// Must run before codec parameters are stored, because it clears them. inUse and formatChar are
// left alone and remain the caller's business.
void SdpPayload_set(SdpPayload *pPayload, int name, uint32_t clockRate, uint8_t channels,
                    uint16_t payloadType)
{
  pPayload->name = name;
  pPayload->clockRate = clockRate;
  pPayload->channels = channels;
  pPayload->payloadType = payloadType;
  // Clears the whole union, so nothing written through one codec's member can show through
  // another's after the name changes.
  memset(&pPayload->params, 0, sizeof pPayload->params);
}

// level_idc 31 is at index 8 and gives 15 + 7 * 8 = 71. An unknown level_idc gives 10, a value
// below the whole 15 + 7 * i series, which SdpPayload_idcFromLevel maps back to level_idc 10.
uint32_t SdpPayload_levelFromIdc(int levelIdc)
{
  for (size_t i = 0; i < sizeof kLevelIdc / sizeof kLevelIdc[0]; i++)
    if (kLevelIdc[i] == levelIdc)
      return static_cast<uint32_t>(15 + 7 * i);
  return 10;
}

int SdpPayload_idcFromLevel(uint32_t level)
{
  // Index 0 can be left out because level 15 gets the same answer, 10, from the fallback below.
  // Values between two steps, such as 16, also end there.
  for (size_t i = 1; i < sizeof kLevelIdc / sizeof kLevelIdc[0]; i++)
    if (15 + 7 * i == level)
      return kLevelIdc[i];
  return 10;
}

// Adds to *pP without resetting it, so the caller has to clear it first. Each round reads a name,
// an optional "=" with numbers, and a separator. Unknown names with a numeric value are passed
// over, and a size given twice keeps its last MPI.
void SdpPayload_parseH263(SdpH263Params *pP, const char *pText, int len)
{
  Cur c{pText, len};
  while (!c.end()) {
    int nl = wordLen(c);
    if (nl == 0) {
      sip_log_printf("Missing param string (CIF, Annex or other) in fmtp\n");
      return;
    }
    const char *name = c.p + c.i;
    c.i += nl;
    // A name without "=" counts as having the value 1, so a bare "CIF" is stored with MPI 1.
    uint64_t value = 1, y = 0, mpi = 0;
    bool custom = nameIs(name, nl, "custom");
    if (c.c() == '=') {
      c.i++;
      if (!digits(c, 0xffffffffu, &value)) {
        sip_log_printf("Missing value in fmtp param (mpi, hor or other\n");
        return;
      }
      // A custom size has three numbers: "custom=352,240,2" gives value 352, y 240 and mpi 2. All
      // three must be present, or the parse ends without storing the item.
      if (custom) {
        if (c.c() != ',') {
          sip_log_printf("Missing ',' in custom format\n");
          return;
        }
        c.i++;
        if (!digits(c, 0xffffffffu, &y)) {
          sip_log_printf("Missing ymax in custom format\n");
          return;
        }
        if (c.c() != ',') {
          sip_log_printf("Missing ',' in custom format before mpi\n");
          return;
        }
        c.i++;
        if (!digits(c, 0xffffffffu, &mpi)) {
          sip_log_printf("Missing mpi in custom format\n");
          return;
        }
      }
    }
    // An MPI that does not fit its byte is ignored rather than cut.
    auto setSize = [&](uint32_t bit, int idx, uint64_t m) {
      if (m > 255) {
        sip_log_printf("H.263 fmtp: MPI %llu out of range\n", static_cast<unsigned long long>(m));
        return;
      }
      pP->sizes |= bit;
      pP->mpi[idx] = static_cast<uint8_t>(m);
    };
    if (nameIs(name, nl, "cif"))
      setSize(SDP_H263_CIF, SDP_H263_MPI_CIF, value);
    else if (nameIs(name, nl, "qcif"))
      setSize(SDP_H263_QCIF, SDP_H263_MPI_QCIF, value);
    else if (nameIs(name, nl, "sqcif"))
      setSize(SDP_H263_SQCIF, SDP_H263_MPI_SQCIF, value);
    else if (nameIs(name, nl, "4CIF") || nameIs(name, nl, "CIF4"))
      setSize(SDP_H263_4CIF, SDP_H263_MPI_4CIF, value);
    else if (custom) {
      // Sizes are matched exactly against the table, so an unlisted one is dropped without ending
      // the parse. The comparison is done in 64 bits, so large input numbers are not cut to a
      // matching size.
      for (const CustomSize &cs : kCustom)
        if (static_cast<uint64_t>(cs.w) == value && static_cast<uint64_t>(cs.h) == y)
          setSize(cs.bit, cs.mpi, mpi);
    } else if (nameIs(name, nl, "N"))
      pP->annexN = 1;
    else if (nameIs(name, nl, "W"))
      pP->annexW = 1;
    else if (nameIs(name, nl, "L"))
      pP->annexL = 1;
    else if (nameIs(name, nl, "maxbr")) {
      // The field has 16 bits; a larger value is logged and skipped, and the parse goes on with
      // the next item.
      if (value <= 0xffff)
        pP->maxBr = static_cast<uint16_t>(value);
      else
        sip_log_printf("H.263 fmtp: maxbr %llu out of range\n",
                       static_cast<unsigned long long>(value));
    }
    if (!separator(c))
      return;
  }
}

// Level 15 is the H.241 value of level_idc 10. Call this before SdpPayload_parseH264, which leaves
// fields without an item in the text as they were; neither function sets present.
void SdpPayload_defaultsH264(SdpH264Params *pP)
{
  memset(pP, 0, sizeof *pP);
  pP->profileIdc = 66;
  pP->level = 15;
  pP->packetizationMode = 0;
}

void SdpPayload_parseH264(SdpH264Params *pP, const char *pText, int len)
{
  Cur c{pText, len};
  for (;;) {
    // separator() takes a single ";" and leaves blanks behind it, so those of "a=1; b=2" are
    // skipped here. This also ends the loop cleanly on trailing blanks.
    while (!c.end() && isBlank(c.c()))
      c.i++;
    if (c.end())
      return;
    int start = c.i;
    // The name is scanned up to a delimiter and not with wordLen, because H.264 parameter names
    // contain hyphens.
    while (!c.end() && c.c() != '=' && c.c() != ';' && c.c() != '/' && !isBlank(c.c()))
      c.i++;
    // An item without "=" ends the parse; what was read stands.
    if (c.c() != '=')
      return;
    const char *name = c.p + start;
    int nl = c.i - start;
    c.i++;
    if (nameIs(name, nl, "profile-level-id")) {
      int wl = wordLen(c);
      if (wl == 0)
        return;
      const char *w = c.p + c.i;
      c.i += wl;
      // Six hex digits are three bytes: "42801f" gives profile 66, constraint 128 and level_idc
      // 31, stored as level 71. With another length or a character that is not hex, profile and
      // constraint keep their values and only the level drops to 10.
      if (wl == 6) {
        int b[3];
        bool ok = true;
        for (int k = 0; k < 3; k++) {
          int hi = g_ascii_xdigit_value(w[2 * k]), lo = g_ascii_xdigit_value(w[2 * k + 1]);
          // g_ascii_xdigit_value returns -1 for a character that is not hex; b then holds a
          // meaningless number, which is why it is used only when ok holds for all three bytes.
          ok = ok && hi >= 0 && lo >= 0;
          b[k] = hi * 16 + lo;
        }
        if (ok) {
          pP->profileIdc = static_cast<uint8_t>(b[0]);
          pP->constraint = static_cast<uint8_t>(b[1]);
          pP->level = SdpPayload_levelFromIdc(b[2]);
        } else {
          pP->level = 10;
        }
      } else {
        pP->level = 10;
      }
    } else if (nameIs(name, nl, "max-br") || nameIs(name, nl, "max-mbps") ||
               nameIs(name, nl, "max-smbps") || nameIs(name, nl, "max-fs") ||
               nameIs(name, nl, "packetization-mode")) {
      uint64_t v;
      const bool fs = nameIs(name, nl, "max-fs");
      const bool br = nameIs(name, nl, "max-br");
      // Each limit fits the field that receives the value: 16 bits for max-fs, and for max-br a
      // twelfth of the 32-bit range, so that v * 12 below cannot overflow. A larger value ends the
      // parse just as a missing one does.
      uint64_t max = fs ? 0xffff : br ? 0xffffffffu / 12 : 0xffffffffu;
      if (!digits(c, max, &v)) {
        sip_log_printf("Missing value in H.264 fmtp param\n");
        return;
      }
      if (br)
        pP->maxBrStore = static_cast<uint32_t>(v * 12);
      else if (fs)
        pP->maxFs = static_cast<uint16_t>(v);
      else if (nameIs(name, nl, "max-mbps"))
        pP->maxMbps = static_cast<uint32_t>(v);
      else if (nameIs(name, nl, "max-smbps"))
        pP->maxSmbps = static_cast<uint32_t>(v);
      else
        pP->packetizationMode = static_cast<uint32_t>(v);
    } else {
      // Any other parameter: skip its value.
      while (!c.end() && c.c() != ';' && c.c() != '/' && !isBlank(c.c()))
        c.i++;
    }
    if (!separator(c))
      return;
  }
}

// Looks at the first item only, which must be "bitrate"; text after its digits is ignored. Returns
// 0 on failure, so "bitrate=0" cannot be told from an error.
uint32_t SdpPayload_parseG7221(const char *pText, int len)
{
  Cur c{pText, len};
  int start = c.i;
  while (!c.end() && c.c() != '=')
    c.i++;
  if (c.c() != '=') {
    sip_log_printf("Error: Missing '=' in G.722.1 fmtp\n");
    return 0;
  }
  if (!nameIs(c.p + start, c.i - start, "bitrate")) {
    sip_log_printf("Error: Missing 'bitrate' in G.722.1 fmtp\n");
    return 0;
  }
  c.i++;
  uint64_t v;
  if (!digits(c, 0xffffffffu, &v)) {
    sip_log_printf("Error: Missing bitrate value in G.722.1 fmtp\n");
    return 0;
  }
  return static_cast<uint32_t>(v);
}

// Both values differ from zero, so the clearing in SdpPayload_set does not replace this call. The
// parser leaves them standing when the text does not mention them.
void SdpPayload_defaultsAac(SdpAacParams *pP)
{
  memset(pP, 0, sizeof *pP);
  pP->profileLevelId = 30;
  pP->cpresent = 1;
}

void SdpPayload_parseAac(SdpAacParams *pP, const char *pText, int len)
{
  Cur c{pText, len};
  for (;;) {
    if (c.end())
      return;
    int start = c.i;
    while (!c.end() && c.c() != '=' && c.c() != ';' && c.c() != '/')
      c.i++;
    if (c.c() != '=')
      return;
    const char *name = c.p + start;
    int nl = c.i - start;
    c.i++;
    // Unlike nameIs, this respects case: "Bitrate" is treated as an unknown parameter and its
    // value skipped.
    auto exact = [&](const char *s) {
      return static_cast<int>(strlen(s)) == nl && strncmp(name, s, nl) == 0;
    };
    uint64_t v;
    if (exact("profile-level-id") || exact("object") || exact("bitrate") || exact("cpresent")) {
      if (!digits(c, 0xffffffffu, &v)) {
        sip_log_printf("Missing value in AAC fmtp param\n");
        return;
      }
      if (exact("profile-level-id"))
        pP->profileLevelId = static_cast<uint32_t>(v);
      else if (exact("object"))
        pP->object = static_cast<uint32_t>(v);
      else if (exact("bitrate"))
        pP->bitrate = static_cast<uint32_t>(v);
      else
        pP->cpresent = v == 1;
    } else {
      while (!c.end() && c.c() != ';' && c.c() != '/' && !isBlank(c.c()))
        c.i++;
    }
    // Accepts the same delimiters as separator(): one ";" or "/", or a run of blanks. Anything
    // else directly after a value ends the parse.
    if (c.end())
      return;
    if (c.c() == ';' || c.c() == '/')
      c.i++;
    else if (isBlank(c.c()))
      while (!c.end() && isBlank(c.c()))
        c.i++;
    else
      return;
  }
}

// On false the buffer may be empty or hold a cut text, so the result must be checked before it is
// used. True does not promise text either: an H.263 payload with no sizes and no maxBr gives an
// empty string.
bool SdpPayload_fmtpText(const SdpPayload *pPl, bool bBlankSeparator, int L, uint32_t S, char *pOut,
                         int outSize)
{
  if (!pOut || outSize <= 0)
    return false;
  pOut[0] = '\0';
  int pos = 0;
  // The parsers above accept either separator, so both styles can be read back.
  const char *sep = bBlankSeparator ? " " : ";";
  const SdpCodecParams &p = pPl->params;
  switch (pPl->name) {
  case SDP_PL_G729:
    return appendf(pOut, outSize, &pos, "annexb=%s", p.g729.annexB ? "yes" : "no");
  case SDP_PL_TELEPHONE_EVENT:
    return appendf(pOut, outSize, &pos, "%d-%d", p.tel.first, p.tel.last);
  case SDP_PL_H261:
  case SDP_PL_H263:
  case SDP_PL_H263_1998: {
    // The size is written only while L does not exceed maxLevel. fmt is passed straight to appendf
    // and must take exactly one %d.
    struct Item {
      uint32_t bit;
      int mpi;
      const char *fmt;
      int maxLevel;
    };
    // Table order is output order. At L 10 the entries with limit 9 drop out, at 20 also those
    // with 19; the entries with 1000 remain up to that level.
    static const Item kItems[] = {
        {SDP_H263_1280x1024, SDP_H263_MPI_1280x1024, "custom=1280,1024,%d", 19},
        {SDP_H263_1280x720, SDP_H263_MPI_1280x720, "custom=1280,720,%d", 9},
        {SDP_H263_1024x768, SDP_H263_MPI_1024x768, "custom=1024,768,%d", 19},
        {SDP_H263_1024x576, SDP_H263_MPI_1024x576, "custom=1024,576,%d", 9},
        {SDP_H263_800x600, SDP_H263_MPI_800x600, "custom=800,600,%d", 19},
        {SDP_H263_4CIF, SDP_H263_MPI_4CIF, "cif4=%d", 1000},
        {SDP_H263_720x480, SDP_H263_MPI_720x480, "custom=720,480,%d", 9},
        {SDP_H263_640x480, SDP_H263_MPI_640x480, "custom=640,480,%d", 19},
        {SDP_H263_512x288, SDP_H263_MPI_512x288, "custom=512,288,%d", 1000},
        {SDP_H263_CIF, SDP_H263_MPI_CIF, "cif=%d", 1000},
        {SDP_H263_352x240, SDP_H263_MPI_352x240, "custom=352,240,%d", 9},
        {SDP_H263_QCIF, SDP_H263_MPI_QCIF, "qcif=%d", 1000},
        {SDP_H263_SQCIF, SDP_H263_MPI_SQCIF, "sqcif=%d", 1000},
    };
    const int room = outSize < 256 ? outSize : 256; // the text holds at most 255 characters
    bool first = true;
    for (const Item &it : kItems) {
      if (!(p.h263.sizes & it.bit) || L > it.maxLevel)
        continue;
      if (!first && !appendf(pOut, room, &pos, "%s", sep))
        return false;
      if (!appendf(pOut, room, &pos, it.fmt, p.h263.mpi[it.mpi]))
        return false;
      first = false;
    }
    if (p.h263.maxBr != 0) {
      // Both sides are in units of 100 bit/s, so S is in bit/s. With S 384000 the cap is 3840, and
      // a stored maxBr of 5000 is written as 3840.
      uint32_t br = p.h263.maxBr < S / 100 ? p.h263.maxBr : S / 100;
      if (!first && !appendf(pOut, room, &pos, "%s", sep))
        return false;
      if (!appendf(pOut, room, &pos, "maxbr=%u", br))
        return false;
    }
    return true;
  }
  case SDP_PL_G7221:
    return appendf(pOut, outSize, &pos, "bitrate=%u", p.g7221.bitrate);
  case SDP_PL_H264:
  case SDP_PL_H264_RCDO:
  case SDP_PL_VND_RUX_H264S: {
    // Always announced as baseline with constraint byte 0x80.
    unsigned plid = 0x428000u + static_cast<unsigned>(SdpPayload_idcFromLevel(p.h264.level));
    if (!appendf(pOut, outSize, &pos, "profile-level-id=%05x", plid))
      return false;
    struct Item {
      uint32_t v;
      const char *fmt;
    };
    // Zero means not set and is left out, which also omits packetization mode 0. The separator
    // needs no first-item check, since profile-level-id has already been written.
    const Item items[] = {{p.h264.maxBrStore / 12, "max-br=%u"},
                          {p.h264.maxMbps, "max-mbps=%u"},
                          {p.h264.maxFs, "max-fs=%u"},
                          {p.h264.maxSmbps, "max-smbps=%u"},
                          {p.h264.packetizationMode, "packetization-mode=%u"}};
    for (const Item &it : items) {
      if (it.v == 0)
        continue;
      if (!appendf(pOut, outSize, &pos, "%s", sep) || !appendf(pOut, outSize, &pos, it.fmt, it.v))
        return false;
    }
    return true;
  }
  case SDP_PL_MP4A_LATM:
    // Written even when it holds the default, so the optional items after it can start with a
    // separator.
    if (!appendf(pOut, outSize, &pos, "profile-level-id=%u", p.aac.profileLevelId))
      return false;
    if (p.aac.object != 0 && (!appendf(pOut, outSize, &pos, "%s", sep) ||
                              !appendf(pOut, outSize, &pos, "object=%u", p.aac.object)))
      return false;
    if (p.aac.bitrate != 0 && (!appendf(pOut, outSize, &pos, "%s", sep) ||
                               !appendf(pOut, outSize, &pos, "bitrate=%u", p.aac.bitrate)))
      return false;
    return true;
  // Names without a case above have no fmtp text; pOut was emptied at the top, so the caller finds
  // an empty string.
  default:
    return false;
  }
}
