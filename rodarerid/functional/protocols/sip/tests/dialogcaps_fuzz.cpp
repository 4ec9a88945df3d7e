// Received messages: decode, read the far end's capabilities and user-agent class, then make
// every server type's header changes and encode the result.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "serverprops.h"
#include "sipdialogfunc.h"
#include "sipframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SipPartialDecoder decoder;
  static SipMsg msg;
  SipMsg_init(&msg, false);
  SipPartialDecoder_reset(&decoder, &msg);
  uint32_t rem = 0;
  int r = SipPartialDecoder_process(&decoder, reinterpret_cast<const char *>(data),
                                    static_cast<uint32_t>(size), false, &rem);
  if (r != SIP_PARTIAL_COMPLETE && r != SIP_PARTIAL_FLAWED)
    return 0;
  ServerProps props;
  serverprops_for_type(&props, 0, nullptr);
  SipRemoteCaps caps{0, 0, 0};
  sipdialog_read_remote_caps(&caps, &msg, &props);
  for (int id : {SIP_HDR_SERVER, SIP_HDR_USER_AGENT}) {
    const SipHeader *h = SipMsg_constHeader(&msg, id);
    if (h && (h->flags & 1)) {
      SipUaClass c;
      sipdialog_classify_user_agent(h->u.pText, &c);
    }
  }
  // Every property on, both hold types.
  for (int i = 1; i < SIP_SERVER_PROPS_COUNT; i++)
    props.flags[i] = 1;
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  sipua_apply_server_quirks(&msg, &props, size % 3, mac, true);
  static std::vector<char> out(1 << 17);
  Stream s;
  Stream_initString(&s, out.data(), int(out.size()));
  SipMsg_encode(&msg, &s);
  return 0;
}
