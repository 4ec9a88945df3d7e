/*
 * Wraps a sofia-sip message and a separate memory home in one handle: decoding creates both,
 * encoding takes its text from the home, and freeing releases both.
 */
#include "sofia_ref.h"

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>

struct SofiaMsg {
  msg_t *msg;
  su_home_t *home;
};

SofiaMsg *sofia_decode(const char *data, size_t len)
{
  msg_t *m = msg_make(sip_default_mclass(), 0, data, static_cast<ssize_t>(len));
  // Only requests are accepted: a parsed response has no sip_request, so it is destroyed and
  // reported as null.
  if (!m || !sip_object(m) || !sip_object(m)->sip_request) {
    if (m)
      msg_destroy(m);
    return nullptr;
  }
  return new SofiaMsg{m, static_cast<su_home_t *>(su_home_new(sizeof(su_home_t)))};
}

size_t sofia_encode(SofiaMsg *msg)
{
  size_t len = 0;
  char *s = msg_as_string(msg->home, msg->msg, nullptr, 0, &len);
  // Freed at once so that repeated calls do not pile up text in the home; afterwards s is only
  // compared with null.
  su_free(msg->home, s);
  return s ? len : 0;
}

bool sofia_copy(SofiaMsg *msg)
{
  msg_t *c = msg_dup(msg->msg);
  if (c)
    msg_destroy(c);
  return c != nullptr;
}

void sofia_free(SofiaMsg *msg)
{
  if (!msg)
    return;
  su_home_unref(msg->home);
  msg_destroy(msg->msg);
  delete msg;
}
