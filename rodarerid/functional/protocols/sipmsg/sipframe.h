// Framing of SIP messages out of TCP and TLS byte streams and UDP datagrams: bytes are fed
// in arbitrary pieces and decoded line by line into a target SipMsg.
#ifndef SIPMSG_SIPFRAME_H
#define SIPMSG_SIPFRAME_H

#include <cstdint>

#include "sipbodylimit.h"
#include "sipmsg.h"

#define SIP_PARTIAL_DECODER_BUFFER 10000
// The largest body taken. A larger one is skipped to its end and its message refused with 413,
// so the stream keeps its place.
#define SIP_PARTIAL_DECODER_BODY_MAX SIP_BODY_LENGTH_MAX

enum SipPartialDecoderState {
  SIP_PARTIAL_DECODER_STATE_START,
  SIP_PARTIAL_DECODER_STATE_TOP_LINE,
  SIP_PARTIAL_DECODER_STATE_HEADERS,
  SIP_PARTIAL_DECODER_STATE_CONTENT
};

enum SipEndOfHeaderState { LOOK_FOR_CR, LOOK_FOR_LF, LOOK_FOR_CONTINUATION };

enum SipGetLineState {
  GET_LINE_STATE_NONE_BUFFERED,
  GET_LINE_STATE_BUFFERED,
  GET_LINE_STATE_DISCARDING
};

// Results of SipPartialDecoder_process.
#define SIP_PARTIAL_COMPLETE 0
#define SIP_PARTIAL_FLAWED 1
#define SIP_PARTIAL_MORE 2
#define SIP_PARTIAL_FATAL 3

typedef struct SipPartialDecoder {
  uint32_t buffered;
  uint32_t contentReceived;
  char buffer[SIP_PARTIAL_DECODER_BUFFER];
  SipMsg *pMsg;
  uint32_t state;
  uint32_t contentRemaining;
  uint32_t endOfHeaderState;
  uint32_t getLineState;
  char errorText[128];
  uint8_t trace;
  // The result held back until the message's last byte is consumed, so that a refused
  // message never leaves its remainder to be read as the next one.
  uint8_t pendingResult;
  uint8_t bodyTooLarge;
  // The end of a refused message is unknown (a stream body without Content-Length): the
  // bytes that follow cannot be framed.
  uint8_t bOutOfStep;
  // The answer a refused request gets: 400, 413 (body over the limit) or 513.
  uint16_t errorStatus;
  // The start line decoded: a refused request can be answered.
  uint8_t bStartLineRead;
  // The body is read straight into the message's own storage, sized by its Content-Length.
  char *pBody;
} SipPartialDecoder;

void SipPartialDecoder_reset(SipPartialDecoder *pDecoder, SipMsg *pMsg);
// bStream: true for TCP and TLS, false for one whole UDP datagram. *pRemaining gets the
// number of given bytes not consumed. The caller resets after results 0, 1 and 3.
int SipPartialDecoder_process(SipPartialDecoder *pDecoder, const char *pData, uint32_t length,
                              bool bStream, uint32_t *pRemaining);
const char *SipPartialDecoder_errorText(const SipPartialDecoder *pDecoder);
// After results 1 and 3: the status a refused request is answered with.
int SipPartialDecoder_errorStatus(const SipPartialDecoder *pDecoder);
// After results 1 and 3 on a stream: true when the refused message was read to its end, so
// the bytes after it start the next message.
bool SipPartialDecoder_inStep(const SipPartialDecoder *pDecoder);
// After results 1 and 3: true when the message's start line was decoded.
bool SipPartialDecoder_startLineRead(const SipPartialDecoder *pDecoder);
void SipPartialDecoder_setTrace(SipPartialDecoder *pDecoder, bool bOn);
void SipPartialDecoder_setGlobalTrace(bool bOn);

#endif
