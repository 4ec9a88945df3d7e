// Registration, publication and presence subscription through the stack's API (the fake
// user of the whole-stack rig) against kamailio: what the user sends and what it gets back.
#include <gtest/gtest.h>

#include <cstring>

#include "fakebridge.h"
#include "kamailio.h"
#include "sipevnotify.h"

namespace
{

// The presence document that is published; the subscriber later looks for its "open" status in the
// NOTIFY.
const char *kPidf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                    "entity=\"sip:alice@127.0.0.1\"><tuple id=\"a1\"><status><basic>open"
                    "</basic></status></tuple></presence>";

// The order matters: the document is published first, so that the subscription finds it, and
// un-registering comes last because it ends both.
TEST(KamailioApi, PublishSubscribeAndUnregisterThroughTheStack)
{
  if (!Kamailio::available())
    GTEST_SKIP() << "kamailio not installed";
  Kamailio kam;
  KamailioOptions o;
  o.fragments = {"presence"};
  o.tables = {"presentity", "active_watchers", "watchers", "xcap"};
  ASSERT_TRUE(kam.start(o)) << kam.error();
  SipStackRig rig;
  ASSERT_TRUE(rig.start());
  RigConfig c;
  c.user = "alice";
  c.password = "secret";
  c.registrar = "127.0.0.1:" + std::to_string(kam.tcpPort());
  c.transport = "tcp";
  ASSERT_TRUE(rig.configure(SipStackRig::config(c)));

  auto pub = std::make_unique<SipEvNotifyPublishReq>();
  // Clears the whole request, so that options not set below are zero and strings are empty.
  memset(static_cast<void *>(pub.get()), 0, sizeof *pub);
  // The user's own number for the publication, which the confirmation must bring back.
  pub->ids[2] = 31;
  snprintf(pub->event, sizeof pub->event, "presence");
  // The length comes from strlen, so the terminating null is not sent as part of the document.
  SIPUTILS_setBody(&pub->body, kPidf, uint32_t(strlen(kPidf)), "application/pidf+xml", "");
  snprintf(pub->addr.toUri, sizeof pub->addr.toUri, "sip:alice@127.0.0.1");
  snprintf(pub->addr.fromUri, sizeof pub->addr.fromUri, "sip:alice@127.0.0.1");
  pub->expires = 600;
  rig.send(SIP_Publish_Req, pub.get(), sizeof *pub);
  auto pcnf = rig.wait(SIP_Publish_Cnf, 10000);
  ASSERT_TRUE(pcnf) << SipStackRig::names() << kam.log();
  EXPECT_EQ(pcnf->as<SipEvNotifyPublishCnf>()->ids[2], 31);

  auto sub = std::make_unique<SipEvNotifySubscribeReq>();
  memset(static_cast<void *>(sub.get()), 0, sizeof *sub);
  sub->ids[0] = 5;
  snprintf(sub->event, sizeof sub->event, "presence");
  sub->expires = 600;
  snprintf(sub->addr.toUri, sizeof sub->addr.toUri, "sip:alice@127.0.0.1");
  // The watcher is another user than alice, so the document has to travel through kamailio to
  // somebody else.
  snprintf(sub->addr.fromUri, sizeof sub->addr.fromUri, "sip:watcher@127.0.0.1");
  rig.send(SIP_Subscribe_Req, sub.get(), sizeof *sub);
  auto scnf = rig.wait(SIP_Subscribe_Cnf, 10000);
  ASSERT_TRUE(scnf) << SipStackRig::names();
  EXPECT_EQ(scnf->as<SipEvNotifySubscribeCnf>()->ids[0], 5);
  // The confirmation answers the SUBSCRIBE; the document itself arrives separately with the
  // NOTIFY.
  auto ev = rig.wait(SIP_Event_Ind, 10000);
  ASSERT_TRUE(ev) << SipStackRig::names();
  const auto *e = ev->as<SipEvNotifyEventInd>();
  ASSERT_NE(e, nullptr);
  // Built from pointer and length, so the text needs no terminating null.
  std::string body(SipBody_text(&e->body), e->body.length);
  EXPECT_NE(body.find("<basic>open</basic>"), std::string::npos) << body;
  EXPECT_STREQ(e->event, "presence");

  // Un-registering ends the subscription and removes the publication; confirmed once.
  rig.send(SIP_UnRegister_And_UnSubscribe_Req);
  EXPECT_TRUE(rig.wait(SIP_UnRegister_And_UnSubscribe_Cnf, 10000)) << SipStackRig::names();
  // Leaves time for a second confirmation to show up, since un-registering touches both the
  // subscription and the publication but may be confirmed only once.
  rig.settle(500);
  EXPECT_EQ(rig.count(SIP_UnRegister_And_UnSubscribe_Cnf), 1u);
}

} // namespace
