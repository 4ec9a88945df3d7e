// Arbitrary text through the SDP decoder, the encoder and everything that reads a decoded
// message: nothing may crash, hang or read or write outside its records.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "sipmedialib.h"

// Decodes the input and drops it if the decoder refuses it. An accepted message is encoded,
// decoded and encoded again, and any difference traps. The same message then feeds the media line,
// ICE and crypto readers, and its remote lines drive the building of a local answer that is
// encoded as a body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 65536)
    return 0;
  static SdpMsg msg, again;
  std::vector<char> text(data, data + size);
  if (SdpMsg_decode(&msg, text.empty() ? nullptr : text.data(), static_cast<int>(size)) == 0)
    return 0;

  std::vector<char> out(64 * 1024);
  Stream s;
  Stream_initString(&s, out.data(), static_cast<int>(out.size()));
  // Text cut off by a full buffer cannot be expected to read back, so the round trip is checked
  // only without overflow.
  if (SdpMsg_encode(&msg, &s) && Stream_getOverflow(&s) == 0) {
    // What we write must read back to the same text.
    int len = Stream_getLength(&s);
    if (SdpMsg_decode(&again, out.data(), len) == 0)
      __builtin_trap();
    std::vector<char> out2(64 * 1024);
    Stream s2;
    Stream_initString(&s2, out2.data(), static_cast<int>(out2.size()));
    SdpMsg_encode(&again, &s2);
    // The lengths are compared first, so memcmp runs only over a length that both outputs share.
    if (Stream_getLength(&s2) != len || memcmp(out.data(), out2.data(), static_cast<size_t>(len)))
      __builtin_trap();
  }

  static SML_MEDIA_LINES remote, local;
  SML_initMediaLines(&remote);
  SML_mediaLinesFromSdp(&remote, &msg);
  int a, v, p, b, o, m;
  SIPSDP_selectMediaLines(&msg, &a, &v, &p, &b, &o, &m);
  remote.audioIdx = static_cast<int16_t>(a);
  remote.videoIdx = static_cast<int16_t>(v);
  remote.presentationIdx = static_cast<int16_t>(p);
  remote.bfcpIdx = static_cast<int16_t>(b);
  remote.appIdx = static_cast<int16_t>(o);

  static ICE_MEDIA_STREAM stream;
  for (int n = 0; n < SdpMsg_getMediaCount(&msg); n++) {
    // The record is static, so it is cleared to keep one description's data out of the next.
    memset(&stream, 0, sizeof stream);
    SML_getIceMediaStream(&stream, nullptr, &msg, n);
    SdpMsg_MD_getDirection(&msg, n);
    SdesCryptoSet set;
    SIPMEDIA_MD_getCryptoParams(&set, &msg, n);
    char key[256];
    for (uint32_t k = 0; k < set.count; k++)
      SML_cryptoKeyText(0, &set.profiles[k], false, key, sizeof key);
  }

  SML_initMediaLines(&local);
  SML_addAudioMediaLine(&local, false, false, &remote, false);
  SML_addVideoMediaLine(&local, false, false, &remote, false, 11);
  SML_addBfcpMediaLine(&local, &remote, true, 0, true, true, 1, 2, false, 1, 1, 12);
  for (int i = 0; i < local.lineCount && i < SML_MAX_MEDIA_LINES; i++) {
    // The post-increment takes the next free payload slot and counts it in one step.
    SdpPayload *pl = &local.lines[i].payloads[local.lines[i].payloadCount++];
    SdpPayload_setStatic(pl, 0);
    pl->inUse = 1;
  }
  SML_createAnswerMediaLines(&remote, &local);
  static SdpMsg answer;
  SML_sdpFromMediaLines(&answer, &local, 1, 1, 512000, false, 0, false, false, false, false,
                        nullptr, nullptr, nullptr, 0);
  static SIP_BODY body;
  SML_encodeSdpBody(&body, &answer);
  return 0;
}
