// Received bytes through the codec into the whole stack (stand-in transport, manual clock):
// the configured stack places one call, then takes each message of the input as received,
// as a request or a response, in or out of that call's dialog. The fake user answers what
// the stack indicates, so that incoming calls and transfers go on as far as the input leads.
//
// Input: records "KIND LEN_HI LEN_LO TEXT". Kind 0: the text as received. Kind 1: the text with
// @CALLID@, @FTAG@ (our tag), @BRANCH@ and @CSEQ@ of our INVITE put in, so that it answers
// our call or enters its dialog. Kind 2: LEN tenths of a second pass on the clock.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fakebridge.h"
#include "sipmsg.h"

namespace
{

// The value of a header line of a message text ("Call-ID: "), to the end of the line.
std::string headerValue(const std::string &msg, const std::string &name)
{
  size_t at = msg.find("\r\n" + name);
  if (at == std::string::npos)
    return "";
  at += 2 + name.size();
  return msg.substr(at, msg.find("\r\n", at) - at);
}

std::string param(const std::string &value, const std::string &name)
{
  size_t at = value.find(name + "=");
  if (at == std::string::npos)
    return "";
  at += name.size() + 1;
  size_t end = value.find_first_of(";>, ", at);
  return value.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void replaceAll(std::string &s, const std::string &from, const std::string &to)
{
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// The fake user answers what it is told: calls are answered, BYEs confirmed, transfers
// accepted.
void answerIndications(SipStackRig &rig)
{
  for (size_t i = 0; i < SipStackRig::recs().size(); i++) {
    BridgeRec &r = SipStackRig::recs()[i];
    if (r.bTaken)
      continue;
    r.bTaken = true;
    const SipApiHeader *h = r.as<SipApiHeader>();
    if (!h)
      continue;
    SipApiHeader hdr = *h;
    switch (r.msgId) {
    case SIP_Invite_Ind:
      hdr.userID = 50 + hdr.stackID;
      rig.answer(hdr, "sip:alice@127.0.0.1", "v=0\r\nm=audio 4000 RTP/AVP 0\r\n");
      break;
    case SIP_Invite_Cnf:
      rig.confirmAck(hdr);
      break;
    case SIP_Bye_Ind:
      rig.byeRes(hdr);
      break;
    case SIP_Refer_Ind:
      rig.send(SIP_Refer_Res, SipApiHeaderMsg{hdr, 0});
      break;
    case SIP_Info_Ind:
      rig.send(SIP_Info_Res, SipApiHeaderMsg{hdr, 0});
      break;
    case SIP_Update_Req_Ind:
    case SIP_Update_Ind:
      rig.send(SIP_Update_Dny, SipApiHeaderMsg{hdr, 0});
      break;
    default:
      break;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = (SipMsg_setDecodeWarnings(false),
                       g_log_set_handler(
                           "SIP", G_LOG_LEVEL_MASK,
                           [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr),
                       true);
  (void)quiet;
  SipStackRig rig(SipStackRig::Clock::Manual);
  if (!rig.start())
    return 0;
  RigConfig rc;
  rc.user = "alice";
  rc.password = "secret";
  rc.sipPort = 5060;
  if (rig.configure(SipStackRig::config(rc), 2000)) {
    rig.invite(1, "sip:alice@127.0.0.1", "sip:bob@192.0.2.7:5060",
               "v=0\r\nm=audio 4000 RTP/AVP 0\r\n");
    rig.drain();
    std::string invite;
    for (const std::string &s : SipStackRig::sent())
      if (s.rfind("INVITE ", 0) == 0)
        invite = s;
    std::string callId = headerValue(invite, "Call-ID: ");
    std::string fromTag = param(headerValue(invite, "From: "), "tag");
    std::string branch = param(headerValue(invite, "Via: "), "branch");
    std::string cseq = headerValue(invite, "CSeq: ");
    cseq = cseq.substr(0, cseq.find(' '));

    for (size_t at = 0; at + 3 <= size;) {
      uint8_t kind = data[at];
      size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
      at += 3;
      if (kind % 3 == 2) {
        rig.advance(uint32_t(len) * 100, 1000);
      } else {
        len = std::min(len, size - at);
        std::string text(reinterpret_cast<const char *>(data + at), len);
        at += len;
        if (kind % 3 == 1) {
          replaceAll(text, "@CALLID@", callId);
          replaceAll(text, "@FTAG@", fromTag);
          replaceAll(text, "@BRANCH@", branch);
          replaceAll(text, "@CSEQ@", cseq);
        }
        rig.deliver(text);
      }
      rig.drain();
      answerIndications(rig);
    }
    rig.send(SIP_Reset_To_Idle_Req);
    rig.drain();
  }
  rig.stop();
  return 0;
}
