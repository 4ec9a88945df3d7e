// The ICE process's SDP work: reading both sides' ICE data, and reducing an SDP to the
// concluded candidates line by line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "icefsm.h"
#include "siplog.h"

namespace
{

// The media lines are derived from the decoded message, and ICEFSM_sdpToIceMedia needs both: ports
// and addresses from lines, candidates from msg under the same media index.
struct SdpParsed {
  SdpMsg msg;
  SML_MEDIA_LINES lines;
};

// The parsed message, or NULL when the text is empty or does not parse.
std::unique_ptr<SdpParsed> parse(const char *pSdp)
{
  if (!pSdp || !pSdp[0])
    return nullptr;
  std::unique_ptr<SdpParsed> p(new SdpParsed);
  SdpMsg_init(&p->msg);
  // A return of 0 means the text did not decode. strnlen bounds the scan, so at most
  // ICEFSM_SDP_SIZE bytes of the text are ever looked at.
  if (SdpMsg_decode(&p->msg, pSdp, int(strnlen(pSdp, ICEFSM_SDP_SIZE))) == 0)
    return nullptr;
  SML_initMediaLines(&p->lines);
  SML_mediaLinesFromSdp(&p->lines, &p->msg);
  return p;
}

std::string ipText(const NetAddr &a)
{
  char buf[NETADDR_STRLEN];
  if (a.type == NETADDR_TYPE_UNSET || !NetAddr_toString(&a, buf, sizeof buf, false))
    return "";
  return buf;
}

// An entry that was only zeroed has componentId 0 and so counts as absent. This is how a stream
// concluded without an RTCP candidate is recognised.
bool hasCandidate(const ICE_CANDIDATE &c)
{
  return c.addr.type != NETADDR_TYPE_UNSET && c.componentId != 0;
}

// "a=candidate:<fnd> <comp> <transport> <prio> <addr> <port> typ ..." matches the candidate.
bool candidateLineIs(const std::string &line, const ICE_CANDIDATE &c)
{
  char fnd[64], transport[16], ip[64];
  unsigned comp = 0, port = 0;
  unsigned long prio = 0;
  // The field widths are one less than the arrays, leaving room for the terminating NUL.
  // Foundation, transport and priority are read only to reach the address and port; they take no
  // part in the comparison.
  if (sscanf(line.c_str(), "a=candidate:%63s %u %15s %lu %63s %u", fnd, &comp, transport, &prio, ip,
             &port) != 6)
    return false;
  return hasCandidate(c) && int32_t(comp) == c.componentId && ipText(c.addr) == ip &&
         int(port) == NetAddr_getIpPort(&c.addr);
}

std::string connectionLine(const NetAddr &a)
{
  return std::string("c=IN ") + (a.type == NETADDR_TYPE_IPV6 ? "IP6 " : "IP4 ") + ipText(a);
}

} // namespace

// Parsing comes before the clearing, so a false return leaves pIce as it was; the handlers that
// set the SDPs rely on this when they keep their ICE data.
bool ICEFSM_sdpToIceMedia(ICE_MEDIA *pIce, const char *pSdp, uint32_t instance)
{
  std::unique_ptr<SdpParsed> p = parse(pSdp);
  if (!p)
    return false;
  SML_clearIceMedia(pIce);
  for (int32_t i = 0; i < p->lines.lineCount; i++) {
    const SML_MEDIA_LINE &line = p->lines.lines[i];
    // Such a line ends the walk and is not merely skipped, so no media line after it gives a
    // stream.
    if (line.disabled || NetAddr_getIpPort(&line.rtpAddr) <= 0)
      break;
    if (i >= ICE_MAX_MEDIA) {
      sip_log_printf("icefsm: media line %d and later left out of ICE (at most %d streams)\n", i,
                     ICE_MAX_MEDIA);
      break;
    }
    // The line's own address wins over the session-level one; with neither set, the stream reader
    // gets a null default.
    const NetAddr *pDefault = nullptr;
    if (line.rtpAddr.type != NETADDR_TYPE_UNSET)
      pDefault = &line.rtpAddr;
    else if (p->lines.sessionAddr.type != NETADDR_TYPE_UNSET)
      pDefault = &p->lines.sessionAddr;
    ICE_MEDIA_STREAM *s = &pIce->streams[i];
    int n = SML_getIceMediaStream(s, pDefault, &p->msg, i);
    if (n <= 0)
      continue;
    s->numberOfCandidates = n;
    int rtpPort = NetAddr_getIpPort(&s->candidates[0].addr);
    // Candidates 0 and 1 are taken as the RTP and RTCP sockets. With ports 5000 and 5001 there,
    // each further component 1 candidate also gets user value 5000 and the rest 5001. That value
    // later serves as connection id, so it names the socket, not the candidate's own port.
    int rtcpPort = n > 1 ? NetAddr_getIpPort(&s->candidates[1].addr) : rtpPort;
    for (int k = 0; k < n; k++) {
      s->candidates[k].userValue = uint32_t(s->candidates[k].componentId == 1 ? rtpPort : rtcpPort);
      s->candidates[k].userValue2 = instance;
    }
    s->iceValues[1] = uint32_t(rtpPort);
    s->iceValues[2] = instance;
    pIce->numberOfICEMediaLines++;
  }
  return true;
}

