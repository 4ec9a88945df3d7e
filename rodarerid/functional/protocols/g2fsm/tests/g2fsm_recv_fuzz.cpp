// What the bridge reads from its neighbours' records: a sequence of messages, each one byte
// naming the message, two bytes of length (little-endian) and the payload as given, posted to
// a bridge with an outgoing, an answered and an incoming call and a provisioning subscription.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dnsresolver.h"
#include "g2fsmfakes.h"
#include "icefsm.h"
#include "sipevnotify.h"
#include "sipoosessioninfo.h"
#include "sipstackmsgs.h"
#include "sipua.h"

namespace
{

struct Source {
  uint32_t spec;
  uint32_t msgId;
};

const Source kMessages[] = {
    {FSMSPEC_SipStack, SIP_Config_Cnf},
    {FSMSPEC_SipStack, SIP_Config_Rej},
    {FSMSPEC_SipStack, SIP_Reg_Status_Ind},
    {FSMSPEC_SipStack, SIP_Invite_Cnf},
    {FSMSPEC_SipStack, SIP_Invite_Ind},
    {FSMSPEC_SipStack, SIP_Invite_Res_Ack},
    {FSMSPEC_SipStack, SIP_Invite_Rej},
    {FSMSPEC_SipStack, SIP_Bye_Ind},
    {FSMSPEC_SipStack, SIP_Bye_Cnf},
    {FSMSPEC_SipStack, SIP_Internal_Exception},
    {FSMSPEC_SipStack, SIP_Prov_Ind},
    {FSMSPEC_SipStack, SIP_Update_Cnf},
    {FSMSPEC_SipStack, SIP_Update_Rej},
    {FSMSPEC_SipStack, SIP_Update_Ind},
    {FSMSPEC_SipStack, SIP_Update_Req_Ind},
    {FSMSPEC_SipStack, SIP_Update_Res_Ack},
    {FSMSPEC_SipStack, SIP_Info_Cnf},
    {FSMSPEC_SipStack, SIP_Info_Rej},
    {FSMSPEC_SipStack, SIP_Info_Ind},
    {FSMSPEC_SipStack, SIP_Refer_Ind},
    {FSMSPEC_SipStack, SIP_Refer_Cnf},
    {FSMSPEC_SipStack, SIP_Refer_Rej},
    {FSMSPEC_SipStack, SIP_Refer_Start_Ind},
    {FSMSPEC_SipStack, SIP_NotifyRefer_Ind},
    {FSMSPEC_SipStack, SIP_Event_Cap_Ind},
    {FSMSPEC_SipStack, SIP_Event_Ind},
    {FSMSPEC_SipStack, SIP_Subscribe_Cnf},
    {FSMSPEC_SipStack, SIP_Subscribe_Rej},
    {FSMSPEC_SipStack, SIP_Un_Subscribe_Cnf},
    {FSMSPEC_SipStack, SIP_Publish_Cnf},
    {FSMSPEC_SipStack, SIP_Publish_Rej},
    {FSMSPEC_SipStack, SIP_Message_Cnf},
    {FSMSPEC_SipStack, SIP_Message_Rej},
    {FSMSPEC_SipStack, SIP_Message_Ind},
    {FSMSPEC_SipStack, SIP_Oosessioninfo_Cnf},
    {FSMSPEC_SipStack, SIP_Oosessioninfo_Rej},
    {FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Cnf},
    {FSMSPEC_SipStack, SIP_Reset_To_Idle_Cnf},
    {FSMSPEC_dnsresolver, DNS_Config_Cnf},
    {FSMSPEC_dnsresolver, DNS_Force_To_Idle_Cnf},
    {FSMSPEC_dnsresolver, DNSRESOLVER_HostByName_Cnf},
    {FSMSPEC_dnsresolver, DNSRESOLVER_HostByName_Rej},
    {FSMSPEC_dnsresolver, DNSRESOLVER_Turn_HostByName_Cnf},
    {FSMSPEC_dnsresolver, DNSRESOLVER_Turn_HostByName_Rej},
    {FSMSPEC_ice_fsm, ICE_Completed_Ind},
    {FSMSPEC_ice_fsm, ICE_Update_Res_Cont},
    {FSMSPEC_SipTrnsp, SipTrnsp_Open_Listen_Resp},
};
constexpr size_t kCount = sizeof kMessages / sizeof kMessages[0];

// Where the records the bridge reads carry a body. Its text is a block of the sender's, which
// bytes cannot name: the input gives the length, and the text is made from the payload's bytes.
struct BodyAt {
  uint32_t msgId;
  size_t offset;
  size_t size; // of the whole record
};

#define BODY_AT(id, T, field)                                                                      \
  BodyAt                                                                                           \
  {                                                                                                \
    id, offsetof(T, field), sizeof(T)                                                              \
  }
const BodyAt kBodies[] = {
    BODY_AT(SIP_Invite_Cnf, SipInviteCnf, body),
    BODY_AT(SIP_Invite_Ind, SipInviteInd, body),
    BODY_AT(SIP_Invite_Res_Ack, SipInviteResAck, body),
    BODY_AT(SIP_Update_Cnf, SipUpdateInd, body),
    BODY_AT(SIP_Update_Ind, SipUpdateInd, body),
    BODY_AT(SIP_Info_Ind, SipUaBodyOnly, body),
    BODY_AT(SIP_Event_Ind, SipEvNotifyEventInd, body),
    BODY_AT(SIP_Message_Ind, SipMessageReq, body),
    BODY_AT(SIP_Oosessioninfo_Cnf, SipOosessioninfoCnf, body),
    BODY_AT(ICE_Update_Res_Cont, ICE_UPDATE_RES_CONT, sdp),
};

void giveBody(uint32_t msgId, std::vector<uint8_t> &payload)
{
  for (const BodyAt &b : kBodies) {
    if (b.msgId != msgId || payload.size() < b.size)
      continue;
    auto *body = reinterpret_cast<SIP_BODY *>(payload.data() + b.offset);
    uint32_t n = body->length % 4096;
    body->pContent = nullptr;
    body->length = 0;
    std::string text(n, '\0');
    for (uint32_t i = 0; i < n; i++)
      text[i] = char(payload[i % payload.size()]);
    SipBody_setText(body, text.data(), n);
  }
}

const char kSdp[] = "v=0\r\ns=-\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  BridgeRig rig;
  if (!rig.started())
    return 0;
  rig.ready();
  g2fsm_config_req("127.0.0.1", nullptr, 0, "alice", 0, "pw", 0, "udp", 0, "", 0,
                   "turn.example.com", "", "");
  g2fsm_invite_req(kSdp, 1, "bob@example.com", 0, "example.com", "", -1);
  g2fsm_invite_req(kSdp, 2, "bob@example.com", 0, "example.com", "", -1);
  g2fsm_provisioning_subscribe_req("p@example.com", "alice", "example.com", "", 7, 0, "ua-profile",
                                   0);
  rig.drain();
  auto cnf = zeroed<SipInviteCnf>();
  cnf.hdr = SipApiHeader{2, 1, 0};
  rig.post(FSMSPEC_SipStack, SIP_Invite_Cnf, cnf);
  size_t at = 0;
  for (int n = 0; n < 64 && size - at >= 3; n++) {
    const Source &s = kMessages[data[at] % kCount];
    size_t len = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
    at += 3;
    if (len > size - at)
      len = size - at;
    // An empty message where the record holds nothing, else the bytes as given.
    std::vector<uint8_t> payload(data + at, data + at + len);
    giveBody(s.msgId, payload);
    rig.post(s.spec, s.msgId, payload.empty() ? nullptr : payload.data(), payload.size());
    SipBlock_releaseRange(payload.data(), payload.size());
    at += len;
    // Requests of the call agent in between, so the answers meet live records.
    g2fsm_info_req(2);
    g2fsm_alert_req(0, 3);
    g2fsm_update_res(2, kSdp);
    rig.drain();
  }
  rig.advance(30000);
  return 0;
}
