// Challenges from the network: decode a 401/407/2xx, choose a scheme, build the Digest
// answer to every Digest value, and decode every gssapi-data token.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sipauth.h"
#include "sipauthpriv.h"
#include "sipframe.h"

// Runs once per input. The decoder, message, user and context are static and keep their contents
// between inputs, so each is set up again before use. Results are mostly ignored, since the run
// looks for crashes and not for right answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SipPartialDecoder decoder;
  static SipMsg msg;
  static SipAuthUser user;
  static LCtx ctx;
  SIPAUTH_initUser(&user);
  SIPAUTH_setCredentials(&user, "alice@example.org", "secret", "");
  SipAuthCredential table[SIPAUTH_NUM_CREDENTIALS] = {{1, "example.org", "alice", "secret"}};
  SIPAUTH_setCredentialTable(&user, table);
  SIPAUTH_lctx_init(&ctx);

  SipMsg_init(&msg, false);
  SipPartialDecoder_reset(&decoder, &msg);
  uint32_t rem = 0;
  int r = SipPartialDecoder_process(&decoder, reinterpret_cast<const char *>(data),
                                    static_cast<uint32_t>(size), false, &rem);
  // Flawed messages go on as well as complete ones, so the authentication code also meets headers
  // that did not parse properly.
  if (r != SIP_PARTIAL_COMPLETE && r != SIP_PARTIAL_FLAWED)
    return 0;

  SIPAUTH_isStale(&msg);
  int index = -1;
  sipauth_chooseScheme(&msg, 0, &index);
  for (int id : {SIP_HDR_WWW_AUTHENTICATE, SIP_HDR_PROXY_AUTHENTICATE}) {
    for (int i = 0; i < SipMsg_count(&msg, id); i++) {
      const SipHeader *h = SipMsg_constListValue(&msg, id, i);
      const char *token = sipauth_challengeParam(&msg, h, "gssapi-data");
      char text[SIPAUTH_TOKEN_SIZE];
      uint8_t raw[SIPAUTH_B64_MAX_DECODED];
      // Decoding is tried only when the unquoted token fits text.
      if (token && sipauth_unquote(token, text, sizeof text))
        SIPAUTH_base64Decode(text, raw, sizeof raw);
      if (h && (h->flags & 1) && h->u.pText && g_ascii_strcasecmp(h->u.pText, "Digest") == 0) {
        // The context is shared by all challenges in the message, so it is reset before each
        // Digest answer.
        SIPAUTH_lctx_reset(&ctx);
        if (SIPAUTH_digestAuthorization(&msg, i, &user, &ctx, nullptr, "", 0)) {
          static SipMsg out;
          SipMsg_init(&out, true);
          SIPAUTH_Msg_addAuth(&out, &ctx.header);
        }
      }
    }
  }
  // Mode and state are forced by hand, so the 2xx handling runs as if in the second NTLM step,
  // whatever the loop above left in the context.
  ctx.mode = SIPAUTH_MODE_NTLM;
  ctx.state = SIPAUTH_STATE_STEP2;
  SIPAUTH_lctx_2xx(&msg, &user, &ctx);
  return 0;
}
