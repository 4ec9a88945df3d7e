// Payloads of an m line: a format number resolved to a codec name, clock rate, channels and
// the codec parameters read from (and written back as) "fmtp" text.
#ifndef SIPMEDIALIB_SDPPAYLOAD_H
#define SIPMEDIALIB_SDPPAYLOAD_H

#include <cstdint>

#include "stream.h"

// Payload name numbers: index in the payload name table.
enum {
  SDP_PL_PCMU = 0,
  SDP_PL_1016,
  SDP_PL_G726_32,
  SDP_PL_GSM,
  SDP_PL_G723,
  SDP_PL_DVI4,
  SDP_PL_LPC,
  SDP_PL_PCMA,
  SDP_PL_G722,
  SDP_PL_L16,
  SDP_PL_QCELP,
  SDP_PL_MPA,
  SDP_PL_G728,
  SDP_PL_G729,
  SDP_PL_GSM_HR,
  SDP_PL_GSM_EFR,
  SDP_PL_L8,
  SDP_PL_RED,
  SDP_PL_VDVI,
  SDP_PL_TELEPHONE_EVENT,
  SDP_PL_CELB,
  SDP_PL_JPEG,
  SDP_PL_NV,
  SDP_PL_H261,
  SDP_PL_MPV,
  SDP_PL_MP2T,
  SDP_PL_H263,
  SDP_PL_BT656,
  SDP_PL_H263_1998,
  SDP_PL_MP1S,
  SDP_PL_MP2P,
  SDP_PL_BMPEG,
  SDP_PL_G7221,
  SDP_PL_H264,
  SDP_PL_MP4A_LATM,
  SDP_PL_H264_RCDO,
  SDP_PL_VND_RUX_H264S,
  SDP_PL_H224,
  SDP_PL_COUNT
};

// Payload kinds.
#define SDP_PLKIND_AUDIO 0
#define SDP_PLKIND_VIDEO 1
#define SDP_PLKIND_MP2T 2
#define SDP_PLKIND_H224 3
#define SDP_PLKIND_NONE (-2)

// H.263 size bits.
#define SDP_H263_SQCIF 0x1u
#define SDP_H263_QCIF 0x2u
#define SDP_H263_CIF 0x4u
#define SDP_H263_4CIF 0x8u
#define SDP_H263_512x288 0x10u
#define SDP_H263_1024x576 0x40u
#define SDP_H263_352x240 0x80u
#define SDP_H263_1280x720 0x100u
#define SDP_H263_720x480 0x400u
#define SDP_H263_640x480 0x1000u
#define SDP_H263_800x600 0x2000u
#define SDP_H263_1024x768 0x4000u
#define SDP_H263_1280x1024 0x8000u

// Index of each size's MPI in SdpH263Params::mpi.
enum {
  SDP_H263_MPI_SQCIF = 0,
  SDP_H263_MPI_QCIF,
  SDP_H263_MPI_CIF,
  SDP_H263_MPI_4CIF,
  SDP_H263_MPI_352x240,
  SDP_H263_MPI_720x480,
  SDP_H263_MPI_640x480,
  SDP_H263_MPI_800x600,
  SDP_H263_MPI_1024x768,
  SDP_H263_MPI_1280x1024,
  SDP_H263_MPI_512x288,
  SDP_H263_MPI_1024x576,
  SDP_H263_MPI_1280x720,
  SDP_H263_MPI_COUNT
};

typedef struct SdpG729Params {
  uint8_t annexB;
} SdpG729Params;

typedef struct SdpTelEventParams {
  int32_t first;
  int32_t last;
} SdpTelEventParams;

typedef struct SdpH263Params {
  uint32_t sizes; // SDP_H263_* bits
  uint16_t maxBr; // "maxbr", units of 100 bit/s
  uint8_t mpi[SDP_H263_MPI_COUNT];
  uint8_t annexN;
  uint8_t annexW;
  uint8_t annexL;
} SdpH263Params;

typedef struct SdpG7221Params {
  uint32_t bitrate;
} SdpG7221Params;

typedef struct SdpH264Params {
  uint32_t present; // 1 when the endpoint (or an fmtp line) set the parameters
  uint8_t profileIdc;
  uint8_t constraint;
  uint32_t level; // H.241 value
  uint32_t packetizationMode;
  uint32_t maxBrStore; // max-br x 12
  uint32_t maxMbps;
  uint16_t maxFs;
  uint32_t maxSmbps;
} SdpH264Params;

typedef struct SdpAacParams {
  uint32_t profileLevelId;
  uint32_t bitrate;
  uint32_t object;
  uint8_t cpresent;
} SdpAacParams;

typedef union SdpCodecParams {
  uint8_t raw[64];
  SdpG729Params g729;
  SdpTelEventParams tel;
  SdpH263Params h263;
  SdpG7221Params g7221;
  SdpH264Params h264;
  SdpAacParams aac;
} SdpCodecParams;

typedef struct SdpPayload {
  uint8_t inUse;
  int32_t name; // SDP_PL_*
  uint32_t clockRate;
  uint8_t channels; // 255 for static video types and bad audio counts
  uint16_t payloadType;
  uint8_t formatChar; // BFCP and MSRP lines only
  SdpCodecParams params;
} SdpPayload;

const char *SdpPayload_payloadString(int name);
int SdpPayload_kind(int name);
// Name text to number, without regard to case; -1 when unknown.
int SdpPayload_lookupName(const char *pName);
int SdpPayload_lookupNameN(const char *pName, int len);
// Name, clock rate and channels of a static RTP payload type; false when it has none.
bool SdpPayload_setStatic(SdpPayload *pPayload, int payloadType);
void SdpPayload_set(SdpPayload *pPayload, int name, uint32_t clockRate, uint8_t channels,
                    uint16_t payloadType);

// Codec parameters from fmtp text (not NUL-terminated). A parse error ends the parse and
// keeps what was read before it.
void SdpPayload_parseH263(SdpH263Params *pParams, const char *pText, int len);
void SdpPayload_parseH264(SdpH264Params *pParams, const char *pText, int len);
uint32_t SdpPayload_parseG7221(const char *pText, int len);
void SdpPayload_parseAac(SdpAacParams *pParams, const char *pText, int len);
void SdpPayload_defaultsH264(SdpH264Params *pParams);
void SdpPayload_defaultsAac(SdpAacParams *pParams);

// fmtp text of a payload (without "a=fmtp:" and payload type) into pOut; false when the
// payload has no fmtp text or it does not fit.
bool SdpPayload_fmtpText(const SdpPayload *pPayload, bool bBlankSeparator, int restrictionLevel,
                         uint32_t sessionBandwidth, char *pOut, int outSize);

// H.241 level value from level_idc and back.
uint32_t SdpPayload_levelFromIdc(int levelIdc);
int SdpPayload_idcFromLevel(uint32_t level);

#endif
