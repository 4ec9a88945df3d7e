// The API requests of the fake user and the fields it reads from the stack's indications.
#include "fakebridge.h"

#include <algorithm>
#include <memory>

namespace
{

// Payloads of the call messages, in the order the stack's sessions read and write them.
struct InviteReq {
  SipApiHeader hdr;
  char localAor[SIPSTACK_URI_LEN];
  char destination[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  char displayName[SIPSTACK_URI_LEN];
  uint8_t bSecure;
  int32_t referred;
  SipApiHeader referringHdr;
  SIP_BODY body;
  char transferTarget[512];
  char referredBy[SIPSTACK_URI_LEN];
  int32_t referringDialog;
  int32_t trLayValue;
  uint8_t bSla;
  int32_t slaIndex;
};

struct InviteInd {
  SipApiHeader hdr;
  char from[SIPSTACK_URI_LEN];
  char to[SIPSTACK_URI_LEN];
  char requestUri[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  char referredBy[SIPSTACK_URI_LEN];
  char pai[SIPSTACK_URI_LEN];
  char display[SIPSTACK_URI_LEN];
  uint8_t bReplaces;
  uint8_t bRefer;
  uint8_t bHasReplaces;
  SipApiHeader replacedHdr;
  SIP_BODY body;
};

struct InviteRes {
  SipApiHeader hdr;
  char local[SIPSTACK_URI_LEN];
  uint8_t bSecure;
  SIP_BODY body;
};

struct InviteCnf {
  SipApiHeader hdr;
  char display[SIPSTACK_URI_LEN];
  char requestUri[SIPSTACK_URI_LEN];
  char contact[SIPSTACK_URI_LEN];
  char replyTo[SIPSTACK_URI_LEN];
  char pai[SIPSTACK_URI_LEN];
  uint8_t reserved;
  uint8_t bReplaces;
  uint8_t bRefer;
  SIP_BODY body;
};

struct InviteResAck {
  SipApiHeader hdr;
  uint8_t bReplaces;
  uint8_t bRefer;
  SIP_BODY body;
};

struct HeaderBody {
  SipApiHeader hdr;
  int32_t word;
  SIP_BODY body;
};

struct ByeReq {
  SipApiHeader hdr;
  uint8_t bEncrypted;
  SipRejectReason reason;
};

struct RegStatusInd {
  int32_t profileIndex;
  int32_t regNo;
  int32_t outboundIndex;
  char uri[SIPSTACK_URI_LEN];
  int32_t status;
  char cause[81];
};

void setBody(SIP_BODY *pBody, const std::string &sdp)
{
  if (sdp.empty() || !rigCopy(pBody->content, sdp))
    return;
  pBody->length = uint32_t(sdp.size());
  rigCopy(pBody->contentType, "application/sdp");
}

std::string bodyText(const SIP_BODY &b)
{
  return std::string(b.content, std::min<size_t>(b.length, sizeof b.content));
}

} // namespace

void SipStackRig::registerAor(const std::string &aor)
{
  auto r = zeroed<SipRegisterReq>();
  rigCopy(r.aor, aor);
  send(SIP_Register_Req, r);
}

void SipStackRig::invite(int32_t userID, const std::string &from, const std::string &to,
                         const std::string &sdp)
{
  auto r = std::make_unique<InviteReq>(zeroed<InviteReq>());
  r->hdr = SipApiHeader{userID, -1, 0};
  rigCopy(r->localAor, from);
  rigCopy(r->destination, to);
  r->referringHdr = SipApiHeader{-1, -1, 0};
  r->referringDialog = -1;
  setBody(&r->body, sdp);
  send(SIP_Invite_Req, r.get(), sizeof *r);
}

void SipStackRig::alert(const SipApiHeader &hdr)
{
  SipApiHeaderMsg m{hdr, 0};
  send(SIP_Alert_Req, m);
}

void SipStackRig::answer(const SipApiHeader &hdr, const std::string &local, const std::string &sdp)
{
  auto r = std::make_unique<InviteRes>(zeroed<InviteRes>());
  r->hdr = hdr;
  rigCopy(r->local, local);
  setBody(&r->body, sdp);
  send(SIP_Invite_Res, r.get(), sizeof *r);
}

void SipStackRig::confirmAck(const SipApiHeader &hdr)
{
  auto r = std::make_unique<HeaderBody>(zeroed<HeaderBody>());
  r->hdr = hdr;
  send(SIP_Invite_Cnf_Ack, r.get(), sizeof *r);
}

void SipStackRig::bye(const SipApiHeader &hdr)
{
  auto r = zeroed<ByeReq>();
  r.hdr = hdr;
  r.reason.cause = -1;
  send(SIP_Bye_Req, r);
}

void SipStackRig::byeRes(const SipApiHeader &hdr)
{
  SipApiHeaderMsg m{hdr, 0};
  send(SIP_Bye_Res, m);
}

bool SipStackRig::regStatus(const BridgeRec &r, int *pStatus, std::string *pCause)
{
  const RegStatusInd *s = r.as<RegStatusInd>();
  if (!s)
    return false;
  *pStatus = s->status;
  *pCause = std::string(s->cause, strnlen(s->cause, sizeof s->cause));
  return true;
}

std::string SipStackRig::body(const BridgeRec &r)
{
  if (r.msgId == SIP_Invite_Ind && r.as<InviteInd>())
    return bodyText(r.as<InviteInd>()->body);
  if (r.msgId == SIP_Invite_Cnf && r.as<InviteCnf>())
    return bodyText(r.as<InviteCnf>()->body);
  if (r.msgId == SIP_Invite_Res_Ack && r.as<InviteResAck>())
    return bodyText(r.as<InviteResAck>()->body);
  return "";
}
