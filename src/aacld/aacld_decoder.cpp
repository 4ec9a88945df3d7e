#include "aacld_decoder.h"

#include "aacld_codebooks.h"
#include "aacld_hcr.h"
#include "aacld_math.h"
#include "aacld_rawblock.h"
#include "aacld_trace.h"
#include "yvreport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

namespace aacld
{

namespace
{

/* The per-call work area: one raw data block's syntax and its quantised values. */
struct AacldDecWork {
  AacldFrameSyntax fs;
  int16_t sf[2 * 120] = {};
  int16_t quant[2 * kMaxFrameLength] = {};
};

void init_shared_tables()
{
  static std::once_flag once;
  std::call_once(once, [] {
    aacld_init_power_tables();
    huff_initDecoderTablesOnce();
    filterbank_initTables();
    fft_initTables();
    aacld_init_tool_tables();
    hcr_initBitReverseTable();
  });
}

bool object_ok(const AacldDecoder *dec)
{
  const uint32_t cls = dec ? dec->magic >> 16 : 0;
  if (cls == kAacldDecClass)
    return true;
  yv_error(__FILE__, __LINE__, "invalid addr=%x, magic=%x", (unsigned)(uintptr_t)dec, cls);
  return false;
}

bool config_ok(const AacldDecoder *dec)
{
  const uint32_t cls = dec->cfg.magic >> 16;
  if (cls == kAacldDecClass)
    return true;
  yv_error(__FILE__, __LINE__, "invalid cfg addr=%x, magic=%x", (unsigned)(uintptr_t)dec, cls);
  return false;
}

int channel_count(const AacldDecoder *dec)
{
  return dec->mux.smc.config.channelConfiguration == 2 ? 2 : 1;
}

/* A damaged frame: an empty spectrum through each channel's filterbank, so the last good
 * frame's tail fades out and the history stays consistent for the next good frame. */
void conceal_frame(AacldDecoder *dec, float *const *out, int offset)
{
  const AudioSpecificConfig &asc = dec->mux.smc.config;
  AacldDecWork w;
  const int channels = channel_count(dec);
  dec->damaged = 1;
  if (channels == 2 && !out[1])
    return;
  AacldIcsInfo ics;
  ics.window_sequence = ONLY_LONG_SEQUENCE;
  ics.window_shape = dec->frame.ch[0].fb.prevShape;
  if (channels == 1) {
    w.fs.element = ID_SCE;
    w.fs.sce.ics = ics;
  } else {
    w.fs.element = ID_CPE;
    w.fs.cpe.ch[0].ics = ics;
    w.fs.cpe.ch[1].ics = ics;
    w.fs.cpe.ch[1].ics.window_shape = dec->frame.ch[1].fb.prevShape;
  }
  float *dst[2] = {out[0] + offset, channels == 2 ? out[1] + offset : nullptr};
  if (decAacldDecodeFrame(dec->frame, asc, w.fs, {w.sf, w.quant}, dst, dec->mux.frameLength) !=
      channels) {
    for (int c = 0; c < channels; ++c)
      memset(dst[c], 0, sizeof(float) * (size_t)dec->mux.frameLength);
  }
}

/* Reads and decodes one subframe's payload; conceals it when it is damaged. 0 decoded, else
 * the reader's status. */
int decode_payload(AacldDecoder *dec, const LatmPayload &payload, float *const *out, int offset)
{
  AacldDecWork w;
  const AudioSpecificConfig &asc = dec->mux.smc.config;
  int status = read_payload(asc, payload, w.fs, {w.sf, w.quant}, dec->mux.frameLength,
                            dec->cfg.traceLevel, aacld_decoderBooks());
  if (status == 0 && channel_count(dec) == 2 && !out[1]) {
    printf("MPEG-4 AAC LD decode error : a stereo frame for a mono output\n");
    status = 1;
  }
  if (status == 0) {
    float *dst[2] = {out[0] + offset, channel_count(dec) == 2 ? out[1] + offset : nullptr};
    if (decAacldDecodeFrame(dec->frame, asc, w.fs, {w.sf, w.quant}, dst, dec->mux.frameLength) ==
        channel_count(dec))
      return 0;
    status = 2; // the block held no element for the stream's channels
  }
  conceal_frame(dec, out, offset);
  return status;
}

void mux_from_asc(LatmMuxState &mux, const AudioSpecificConfig &asc)
{
  mux.smc = StreamMuxConfig();
  mux.smc.config = asc;
  mux.configPresent = true;
  mux.frameLength =
      aacld_windowLength(ONLY_LONG_SEQUENCE, asc.frameLengthFlag, asc.audioObjectType) / 2;
}

/* Transport 0: the whole input is one raw access unit. */
int mp4_read_bitstream(AacldDecoder *dec, const uint8_t *in, size_t inLen, float *const *out,
                       int *count)
{
  if (!dec->mux.configPresent)
    return 1;
  *count = dec->mux.frameLength;
  if (inLen > kMaxPayloadBytes || !in) {
    printf("MPEG-4 AAC LD decode error : access unit of %zu bytes refused\n", inLen);
    conceal_frame(dec, out, 0);
    return 2;
  }
  LatmPayload p;
  p.start = in;
  p.bytes = (int)inLen;
  p.bits = (int)inLen * 8;
  return decode_payload(dec, p, out, 0);
}

/* Transport 1: one subframe of an AudioMuxElement per call. 0 done, 3 another subframe waits,
 * else damaged. */
int decode_element(AacldDecoder *dec, const uint8_t *in, size_t inLen, float *const *out,
                   int *count)
{
  LatmReader r;
  if (dec->subframe == 0) {
    if (!in || inLen > kAacldElementCopyBytes) {
      printf("MPEG-4 AAC LD decode error : AudioMuxElement of %zu bytes refused\n", inLen);
      if (dec->mux.configPresent) {
        conceal_frame(dec, out, 0);
        *count = dec->mux.frameLength;
      }
      return 2;
    }
    /* Our own copy: a second subframe is read in the next call, after the caller may have
     * reused its buffer. */
    memcpy(dec->element, in, inLen);
    r = LatmReader(dec->element, inLen);
  } else if (dec->subframe >= 2) {
    printf("MPEG-4 Decode error, only %d subframes allowed\n", 2);
    return 1;
  } else {
    r = dec->saved;
  }
  LatmPayload payload;
  const int status = read_AudioMuxElement(r, dec->mux, dec->subframe, dec->cfg.traceLevel, payload);
  if (status) {
    dec->subframe = 0;
    dec->saved = LatmReader();
    if (dec->mux.configPresent) {
      conceal_frame(dec, out, 0);
      *count = dec->mux.frameLength;
    }
    return status;
  }
  const int s = decode_payload(dec, payload, out, 0);
  *count = dec->mux.frameLength;
  const bool last = dec->subframe + 1 >= dec->mux.smc.numSubFrames + 1;
  if (s && !last) {
    /* The rest of a damaged element is given up, its frames concealed in this call's output
     * (which holds one frame per subframe), so that the next call starts a new element. */
    for (int j = dec->subframe + 1; j <= dec->mux.smc.numSubFrames; ++j) {
      conceal_frame(dec, out, *count);
      *count += dec->mux.frameLength;
    }
  }
  if (last || s) {
    dec->subframe = 0;
    dec->saved = LatmReader();
    return s;
  }
  ++dec->subframe;
  dec->saved = r;
  return 3;
}

/* Transport 2: the configured number of pointer-stream frames; every element the pacing
 * releases is decoded (or concealed) behind the previous one. */
int decode_pointer_stream(AacldDecoder *dec, const uint8_t *in, size_t inLen, float *const *out,
                          int *count)
{
  const AacldDecConfig &cfg = dec->cfg;
  if (cfg.psFrameCount < 0)
    return 0;
  const size_t frameBytes = (size_t)(cfg.syncFrameLength > 0 ? cfg.syncFrameLength / 8 : 0);
  if (frameBytes == 0 || !in || inLen < frameBytes * (size_t)(cfg.psFrameCount + 1)) {
    printf("MPEG-4 AAC LD decode error : %zu bytes hold fewer than %d pointer-stream frames\n",
           inLen, cfg.psFrameCount + 1);
    return 1;
  }
  const int capacity = kAacldPointerStreamSamples * (cfg.psFrameCount + 1);
  int S = 0;
  for (int i = 0; i <= cfg.psFrameCount; ++i) {
    S |= buffer_AudioPointerStreamFrame(dec->ps, dec->mux, cfg.bitrate / 1000, in + i * frameBytes,
                                        cfg.syncFrameLength, cfg.traceLevel);
    while (dec->ps.decodeMs > 0.0f && dec->ps.synchronised) {
      LatmReader r = dec->ps.reader();
      int e = 0;
      int32_t consumed = 0;
      for (int j = 0; j <= dec->mux.smc.numSubFrames && e == 0; ++j) {
        if (j >= 2) {
          printf("MPEG-4 Decode error, only %d subframes allowed\n", 2);
          e = 1;
          break;
        }
        LatmPayload payload;
        e = read_AudioMuxElement(r, dec->mux, j, cfg.traceLevel, payload);
        consumed += r.bits;
        if (e)
          break;
        if (*count + dec->mux.frameLength > capacity) {
          printf("MPEG-4 AAC LD decode error : more elements than one call can deliver\n");
          e = 2;
          break;
        }
        e = decode_payload(dec, payload, out, *count);
        *count += dec->mux.frameLength;
      }
      S |= e;
      latm_alignConsumedBits(consumed);
      latm_updateStatus(dec->ps, e, consumed, cfg.traceLevel);
    }
  }
  return S;
}

/* The call's input in the configured transport form; the status of the transport's reader. */
int decAacldDecodeLatm(AacldDecoder *dec, const uint8_t *in, size_t inLen, float *const *out,
                       int *count)
{
  switch (dec->cfg.transport) {
  case 0:
    return mp4_read_bitstream(dec, in, inLen, out, count);
  case 1:
    return decode_element(dec, in, inLen, out, count);
  case 2:
    return decode_pointer_stream(dec, in, inLen, out, count);
  default:
    return 0;
  }
}

int decode_flush(AacldDecoder *dec, float *const *out, int *count)
{
  if (!dec->mux.configPresent) {
    dec->cfg.channels = 1;
    return 0;
  }
  const int channels = channel_count(dec);
  if (channels == 2 && !out[1]) {
    printf("MPEG-4 AAC LD decode error : a stereo flush for a mono output\n");
    return 0;
  }
  const int longIndex = aacld_windowLengthIndex(
      ONLY_LONG_SEQUENCE, dec->mux.smc.config.frameLengthFlag, dec->mux.smc.config.audioObjectType);
  const int N = dec->mux.frameLength;
  for (int s = 0; s <= dec->mux.smc.numSubFrames; ++s)
    for (int c = 0; c < channels; ++c) {
      /* Each channel has its own array, so every subframe moves on by one frame. */
      float *dst = out[c] + s * N;
      filterbank_flush(dec->frame.ch[c].fb, dst, longIndex);
      for (int n = 0; n < N; ++n)
        dst[n] *= 1.0f / 32768.0f;
    }
  dec->cfg.channels = channels;
  *count = N * (dec->mux.smc.numSubFrames + 1);
  return 1;
}

void sync_config(AacldDecoder *dec)
{
  dec->cfg.smc = dec->mux.smc;
  dec->cfg.configPresent = dec->mux.configPresent ? 1 : 0;
  dec->cfg.frameLength = dec->mux.frameLength;
}

} // namespace

bool decMPEG4_LDCheckMagic(const AacldDecoder *dec)
{
  return dec && dec->selfCheck == kAacldDecSelfCheck;
}

AacldDecoder *decAacldCreate()
{
  void *mem = mathfun_memalign_zero(sizeof(AacldDecoder), 64);
  if (!mem) {
    yv_error(__FILE__, __LINE__, "yv_memalign of %d bytes failed", (int)sizeof(AacldDecoder));
    return nullptr;
  }
  AacldDecoder *dec = new (mem) AacldDecoder();
  dec->ops = {decAacldReset,     decAacldDestroy, decAacldTrace,       decAacldInfo,
              decAacldConfigure, decAacldDecode,  decAacldBufferSizes, decAacldVersion};
  dec->cfg.bitrate = dec->cfg.buflen = dec->cfg.buflenIn = dec->cfg.buflenOut = -1;
  dec->cfg.samplerate = dec->cfg.channels = -1;
  dec->magic = kAacldDecMagic;
  dec->selfCheck = kAacldDecSelfCheck;
  init_shared_tables();
  filterbank_initCache(dec->frame.filterbank);
  decAacldReset(dec);
  return dec;
}

int decAacldReset(AacldDecoder *dec)
{
  if (!object_ok(dec))
    return 0;
  for (AacldDecoderChannel &ch : dec->frame.ch) {
    filterbank_resetChannel(ch.fb);
    ch.ltpFb = AacldAnalysisChannel();
    ltp_resetHistory(ch.history);
    ch.prevLag = 0;
  }
  dec->ps.synchronised = 0;
  dec->ps.tolerance = 0;
  dec->ps.bufferedMs = dec->ps.decodeMs = 0.0f;
  dec->subframe = 0;
  dec->saved = LatmReader();
  dec->frame.pnsSeed = 0;
  dec->frame.bands.invalidate();
  dec->damaged = 0;
  return 1;
}

int decAacldConfigure(AacldDecoder *dec, const AacldDecConfig *cfg)
{
  if (!object_ok(dec))
    return 0;
  if (!cfg) {
    yv_error(__FILE__, __LINE__, "null ptr input");
    return 0;
  }
  AudioSpecificConfig asc;
  if (cfg->transport == 0) {
    LatmReader r(cfg->asc, sizeof(cfg->asc));
    if (read_AudioSpecificConfig(r, asc) || r.overrun || !aacld_checkAudioSpecificConfig(asc))
      return 0;
  } else if (cfg->transport != 1 && cfg->transport != 2) {
    yv_error(__FILE__, __LINE__, "Unsupported transport %d", cfg->transport);
    return 0;
  }
  const uint32_t keep = dec->cfg.magic;
  dec->cfg = *cfg;
  dec->cfg.magic = keep;
  dec->mux = LatmMuxState();
  if (cfg->transport == 0) {
    mux_from_asc(dec->mux, asc);
  } else {
    aacld_defaultAudioSpecificConfig(dec->mux.smc.config);
    dec->cfg.startPointerWidth = aacld_startPointerWidth(cfg->syncFrameLength);
    dec->ps.elementMs = cfg->elementMs;
  }
  dec->subframe = 0;
  dec->saved = LatmReader();
  sync_config(dec);
  dec->cfg.magic = kAacldDecMagic;
  return 1;
}

int decAacldInfo(AacldDecoder *dec, AacldDecConfig *out)
{
  if (!object_ok(dec) || !out)
    return 0;
  sync_config(dec);
  *out = dec->cfg;
  if (dec->mux.configPresent) {
    out->samplerate = aacld_sampleRateOfIndex(dec->mux.smc.config.samplingFrequencyIndex);
    out->channels = dec->mux.smc.config.channelConfiguration;
    out->frameDuration =
        dec->cfg.transport == 2 && out->samplerate > 0 ? 480000 / out->samplerate : 0;
  } else {
    out->samplerate = 48000;
    out->channels = 1;
    out->frameDuration = dec->cfg.transport == 2 ? 10 : 0;
  }
  return 1;
}

int decAacldDecode(AacldDecoder *dec, const uint8_t *in, size_t inLen, float *const *out,
                   int *count, int flush)
{
  if (count)
    *count = 0;
  if (!object_ok(dec) || !config_ok(dec))
    return 0;
  if (!out || !out[0] || !count) {
    yv_error(__FILE__, __LINE__, "null ptr input");
    return 0;
  }
  if (!decMPEG4_LDCheckMagic(dec))
    yv_fatal(__FILE__, __LINE__, "decMPEG4_LDCheckMagic(pDec)");
  if (flush)
    return decode_flush(dec, out, count);
  dec->damaged = 0;
  const int status = decAacldDecodeLatm(dec, in, inLen, out, count);
  dec->frame.bands.invalidate();
  sync_config(dec);
  dec->cfg.channels = dec->mux.smc.config.channelConfiguration;
  if (status == 3)
    return 2;
  return status == 0 && !dec->damaged ? 1 : 0;
}

int decAacldDestroy(AacldDecoder **slot)
{
  if (!slot) {
    yv_error(__FILE__, __LINE__, "null ptr input");
    return 0;
  }
  AacldDecoder *dec = *slot;
  if (!dec || (dec->magic & 0xffff0000u) != (kAacldDecClass << 16)) {
    yv_error(__FILE__, __LINE__, "invalid addr=%x, magic=%x", (unsigned)(uintptr_t)dec,
             dec ? dec->magic >> 16 : 0);
    return 0;
  }
  dec->magic = 0;
  dec->~AacldDecoder();
  free(dec);
  *slot = nullptr;
  return 1;
}

int decAacldTrace(AacldDecoder *dec)
{
  if (!object_ok(dec))
    return 0;
  aacld_printConfig(dec, "**TRACE AAC LD Decoder**", 0, kAacldDecClass, "bytes", "samples");
  return 1;
}

int decAacldBufferSizes(AacldDecoder *dec, AacldDecConfig *out, int value)
{
  if (!object_ok(dec) || !out)
    return 0;
  out->magic = kAacldDecMagic;
  out->buflen = 900 * (dec->mux.smc.numSubFrames + 1);
  out->frameDuration = value & 0xff;
  return 1;
}

int decAacldVersion()
{
  return 32;
}

} // namespace aacld
