#include "sipframe.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "siptok.h"
#include "yvos_log.h"

namespace
{

bool gTrace = false;

const char *const kStateNames[] = {
    "SIP_PARTIAL_DECODER_STATE_START", "SIP_PARTIAL_DECODER_STATE_TOP_LINE",
    "SIP_PARTIAL_DECODER_STATE_HEADERS", "SIP_PARTIAL_DECODER_STATE_CONTENT"};
const char *const kEohNames[] = {"LOOK_FOR_CR", "LOOK_FOR_LF", "LOOK_FOR_CONTINUATION"};
const char *const kLineNames[] = {"GET_LINE_STATE_NONE_BUFFERED", "GET_LINE_STATE_BUFFERED",
                                  "GET_LINE_STATE_DISCARDING"};

bool tracing(const SipPartialDecoder *d)
{
  return d->trace || gTrace;
}

bool startsWithNoCase(const char *p, uint32_t n, const char *word)
{
  size_t w = strlen(word);
  return n >= w && g_ascii_strncasecmp(p, word, w) == 0;
}

bool isCredentialName(const char *p, uint32_t n)
{
  return startsWithNoCase(p, n, "authorization") || startsWithNoCase(p, n, "proxy-authorization");
}

// True when a partial line may be, or become, the start of an authorization header.
bool mayBeCredentialLine(const char *p, uint32_t n)
{
  for (const char *name : {"authorization", "proxy-authorization"}) {
    uint32_t w = static_cast<uint32_t>(strlen(name));
    if (g_ascii_strncasecmp(p, name, n < w ? n : w) == 0)
      return true;
  }
  return false;
}

// Credentials never reach the trace: the value of an authorization line is hidden.
// `hidden` says the bytes start inside such a line, `lineStart` that they start a line.
void printEscaped(const char *p, uint32_t n, bool hidden = false, bool lineStart = true)
{
  for (uint32_t i = 0; i < n; i++) {
    if (lineStart && isCredentialName(p + i, n - i)) {
      const char *colon = static_cast<const char *>(memchr(p + i, ':', n - i));
      uint32_t upTo = colon ? static_cast<uint32_t>(colon - p) : n - 1;
      fwrite(p + i, 1, upTo - i + 1, stdout);
      fputs(" <hidden>", stdout);
      i = upTo;
      hidden = true;
      lineStart = false;
      continue;
    }
    lineStart = p[i] == '\n';
    if (hidden) {
      // A folded line still belongs to the hidden value; the end of the bytes may hide a
      // fold, so the hiding stays on there.
      if (p[i] == '\n' && i + 1 < n && p[i + 1] != ' ' && p[i + 1] != '\t')
        hidden = false;
      else if (p[i] != '\r' && p[i] != '\n')
        continue;
    }
    if (p[i] == '\r')
      fputs("\\r", stdout);
    else if (p[i] == '\n')
      fputs("\\n", stdout);
    else
      putchar(p[i]);
  }
}

// Where the received bytes start, for the trace: inside a partial header line or not.
void printReceived(const SipPartialDecoder *d, const char *p, uint32_t n)
{
  bool inHeaders = d->state == SIP_PARTIAL_DECODER_STATE_TOP_LINE ||
                   d->state == SIP_PARTIAL_DECODER_STATE_HEADERS;
  if (!inHeaders || d->getLineState == GET_LINE_STATE_NONE_BUFFERED) {
    printEscaped(p, n, false, d->state != SIP_PARTIAL_DECODER_STATE_CONTENT);
    return;
  }
  // The line's start is in the buffer; when it is being discarded its name is unknown.
  bool hidden =
      d->getLineState == GET_LINE_STATE_DISCARDING || mayBeCredentialLine(d->buffer, d->buffered);
  printEscaped(p, n, hidden, false);
}

void setState(SipPartialDecoder *d, uint32_t s)
{
  if (tracing(d) && s != d->state)
    printf("PartialDecoderState: %s (%u) => %s (%u)\n", kStateNames[d->state], d->state,
           kStateNames[s], s);
  d->state = s;
}

void setEoh(SipPartialDecoder *d, uint32_t s)
{
  if (tracing(d) && s != d->endOfHeaderState)
    printf("EndOfHeaderState: %s (%u) => %s (%u)\n", kEohNames[d->endOfHeaderState],
           d->endOfHeaderState, kEohNames[s], s);
  d->endOfHeaderState = s;
}

void setLineState(SipPartialDecoder *d, uint32_t s)
{
  if (tracing(d) && s != d->getLineState)
    printf("GetLineState: %s (%u) => %s (%u)\n", kLineNames[d->getLineState], d->getLineState,
           kLineNames[s], s);
  d->getLineState = s;
}

void setError(SipPartialDecoder *d, const char *text)
{
  snprintf(d->errorText, sizeof d->errorText, "%s", text ? text : "Undefined Lexer Error.");
}

// Holds back a failure: the worse of two results wins.
void note(SipPartialDecoder *d, int result)
{
  if (d->pendingResult == SIP_PARTIAL_MORE || result == SIP_PARTIAL_FATAL)
    d->pendingResult = static_cast<uint8_t>(result);
}

// A line that does not fit the buffer is dropped, and the message with it: nothing is lost
// without a word, and the rest of the message is still read so the stream keeps its place.
void lineTooLong(SipPartialDecoder *d)
{
  if (d->pendingResult == SIP_PARTIAL_MORE)
    setError(d, "Header line longer than 10000 bytes");
  note(d, SIP_PARTIAL_FLAWED);
}

// Scans for the end of a header line (CR LF followed by a byte that is not a space or tab).
// Returns the offset of that byte, or -1 when the line does not end within the bytes.
int scanEnd(SipPartialDecoder *d, const char *p, uint32_t n)
{
  for (uint32_t i = 0; i < n; i++) {
    char c = p[i];
    switch (d->endOfHeaderState) {
    case LOOK_FOR_CR: {
      // Nothing but a CR changes the state: jump to the next one.
      const void *cr = memchr(p + i, '\r', n - i);
      if (!cr)
        return -1;
      i = static_cast<uint32_t>(static_cast<const char *>(cr) - p);
      setEoh(d, LOOK_FOR_LF);
      break;
    }
    case LOOK_FOR_LF:
      if (c == '\n')
        setEoh(d, LOOK_FOR_CONTINUATION);
      break;
    default:
      if (c == ' ' || c == '\t') {
        setEoh(d, LOOK_FOR_CR);
      } else {
        // The byte that ended the line belongs to the next one: it is scanned again there.
        setEoh(d, LOOK_FOR_CR);
        return static_cast<int>(i);
      }
      break;
    }
  }
  return -1;
}

// One complete line, in place or from the buffer. *pConsumed gets the bytes taken.
bool getLine(SipPartialDecoder *d, const char *p, uint32_t n, const char **ppLine,
             uint32_t *pLineLen, uint32_t *pConsumed)
{
  *pConsumed = 0;
  if (tracing(d))
    printf(">>GetCompleteHdr %u: Current buffered == %u\n", n, d->buffered);
  if (d->getLineState == GET_LINE_STATE_DISCARDING) {
    int end = scanEnd(d, p, n);
    if (end < 0) {
      *pConsumed = n;
      return false;
    }
    if (tracing(d))
      printf(">>hdrlength==%d (discarding)\n", end);
    *pConsumed = static_cast<uint32_t>(end);
    setLineState(d, GET_LINE_STATE_NONE_BUFFERED);
    return false;
  }
  // The empty line at the start of a fresh line ends the headers at once.
  if (d->getLineState == GET_LINE_STATE_NONE_BUFFERED && n >= 2 && p[0] == '\r' && p[1] == '\n') {
    *ppLine = p;
    *pLineLen = 2;
    *pConsumed = 2;
    setEoh(d, LOOK_FOR_CR);
    return true;
  }
  // The same when its CR came at the end of the previous bytes: where the reads of a stream
  // happen to be cut never changes where a message ends.
  if (d->getLineState == GET_LINE_STATE_BUFFERED && d->buffered == 1 && d->buffer[0] == '\r' &&
      n >= 1 && p[0] == '\n') {
    d->buffer[1] = '\n';
    *ppLine = d->buffer;
    *pLineLen = 2;
    *pConsumed = 1;
    d->buffered = 0;
    setEoh(d, LOOK_FOR_CR);
    setLineState(d, GET_LINE_STATE_NONE_BUFFERED);
    return true;
  }
  int end = scanEnd(d, p, n);
  if (d->getLineState == GET_LINE_STATE_NONE_BUFFERED) {
    if (end >= 0) {
      if (tracing(d))
        printf(">>hdrlength==%d (none-buffered)\n", end);
      *ppLine = p;
      *pLineLen = static_cast<uint32_t>(end);
      *pConsumed = static_cast<uint32_t>(end);
      return true;
    }
    *pConsumed = n;
    if (n > SIP_PARTIAL_DECODER_BUFFER) {
      if (tracing(d))
        printf("Not enough room for header: %u/%u/%d\n", d->buffered, n,
               SIP_PARTIAL_DECODER_BUFFER);
      d->buffered = 0;
      lineTooLong(d);
      setLineState(d, GET_LINE_STATE_DISCARDING);
      return false;
    }
    memcpy(d->buffer, p, n);
    d->buffered = n;
    setLineState(d, GET_LINE_STATE_BUFFERED);
  } else {
    uint32_t take = end >= 0 ? static_cast<uint32_t>(end) : n;
    *pConsumed = take;
    if (d->buffered + take > SIP_PARTIAL_DECODER_BUFFER) {
      if (tracing(d))
        printf("Not enough room for header: %u/%u/%d\n", d->buffered, take,
               SIP_PARTIAL_DECODER_BUFFER);
      d->buffered = 0;
      lineTooLong(d);
      setLineState(d, end >= 0 ? GET_LINE_STATE_NONE_BUFFERED : GET_LINE_STATE_DISCARDING);
      return false;
    }
    memcpy(d->buffer + d->buffered, p, take);
    d->buffered += take;
    if (end >= 0) {
      if (tracing(d))
        printf(">>hdrlength==%u (buffered)\n", d->buffered);
      *ppLine = d->buffer;
      *pLineLen = d->buffered;
      d->buffered = 0;
      setLineState(d, GET_LINE_STATE_NONE_BUFFERED);
      return true;
    }
  }
  if (d->getLineState == GET_LINE_STATE_BUFFERED && d->buffered >= 2 && d->buffer[0] == '\r' &&
      d->buffer[1] == '\n') {
    // The empty line: the bytes after it are the body's, so nothing more is awaited.
    *ppLine = d->buffer;
    *pLineLen = 2;
    *pConsumed -= d->buffered - 2;
    d->buffered = 0;
    setEoh(d, LOOK_FOR_CR);
    setLineState(d, GET_LINE_STATE_NONE_BUFFERED);
    return true;
  }
  return false;
}

// Starts the body, or completes the message when it has none.
int endOfHeaders(SipPartialDecoder *d, bool bStream, uint32_t rest)
{
  SipMsg *m = d->pMsg;
  const SipHeader *cl = SipMsg_constHeader(m, SIP_HDR_CONTENT_LENGTH);
  bool hasType = SipMsg_hasHeader(m, SIP_HDR_CONTENT_TYPE);
  bool hasLength = cl && (cl->flags & 1);
  uint32_t length = 0;
  if (hasLength) {
    length = cl->u.number;
    if (!bStream && length > rest) {
      setError(d, "Message truncated due to unreliable transport");
      note(d, SIP_PARTIAL_FLAWED);
      setState(d, SIP_PARTIAL_DECODER_STATE_START);
      return d->pendingResult;
    }
  } else if (hasType) {
    if (bStream) {
      if (d->pendingResult == SIP_PARTIAL_MORE)
        setError(d, "Missing Content-Length on stream");
      note(d, SIP_PARTIAL_FLAWED);
      d->bOutOfStep = 1;
      setState(d, SIP_PARTIAL_DECODER_STATE_START);
      return d->pendingResult;
    }
    length = rest;
  }
  if (length > SIP_PARTIAL_DECODER_BODY_MAX) {
    // Refused, but read to its end: the next message on the stream is still found.
    yv_log_warning(yv_log_getModule("SipStack"), "%s(%d): Decode buffer full. (%u/%u/%d)", __FILE__,
                   __LINE__, 0u, length, SIP_PARTIAL_DECODER_BODY_MAX);
    if (d->pendingResult == SIP_PARTIAL_MORE) {
      setError(d, "Request Entity Too Large");
      d->errorStatus = 413;
    }
    note(d, SIP_PARTIAL_FLAWED);
    d->bodyTooLarge = 1;
  }
  if (length == 0) {
    setState(d, SIP_PARTIAL_DECODER_STATE_START);
    return d->pendingResult == SIP_PARTIAL_MORE ? SIP_PARTIAL_COMPLETE : d->pendingResult;
  }
  d->pBody = nullptr;
  if (!d->bodyTooLarge && d->pendingResult == SIP_PARTIAL_MORE &&
      !(d->pBody = SipMsg_reserveContent(m, length))) {
    // No room for it: refused, and skipped to its end like an oversized one.
    setError(d, "Message Too Large");
    d->errorStatus = 513;
    note(d, SIP_PARTIAL_FLAWED);
  }
  d->contentRemaining = length;
  d->contentReceived = 0;
  d->buffered = 0;
  setState(d, SIP_PARTIAL_DECODER_STATE_CONTENT);
  return SIP_PARTIAL_MORE;
}

int decodeLine(SipPartialDecoder *d, const char *line, uint32_t len, bool bStream, uint32_t rest)
{
  // A line longer than the buffer is refused however it arrived.
  if (len > SIP_PARTIAL_DECODER_BUFFER) {
    lineTooLong(d);
    return SIP_PARTIAL_MORE;
  }
  // The lexer wants a writable text; a copy keeps the caller's bytes untouched.
  char lineBuf[SIP_PARTIAL_DECODER_BUFFER + 1];
  memcpy(lineBuf, line, len);
  lineBuf[len] = '\0';
  char errBuf[256];
  StrPool errPool;
  StrPool_init(&errPool, errBuf, sizeof errBuf);
  Lexer lexer;
  SipTok_initLexer(&lexer, lineBuf, static_cast<int>(len), &errPool);
  if (d->state == SIP_PARTIAL_DECODER_STATE_TOP_LINE) {
    if (tracing(d)) {
      printf("Decode top line, length==%u:\n", len);
      printEscaped(line, len);
      printf("\n-------\n");
    }
    bool ok = SipMsg_decodeTopLine(d->pMsg, &lexer);
    if (tracing(d))
      printf("Decode top line ret: %d\n", ok);
    d->bStartLineRead = ok;
    if (!ok) {
      // The headers are still read, so the message can be answered and the stream keeps
      // its place.
      setError(d, Lexer_getError(&lexer));
      note(d, SIP_PARTIAL_FLAWED);
    }
    setState(d, SIP_PARTIAL_DECODER_STATE_HEADERS);
    return SIP_PARTIAL_MORE;
  }
  if (tracing(d)) {
    printf("Decode header, length==%u:\n", len);
    printEscaped(line, len);
    printf("\n-------\n");
  }
  int r = SipMsg_decodeHeaderLine(d->pMsg, &lexer);
  if (tracing(d))
    printf("Decode header ret: %d\n", r);
  switch (r) {
  case SIPMSG_HDR_END:
    return endOfHeaders(d, bStream, rest);
  case SIPMSG_HDR_REFUSED:
    if (d->pendingResult == SIP_PARTIAL_MORE)
      setError(d, Lexer_getError(&lexer));
    note(d, SIP_PARTIAL_FLAWED);
    return SIP_PARTIAL_MORE;
  case SIPMSG_HDR_FATAL:
    setError(d, Lexer_getError(&lexer));
    note(d, SIP_PARTIAL_FATAL);
    return SIP_PARTIAL_MORE;
  default:
    return SIP_PARTIAL_MORE;
  }
}

int takeContent(SipPartialDecoder *d, const char *p, uint32_t n, uint32_t *pConsumed)
{
  uint32_t take = d->contentRemaining < n ? d->contentRemaining : n;
  *pConsumed = take;
  if (tracing(d)) {
    printf("Got contentchunk of length %u:\n", take);
    printEscaped(p, take);
    printf("\n------\n");
  }
  // A refused body (oversized, or of a message already refused) is skipped to its end so the
  // stream keeps its place.
  if (d->pBody)
    memcpy(d->pBody + d->contentReceived, p, take);
  d->contentReceived += take;
  d->contentRemaining -= take;
  if (d->contentRemaining > 0)
    return SIP_PARTIAL_MORE;
  d->pBody = nullptr;
  if (tracing(d))
    printf("Decode content: %u\n", d->bodyTooLarge ? 0u : d->contentReceived);
  d->buffered = 0;
  setState(d, SIP_PARTIAL_DECODER_STATE_START);
  return d->pendingResult == SIP_PARTIAL_MORE ? SIP_PARTIAL_COMPLETE : d->pendingResult;
}

} // namespace