// The input is copied to pOut before anything can be refused, so a caller that gets false still
// has the unreduced text to send. The reduced text is built aside and replaces it only when
// complete and small enough.
bool ICEFSM_reduceToConcluded(const char *pSdp, const ICE_ACTIVE_CANDIDATES *pConcluded, char *pOut,
                              size_t outSize)
{
  if (!pOut || outSize == 0)
    return false;
  pOut[0] = '\0';
  if (!pSdp)
    return false;
  g_strlcpy(pOut, pSdp, outSize);
  if (!parse(pSdp) || !pConcluded)
    return false;
  std::string out;
  int media = -1;
  // While reduce is set the current media section is being rewritten; wantC says its connection
  // line is still to be written. Both are decided afresh at each "m=" line, so session-level lines
  // pass unchanged.
  bool reduce = false, wantC = false;
  const ICE_ACTIVE_ENTRY *e = nullptr;
  const char *p = pSdp;
  while (*p) {
    const char *end = strchr(p, '\n');
    size_t len = end ? size_t(end - p) : strlen(p);
    std::string line(p, len);
    std::string eol = end ? "\n" : "";
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      eol = "\r\n";
    }
    p += len + (end ? 1 : 0);
    if (line.rfind("m=", 0) == 0) {
      media++;
      e = media < ICE_MAX_MEDIA && media < pConcluded->count ? &pConcluded->entries[media]
                                                             : nullptr;
      // Sections beyond the concluded count, or without a nominated RTP candidate, are copied as
      // they stand.
      reduce = e && e->onlyThese && hasCandidate(e->rtp);
      wantC = reduce;
      if (reduce) {
        // "m=<media> <port>[/<n>] <proto> <fmt>...": only the port changes.
        size_t sp1 = line.find(' ');
        // The port ends at a space or a slash: with concluded port 6000, "m=audio 5000/2 RTP/AVP
        // 0" becomes "m=audio 6000/2 RTP/AVP 0".
        size_t sp2 = sp1 == std::string::npos ? sp1 : line.find_first_of(" /", sp1 + 1);
        if (sp2 != std::string::npos)
          line = line.substr(0, sp1 + 1) + std::to_string(NetAddr_getIpPort(&e->rtp.addr)) +
                 line.substr(sp2);
      }
      out += line + eol;
      continue;
    }
    if (reduce) {
      // SDP wants "i=" before "c=" in a section, so the new connection line goes in front of the
      // first line that is not "i=". If that line is itself a "c=", it is replaced.
      if (wantC && line.rfind("i=", 0) != 0) {
        wantC = false;
        out += connectionLine(e->rtp.addr) + eol;
        if (line.rfind("c=", 0) == 0)
          continue;
      } else if (line.rfind("c=", 0) == 0) {
        continue; // the one connection line is written above
      }
      // An address is added only when RTCP concluded on another IP than RTP; otherwise the port
      // alone is enough.
      if (line.rfind("a=rtcp:", 0) == 0 && hasCandidate(e->rtcp)) {
        line = "a=rtcp:" + std::to_string(NetAddr_getIpPort(&e->rtcp.addr));
        if (ipText(e->rtcp.addr) != ipText(e->rtp.addr))
          line += " IN " + std::string(e->rtcp.addr.type == NETADDR_TYPE_IPV6 ? "IP6 " : "IP4 ") +
                  ipText(e->rtcp.addr);
      } else if (line.rfind("a=candidate:", 0) == 0 && !candidateLineIs(line, e->rtp) &&
                 !candidateLineIs(line, e->rtcp)) {
        continue;
      }
    }
    out += line + eol;
  }
  if (wantC && e)
    out += connectionLine(e->rtp.addr) + "\r\n";
  // An equal size is refused too, because the NUL needs one more byte.
  if (out.size() >= outSize)
    return false;
  memcpy(pOut, out.c_str(), out.size() + 1);
  return true;
}
