// The API requests of the fake user and the fields it reads from the stack's indications.
#include "fakebridge.h"
#include "sipreg.h"

#include <memory>

namespace
{

// Expects a zeroed body. With empty text, or text SipBody_setText refuses, it stays untouched, so
// a content type is never set without a text.
void setBody(SIP_BODY *pBody, const std::string &sdp)
{
  if (sdp.empty() || !SipBody_setText(pBody, sdp.data(), uint32_t(sdp.size())))
    return;
  rigCopy(pBody->contentType, "application/sdp");
}

// Goes by the stored length, not by a terminator.
std::string bodyText(const SIP_BODY &b)
{
  return std::string(SipBody_text(&b), b.length);
}

} // namespace

void SipStackRig::registerAor(const std::string &aor)
{
  auto r = zeroed<SipRegisterReq>();
  // The text must be shorter than the field: rigCopy leaves the field empty otherwise, and the
  // request is sent all the same.
  rigCopy(r.aor, aor);
  send(SIP_Register_Req, r);
}

void SipStackRig::invite(int32_t userID, const std::string &from, const std::string &to,
                         const std::string &sdp)
{
  auto r = std::make_unique<SipInviteReq>(zeroed<SipInviteReq>());
  r->hdr = SipApiHeader{userID, -1, 0};
  rigCopy(r->localAor, from);
  rigCopy(r->destination, to);
  // An ordinary call has no referring call or dialog. These are set to -1 explicitly because
  // zeroing left 0 there.
  r->referringCall = SipApiHeader{-1, -1, 0};
  r->referringDialog = -1;
  setBody(&r->body, sdp);
  // Both r.get() and the size are needed. Without the size the template overload would be chosen
  // and send the bytes of the pointer instead of the record.
  send(SIP_Invite_Req, r.get(), sizeof *r);
}

void SipStackRig::alert(const SipApiHeader &hdr)
{
  SipApiHeaderMsg m{hdr, 0};
  send(SIP_Alert_Req, m);
}

void SipStackRig::answer(const SipApiHeader &hdr, const std::string &local, const std::string &sdp)
{
  auto r = std::make_unique<SipInviteRes>(zeroed<SipInviteRes>());
  r->hdr = hdr;
  rigCopy(r->localAddr, local);
  setBody(&r->body, sdp);
  send(SIP_Invite_Res, r.get(), sizeof *r);
}

// The body stays zeroed, so the acknowledgement carries no SDP.
void SipStackRig::confirmAck(const SipApiHeader &hdr)
{
  auto r = std::make_unique<SipBodyMsg>(zeroed<SipBodyMsg>());
  r->hdr = hdr;
  send(SIP_Invite_Cnf_Ack, r.get(), sizeof *r);
}

void SipStackRig::bye(const SipApiHeader &hdr)
{
  auto r = zeroed<SipByeMsg>();
  r.hdr = hdr;
  r.reason.cause = -1;
  send(SIP_Bye_Req, r);
}

void SipStackRig::byeRes(const SipApiHeader &hdr)
{
  SipApiHeaderMsg m{hdr, 0};
  send(SIP_Bye_Res, m);
}

// On false neither output is touched. The cause is read up to its terminator or the end of the
// field, whichever comes first.
bool SipStackRig::regStatus(const BridgeRec &r, int *pStatus, std::string *pCause)
{
  const SipRegStatusInd *s = r.as<SipRegStatusInd>();
  if (!s)
    return false;
  *pStatus = s->status;
  *pCause = std::string(s->cause, strnlen(s->cause, sizeof s->cause));
  return true;
}

void SipStackRig::update(const SipApiHeader &hdr, const std::string &sdp)
{
  auto r = std::make_unique<SipUpdateReq>(zeroed<SipUpdateReq>());
  r->hdr = hdr;
  // An empty sdp leaves the body zeroed, which makes this the refresh form.
  setBody(&r->body, sdp);
  send(SIP_Update_Req, r.get(), sizeof *r);
}

void SipStackRig::updateRes(const SipApiHeader &hdr, const std::string &sdp)
{
  auto r = std::make_unique<SipUaBodyOnly>(zeroed<SipUaBodyOnly>());
  r->hdr = hdr;
  setBody(&r->body, sdp);
  send(SIP_Update_Res, r.get(), sizeof *r);
}

// Uses the same record type as updateRes(), but leaves the body empty.
void SipStackRig::updateCnfAck(const SipApiHeader &hdr)
{
  auto r = std::make_unique<SipUaBodyOnly>(zeroed<SipUaBodyOnly>());
  r->hdr = hdr;
  send(SIP_Update_Cnf_Ack, r.get(), sizeof *r);
}

void SipStackRig::refer(const SipApiHeader &hdr, const std::string &target)
{
  auto r = zeroed<SipReferReq>();
  r.hdr = hdr;
  rigCopy(r.referTo, target);
  r.replaced = SipApiHeader{-1, -1, 0};
  send(SIP_Refer_Req, r);
}

// The payload bytes do not say what they are, so msgId picks the record type and as() checks the
// size. Another message or a short record gives "", the same as an empty body.
std::string SipStackRig::body(const BridgeRec &r)
{
  if (r.msgId == SIP_Invite_Ind && r.as<SipInviteInd>())
    return bodyText(r.as<SipInviteInd>()->body);
  if (r.msgId == SIP_Invite_Cnf && r.as<SipInviteCnf>())
    return bodyText(r.as<SipInviteCnf>()->body);
  if (r.msgId == SIP_Invite_Res_Ack && r.as<SipInviteResAck>())
    return bodyText(r.as<SipInviteResAck>()->body);
  if (r.msgId == SIP_Update_Ind && r.as<SipUpdateInd>())
    return bodyText(r.as<SipUpdateInd>()->body);
  return "";
}
