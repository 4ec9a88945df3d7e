/* The AAC-LD encoder behind its codec interface: one magic-checked heap record created,
 * configured, run and destroyed through the operations below. Each encode call turns 480
 * float samples per channel (-1.0 .. 1.0) into one ER AAC LD frame: an error-resilient raw
 * block (transport 0), a LATM AudioMuxElement (1) or 10 ms frames of the LATM pointer
 * stream (2). */
#pragma once

#include "aacld_bitreservoir.h"
#include "aacld_bitwriter.h"
#include "aacld_filterbank.h"
#include "aacld_huffenc.h"
#include "aacld_latm.h"
#include "aacld_psy.h"
#include "aacld_tables.h"

#include <stddef.h>
#include <stdint.h>

namespace aacld
{

constexpr uint32_t kAacldEncMagic = 0x6DA6D327;
constexpr uint32_t kAacldEncClass = 0x6DA6;
constexpr int kAacldEncFrame = 480;
constexpr int kAacldMuxBufBytes = 3072;
constexpr int kAacldMaxPayloadBytes = 512;
constexpr int kAacldStoredBytes = 960;

struct AacldEncConfig {
  uint32_t magic = 0;
  int32_t bitrate = 64000;
  int32_t buflen = 0; // ms of input per call; half of targetLength splits each element in two
  int32_t buflenIn = 0;
  int32_t buflenOut = 0;    // bytes of the last output
  int32_t targetLength = 0; // ms of input per element; 0 when every call is a whole element
  int32_t samplerate = 48000;
  int32_t channels = 1;
  int32_t frameDuration = 0;
  int32_t numSubFrames = 0; // subframes per call minus 1
  int32_t pns = 0;
  int32_t transport = 1;
  int32_t objectType = 0; // 0 ER AAC LD
  uint16_t spectralResilience = 0;
  uint16_t sectionResilience = 0;
  uint16_t scalefactorResilience = 0;
  int32_t reservoirExtra = 0;
};

/* The writer's side of the pointer stream: the last two AudioMuxElements and the bits of them
 * still to send. */
struct AacldPointerStreamWriter {
  uint16_t payloadBits = 0;
  uint16_t pointerMask = 0;
  uint16_t pointerBits = 0;
  uint32_t writeBufIdx = 0;
  uint32_t outBitIdx = 0;
  uint32_t outBufIdx = 0;
  alignas(16) uint8_t muxBuf[2][kAacldMuxBufBytes] = {};
  uint16_t muxBufLen[2] = {};
};

struct alignas(64) AacldEncoder {
  uint32_t magic = 0;
  AacldEncConfig cfg;
  StreamMuxConfig smc;
  int smcStartup = 0;
  int smcUntilNext = 0;
  BitReservoir bitreservoir;
  AacldPointerStreamWriter ps;
  PsyModelState psy;
  int codedBands = 0;
  AacldAnalysisChannel analysis[2];
  FilterbankMemo filterbank;
  float prevInput[2][kAacldEncFrame] = {};
  float nmrLimit[2] = {1.0f, 1.0f};
  AacldBandCache bands;
  /* Split input (buflen half the target length): the first half's element start, held back in
   * native word order with the writer's state until the second half completes it. */
  uint32_t stored[kAacldStoredBytes / 4] = {};
  uint32_t storedWords = 0;
  uint32_t storedCache = 0;
  uint32_t storedFree = 32;
  int32_t storedInput = 0; // ms
};

AacldEncoder *encAacldCreate();
int encAacldReset(AacldEncoder *enc);
int encAacldInvalidate(AacldEncoder *enc);
/* 1 when applied; 0 with a logged reason for what this encoder cannot run. */
int encAacldConfigure(AacldEncoder *enc, const AacldEncConfig *cfg);
int encAacldInfo(AacldEncoder *enc, AacldEncConfig *out);
/* Encodes (numSubFrames + 1) x 480 samples per channel, planar, from @in (which it
 * overwrites) into @out of @outCap bytes; with split input (buflen half of targetLength) each
 * call takes 480 samples per channel, the first of a pair holding its bytes back (*outLen 0)
 * and the second giving the whole element. 1 done (*outLen bytes), 0 refused or the frame
 * dropped (*outLen 0, nothing committed). */
int encAacldEncode(AacldEncoder *enc, float *in, uint8_t *out, size_t outCap, int *outLen);
int encAacldDestroy(AacldEncoder **slot);
int encAacldTrace(AacldEncoder *enc);

/* The search's per-band candidates: nine references finest last, each band's noise-to-mask
 * ratio and estimated bits. */
struct AacldCandidates {
  float nmr[9][kMaxBands] = {};
  int bits[9][kMaxBands] = {};
  float maxNmr = 0;
  int minRef = -10000, maxRef = 16155;
};
/* The cheapest admissible candidate per band for the limit @lambda, scale factor codes
 * included: @sf holds the candidate-0 scale factors on entry and the chosen ones on return;
 * returns the estimated bits and the bands kept in *count. */
int quantizer_chooseCandidates(const AacldCandidates &k, int16_t *sf, float lambda, int n,
                               int *count);

/* Each channel's bands of spectral books below its own band count in @counts take the smallest
 * book that holds them (noise bands keep theirs); under a common window a channel pair then
 * codes the larger count in both channels, the bands a channel gains in book 0. */
void quantizer_setPairCodebooks(AacldSectionPlan *const *plans, const int16_t *const *q,
                                const uint16_t *off, int *counts, int channels, int commonWindow);

/* Fixed parts of the writer, for tests. */
void outBitStream_wAudioSpecificConfig(AacldBitWriter &w, const AudioSpecificConfig &asc,
                                       int extensionFlag);
void outBitStream_wStreamMuxConfig(AacldBitWriter &w, const StreamMuxConfig &smc);
/* useSameStreamMux, and the StreamMuxConfig when it is 0. */
void outBitStream_wMuxConfig(AacldBitWriter &w, int useSameStreamMux, const StreamMuxConfig &smc);
int outBitStream_countMuxConfigBits(int useSameStreamMux, const StreamMuxConfig &smc);
void pointerStream_init(AacldPointerStreamWriter &ps, int bitrate);
/* The mux buffer to write next (the other one becomes next), and the one written last. */
uint32_t pointerStream_nextWriteBuffer(AacldPointerStreamWriter &ps);
uint32_t pointerStream_lastWrittenBuffer(const AacldPointerStreamWriter &ps);
/* One AudioPointerStreamFrame of pointerBits + payloadBits bits at @out. */
void outBitStream_wPointerStreamFrame(AacldPointerStreamWriter &ps, uint8_t *out);

} // namespace aacld