void SipPartialDecoder_reset(SipPartialDecoder *pDecoder, SipMsg *pMsg)
{
  pDecoder->pMsg = pMsg;
  pDecoder->state = SIP_PARTIAL_DECODER_STATE_START;
  pDecoder->buffered = 0;
  pDecoder->contentReceived = 0;
  pDecoder->contentRemaining = 0;
  pDecoder->endOfHeaderState = LOOK_FOR_CR;
  pDecoder->getLineState = GET_LINE_STATE_NONE_BUFFERED;
  pDecoder->trace = 0;
  pDecoder->errorText[0] = '\0';
  pDecoder->pendingResult = SIP_PARTIAL_MORE;
  pDecoder->bodyTooLarge = 0;
  pDecoder->bOutOfStep = 0;
  pDecoder->errorStatus = 400;
  pDecoder->bStartLineRead = 0;
  pDecoder->pBody = nullptr;
  SipMsg_init(pMsg, true);
}

int SipPartialDecoder_process(SipPartialDecoder *pDecoder, const char *pData, uint32_t length,
                              bool bStream, uint32_t *pRemaining)
{
  SipPartialDecoder *d = pDecoder;
  if (tracing(d)) {
    printf("Process, len=%u\n######\n", length);
    printReceived(d, pData, length);
    printf("\n######\n");
  }
  int result = SIP_PARTIAL_MORE;
  uint32_t pos = 0;
  while (result == SIP_PARTIAL_MORE && pos < length) {
    const char *p = pData + pos;
    uint32_t n = length - pos;
    uint32_t consumed = 0;
    switch (d->state) {
    case SIP_PARTIAL_DECODER_STATE_START:
      while (consumed < n && (p[consumed] == '\r' || p[consumed] == '\n'))
        consumed++;
      if (consumed < n)
        setState(d, SIP_PARTIAL_DECODER_STATE_TOP_LINE);
      break;
    case SIP_PARTIAL_DECODER_STATE_TOP_LINE:
    case SIP_PARTIAL_DECODER_STATE_HEADERS: {
      const char *line;
      uint32_t lineLen;
      if (getLine(d, p, n, &line, &lineLen, &consumed))
        result = decodeLine(d, line, lineLen, bStream, n - consumed);
      break;
    }
    case SIP_PARTIAL_DECODER_STATE_CONTENT:
      result = takeContent(d, p, n, &consumed);
      break;
    default:
      setError(d, "Bad decoder state");
      result = SIP_PARTIAL_FATAL;
      break;
    }
    if (consumed > n) {
      // Never step past the input.
      setError(d, "iAdvanceInput <= iInputLen");
      result = SIP_PARTIAL_FATAL;
      consumed = n;
    }
    pos += consumed;
  }
  // A datagram's bytes after a body-less message belong to nothing.
  if (pRemaining)
    *pRemaining = length - pos;
  return result;
}

const char *SipPartialDecoder_errorText(const SipPartialDecoder *pDecoder)
{
  return pDecoder->errorText[0] ? pDecoder->errorText : "Undefined Lexer Error.";
}

int SipPartialDecoder_errorStatus(const SipPartialDecoder *pDecoder)
{
  return pDecoder->errorStatus;
}

bool SipPartialDecoder_inStep(const SipPartialDecoder *pDecoder)
{
  return !pDecoder->bOutOfStep;
}

bool SipPartialDecoder_startLineRead(const SipPartialDecoder *pDecoder)
{
  return pDecoder->bStartLineRead != 0;
}

void SipPartialDecoder_setTrace(SipPartialDecoder *pDecoder, bool bOn)
{
  pDecoder->trace = bOn ? 1 : 0;
}

void SipPartialDecoder_setGlobalTrace(bool bOn)
{
  gTrace = bOn;
}
