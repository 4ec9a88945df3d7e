// Event notification and the out-of-session requests through the real SipUa, between
// stand-ins of the stack, the transaction layer and the dialogs, on the test clock.
#include <cstring>

#include "sipevnotify.h"
#include "sipoosessioninfo.h"
#include "sipua.h"
#include "sipua_harness.h"

namespace
{

// Builds the answer a server would give to a request we sent, by copying the headers that tie the
// two together. The extra argument must be empty or whole lines ending in a line feed, since
// Content-Length is appended right after it.
std::string answerTo(const std::string &request, int status, const std::string &reason,
                     const std::string &extra, const std::string &body = "")
{
  std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\n";
  size_t pos = 0;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    // An empty line ends the headers, so lines of a request body are never taken for headers.
    if (end == std::string::npos || end == pos)
      break;
    std::string line = request.substr(pos, end - pos);
    pos = end + 2;
    // Calling rfind with position 0 is a plain prefix test. Each Via line is copied in its
    // original order.
    for (const char *h : {"Via:", "From:", "Call-ID:", "CSeq:"})
      if (line.rfind(h, 0) == 0)
        out += line + "\n";
    // The first answer adds the far end's tag. A request inside the dialog already carries one,
    // which is kept, so that the dialog's identity does not change.
    if (line.rfind("To:", 0) == 0)
      out += line + (line.find("tag=") == std::string::npos ? ";tag=srv1" : "") + "\n";
  }
  return out + extra + "Content-Length: " + std::to_string(body.size()) + "\n\n" + body;
}

// Finds the first header of that name, with its case as written. The leading CRLF in the search
// keeps the name from matching inside another header's value. A missing header gives an empty
// string, which several tests use to check absence.
std::string header(const std::string &msg, const std::string &name)
{
  size_t p = msg.find("\r\n" + name + ": ");
  if (p == std::string::npos)
    return "";
  // The 4 covers the CRLF before the name and the colon and space after it.
  p += name.size() + 4;
  return msg.substr(p, msg.find("\r\n", p) - p);
}

std::string tagOf(const std::string &value)
{
  size_t p = value.find("tag=");
  // For "x;tag=ab;q" p is 2 and the next semicolon is at 8, so 8 - 2 - 4 = 2 characters are taken.
  // Without a later semicolon the unsigned count becomes huge and substr stops at the end of the
  // text.
  return p == std::string::npos ? "" : value.substr(p + 4, value.find(';', p + 4) - p - 4);
}

class SipEvNotifyTest : public SipUaHarness
{
protected:
  void SetUp() override
  {
    SipUaHarness::SetUp();
    configure();
    // Whatever the configuration caused to be recorded is dropped, so each test counts from zero.
    clear();
  }

  SipEvNotifyPriv *ev() { return static_cast<SipEvNotifyPriv *>(instData(FSMSPEC_SipEvNotify, 0)); }
  // The pointers lead into the harness's records and are valid only until clear(); a test that
  // needs a request longer copies the UaRec.
  std::vector<const UaRec *> sent() { return at(FSMSPEC_SipTrLay, SIPTrans_Req); }
  std::vector<const UaRec *> answers() { return at(FSMSPEC_SipTrLay, SIPTrans_Res); }

  // Fields not set here are zero from the memset. The two ids differ by 1000, so a mix-up between
  // them would show in an answer.
  void subscribe(const char *event, const char *to, int32_t expires = 3600, int32_t id = 1,
                 int32_t delay = 0)
  {
    auto r = std::make_unique<SipEvNotifySubscribeReq>();
    memset(static_cast<void *>(r.get()), 0, sizeof *r);
    r->ids[0] = id;
    r->ids[2] = id + 1000;
    snprintf(r->event, sizeof r->event, "%s", event);
    r->expires = expires;
    r->delay = delay;
    snprintf(r->addr.toUri, sizeof r->addr.toUri, "%s", to);
    snprintf(r->addr.fromUri, sizeof r->addr.fromUri, "sip:alice@example.org");
    send(FSMSPEC_SipStack, SipEvNotify_Subscribe_Req, FSMSPEC_SipEvNotify, 0, r.get(), sizeof *r);
  }

  // No id is filled in, so the subscription has to be found by its event and addresses. They must
  // therefore match those given to subscribe().
  void unsubscribe(const char *event, const char *to)
  {
    auto r = std::make_unique<SipEvNotifyUnSubscribeReq>();
    memset(static_cast<void *>(r.get()), 0, sizeof *r);
    snprintf(r->event, sizeof r->event, "%s", event);
    snprintf(r->addr.toUri, sizeof r->addr.toUri, "%s", to);
    snprintf(r->addr.fromUri, sizeof r->addr.fromUri, "sip:alice@example.org");
    send(FSMSPEC_SipStack, SipEvNotify_Un_Subscribe_Req, FSMSPEC_SipEvNotify, 0, r.get(),
         sizeof *r);
  }

  // The sign-out's un-registration, as the stack starts it; unregistered() tells when SipUa
  // confirmed it (no registration is up, so the event process is the one answer awaited).
  void unregister()
  {
    send(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Req, FSMSPEC_SipUa, 0, nullptr, 0);
  }
  bool unregistered() { return !at(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Cnf).empty(); }

  int usedSubs()
  {
    // Entries can be freed in any order, so the whole table is counted instead of stopping at the
    // first unused one.
    int used = 0;
    for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++)
      used += ev()->pSubs[i].bUsed;
    return used;
  }

  void respond(const UaRec *req, int status, const std::string &reason, const std::string &extra)
  {
    // The cookie of the request leads the answer back to the subscription, publication or search
    // that sent it.
    fromTrLay(SIPTrans_Cnf, answerTo(req->sip, status, reason, extra),
              req->as<SipTransMsg>()->tuCookie);
  }

  // A NOTIFY of the subscription whose SUBSCRIBE went out as req.
  void notify(const UaRec *req, const std::string &callId, const std::string &ourTag,
              const std::string &extra, const std::string &body, int32_t transId = 8)
  {
    // The roles are reversed compared with the SUBSCRIBE: From is the notifier with the srv1 tag
    // that answerTo() gives out, and To carries our own tag. The transaction number also forms the
    // branch and the CSeq, so different numbers make different NOTIFYs.
    std::string n = "NOTIFY sip:alice@192.0.2.1:5070 SIP/2.0\n"
                    "Via: SIP/2.0/TCP 192.0.2.9;branch=z9hG4bKn" +
                    std::to_string(transId) +
                    "\nFrom: <sip:bob@example.org>;tag=srv1\n"
                    "To: <sip:alice@example.org>;tag=" +
                    ourTag + "\nCall-ID: " + callId + "\nCSeq: " + std::to_string(transId) +
                    " NOTIFY\nMax-Forwards: 70\n" + "Event: " + header(req->sip, "Event") + "\n" +
                    extra;
    if (!body.empty())
      n += "Content-Type: application/pidf+xml\nContent-Length: " + std::to_string(body.size()) +
           "\n\n" + body;
    else
      n += "Content-Length: 0\n\n";
    // The cookie is -1 because this request starts at the far end and answers none of ours.
    fromTrLay(SIPTrans_Ind, n, -1, transId);
  }
};

TEST_F(SipEvNotifyTest, SubscribeNotifyAndRefresh)
{
  subscribe("presence", "sip:bob@example.org");
  ASSERT_EQ(sent().size(), 1u);
  const UaRec *req = sent()[0];
  EXPECT_EQ(req->sip.rfind("SUBSCRIBE sip:bob@example.org SIP/2.0", 0), 0u) << req->sip;
  EXPECT_EQ(header(req->sip, "Event"), "presence");
  EXPECT_EQ(header(req->sip, "Expires"), "3600");
  EXPECT_EQ(header(req->sip, "Accept"), "application/pidf+xml");
  respond(req, 200, "OK", "Expires: 3600\n");
  auto cnf = at(FSMSPEC_SipStack, SipEvNotify_Subscribe_Cnf);
  ASSERT_EQ(cnf.size(), 1u);
  EXPECT_EQ(cnf[0]->as<SipEvNotifySubscribeCnf>()->ids[0], 1);
  // The refresh is planned at three quarters of the granted time: 3600 * 3 / 4 = 2700 s.
  EXPECT_EQ(ev()->pSubs[0].countdown, 2700);

  std::string callId = header(req->sip, "Call-ID");
  std::string ourTag = tagOf(header(req->sip, "From"));
  const std::string pidf = "<?xml version=\"1.0\"?><presence/>";
  notify(req, callId, ourTag, "Subscription-State: active;expires=3600\n", pidf);
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0]->sip.rfind("SIP/2.0 200", 0), 0u);
  auto ind = at(FSMSPEC_SipStack, SipEvNotify_Event_Ind);
  ASSERT_EQ(ind.size(), 1u);
  const auto *e = ind[0]->as<SipEvNotifyEventInd>();
  EXPECT_EQ(std::string(SipBody_text(&e->body), e->body.length), pidf);
  EXPECT_STREQ(e->subscriptionState, "active");
  EXPECT_STREQ(e->event, "presence");

  // The refresh goes at the first tick that leaves less than 10 s.
  advance(269 * 10000);
  // The countdown falls by 10 with each 10 s tick. After 269 ticks it is 2700 - 2690 = 10, not yet
  // below 10, so nothing may go out; the next tick brings it to 0.
  EXPECT_EQ(sent().size(), 1u);
  advance(10000);
  ASSERT_EQ(sent().size(), 2u);
  // The refresh must stay in the dialog, with the same Call-ID and the tag learned from the
  // notifier; otherwise the notifier would see a new subscription.
  EXPECT_EQ(header(sent()[1]->sip, "Call-ID"), callId);
  EXPECT_EQ(tagOf(header(sent()[1]->sip, "To")), "srv1");
}

TEST_F(SipEvNotifyTest, NotifyMatchesExactlyAndNeedsSubscriptionState)
{
  subscribe("presence", "sip:bob@example.org");
  const UaRec copy = *sent()[0]; // clear() below drops the records
  const UaRec *req = &copy;
  respond(req, 200, "OK", "Expires: 3600\n");
  std::string callId = header(req->sip, "Call-ID");
  std::string ourTag = tagOf(header(req->sip, "From"));
  const std::string state = "Subscription-State: active\n";
  const std::string small = "<?xml?><p/>";
  // A large document arrives whole (a larger one cannot be held by a message record at all).
  const std::string large = "<?xml?><p>" + std::string(40000, 'x') + "</p>";
  // The opening part has 10 characters and the closing tag 4, so the filler makes the document
  // exactly SIP_BODY_LENGTH_MAX long.
  const std::string largest = "<?xml?><p>" + std::string(SIP_BODY_LENGTH_MAX - 14, 'x') + "</p>";
  struct Case {
    const char *name;
    std::string callId, tag, extra;
    // A reference avoids copying the large documents into the table; the strings it binds to are
    // declared before the table and outlive it.
    const std::string &body;
    int status;
  } cases[] = {
      {"Call-ID prefix only", callId.substr(0, callId.size() - 1), ourTag, state, small, 481},
      {"other To tag", callId, ourTag + "x", state, small, 481},
      {"no Subscription-State", callId, ourTag, "", small, 400},
      {"large body", callId, ourTag, state, large, 200},
      {"largest body", callId, ourTag, state, largest, 200},
      {"match", callId, ourTag, state, small, 200},
  };
  int32_t transId = 20;
  // The rows share one subscription. Those after the 481 and 400 answers still expect 200, so a
  // refused NOTIFY must leave the subscription as it was.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    notify(req, c.callId, c.tag, c.extra, c.body, transId++);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0]->sip.rfind("SIP/2.0 " + std::to_string(c.status), 0), 0u);
    auto ind = at(FSMSPEC_SipStack, SipEvNotify_Event_Ind);
    // A refused NOTIFY gets its error answer but must not reach the stack as an event.
    ASSERT_EQ(ind.size(), c.status == 200 ? 1u : 0u);
    if (!ind.empty()) {
      const auto *e = ind[0]->as<SipEvNotifyEventInd>();
      EXPECT_EQ(std::string(SipBody_text(&e->body), e->body.length), c.body);
    }
  }
}

TEST_F(SipEvNotifyTest, EmptyNotifyReportsFailureOnlyForUaProfile)
{
  subscribe("ua-profile;profile-type=device", "sip:alice@example.org", 3600, 1);
  // The first SUBSCRIBE has to be answered before the second can go out, because only one is under
  // way at a time.
  respond(sent()[0], 200, "OK", "Expires: 3600\n");
  subscribe("presence", "sip:bob@example.org", 3600, 2);
  ASSERT_EQ(sent().size(), 2u);
  respond(sent()[1], 200, "OK", "Expires: 3600\n");
  clear();
  // Keep the records: clear() drops them, so re-read the SUBSCRIBEs from the subscriptions.
  for (int i = 0; i < 2; i++) {
    // The two entries are filled in the order of subscribing: index 0 is the ua-profile with id 1,
    // index 1 is presence with id 2.
    const SipEvNotifySubscription &s = ev()->pSubs[i];
    std::string n =
        std::string("NOTIFY sip:alice@192.0.2.1 SIP/2.0\n") +
        "Via: SIP/2.0/TCP 192.0.2.9;branch=z9hG4bKe" + std::to_string(i) +
        "\nFrom: <sip:x@example.org>;tag=srv1\nTo: <sip:alice@example.org>;tag=" + s.fromTag +
        "\nCall-ID: " + s.callId + "\nCSeq: 5 NOTIFY\nEvent: " + s.events[0] +
        "\nSubscription-State: active\nContent-Length: 0\n\n";
    fromTrLay(SIPTrans_Ind, n, -1, 30 + i);
  }
  // An empty document means something different for each event. For the ua-profile it is reported
  // as a failed subscription with 403, while for presence it is a normal event with a body of
  // length 0. Both NOTIFYs are still answered.
  auto rej = at(FSMSPEC_SipStack, SipEvNotify_Subscribe_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]->as<SipEvNotifySubscribeRej>()->status, 403);
  EXPECT_STREQ(rej[0]->as<SipEvNotifySubscribeRej>()->reason, "Check username / password");
  auto ind = at(FSMSPEC_SipStack, SipEvNotify_Event_Ind);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(ind[0]->as<SipEvNotifyEventInd>()->body.length, 0u);
  EXPECT_EQ(ind[0]->as<SipEvNotifyEventInd>()->ids[0], 2);
  EXPECT_EQ(answers().size(), 2u);
}

TEST_F(SipEvNotifyTest, FiftySecondSubscriptionIsRefused)
{
  // The ids run from 0 to 51. Only the last one is refused, and the refusal has to carry that
  // request's own id so that the stack can match it.
  for (int i = 0; i < 52; i++) {
    std::string to = "sip:u" + std::to_string(i) + "@example.org";
    subscribe("presence", to.c_str(), 3600, i);
  }
  auto rej = at(FSMSPEC_SipStack, SipEvNotify_Subscribe_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]->as<SipEvNotifySubscribeRej>()->status, 487);
  EXPECT_STREQ(rej[0]->as<SipEvNotifySubscribeRej>()->reason, "maximum 50 presence subscribes");
  EXPECT_EQ(rej[0]->as<SipEvNotifySubscribeRej>()->ids[0], 51);
  // One SUBSCRIBE at a time.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SipEvNotifyTest, SubscriptionsMatchByUriEqualityNotSubstring)
{
  subscribe("presence", "sip:bob@example.org");
  respond(sent()[0], 200, "OK", "Expires: 3600\n");
  // The stored URI is a prefix of this one, so a substring comparison would wrongly find the
  // existing subscription and add no entry.
  subscribe("presence", "sip:bob@example.org.evil");
  EXPECT_TRUE(ev()->pSubs[1].bUsed);
  // The user part compares case-sensitively, the host not (RFC 3261 19.1.4).
  subscribe("presence", "sip:BOB@EXAMPLE.ORG");
  int used = 0;
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++)
    used += ev()->pSubs[i].bUsed;
  EXPECT_EQ(used, 3);
  // Only the case of the host differs from the first subscription, so that entry is reused and the
  // count stays at 3.
  subscribe("presence", "sip:bob@EXAMPLE.org");
  used = 0;
  for (int i = 0; i < MAX_EVNOTIFY_ENTRIES; i++)
    used += ev()->pSubs[i].bUsed;
  EXPECT_EQ(used, 3);
}

// A subscription that never went out under its Call-ID exists at no notifier: removing it sends
// nothing (a SUBSCRIBE with expires 0 in a new dialog would be a fetch of the state), and the
// sign-out does not wait for it.
TEST_F(SipEvNotifyTest, RemovingASubscriptionThatNeverWentOutSendsNothing)
{
  // Refused (the proxy's 408 for a notifier that never answered): made anew with a new
  // Call-ID, sent again only after its expiry interval.
  subscribe("presence", "sip:bob@example.org", 3600, 1);
  // The refusal also frees the transaction slot, which lets the next SUBSCRIBE go out at once.
  respond(sent()[0], 408, "Request Timeout", "");
  subscribe("presence", "sip:carol@example.org", 3600, 2);
  respond(sent()[1], 408, "Request Timeout", "");
  // Held back by its delay.
  subscribe("presence", "sip:dave@example.org", 3600, 3, 60);
  // Three entries are held but only two requests went out; the delayed one has yet to be sent.
  ASSERT_EQ(sent().size(), 2u);
  ASSERT_EQ(usedSubs(), 3);

  unsubscribe("presence", "sip:bob@example.org");
  EXPECT_EQ(sent().size(), 2u) << sent().back()->sip;
  // The removal is confirmed to the stack even though no message went out, so the requester is not
  // left waiting.
  EXPECT_EQ(at(FSMSPEC_SipStack, SipEvNotify_Un_Subscribe_Cnf).size(), 1u);
  EXPECT_EQ(usedSubs(), 2);

  unregister();
  EXPECT_EQ(sent().size(), 2u) << sent().back()->sip;
  // Neither remaining entry is known to a notifier, so the sign-out finishes without any answer or
  // timer.
  EXPECT_TRUE(unregistered());
  EXPECT_EQ(usedSubs(), 0);
}

// The sign-out waits for the removal of a subscription the notifier took (up to the cleanup
// timer), not for one whose SUBSCRIBE the notifier never answered; both removals go out.
TEST_F(SipEvNotifyTest, SignOutWaitsOnlyForSubscriptionsANotifierTook)
{
  subscribe("presence", "sip:bob@example.org", 3600, 1);
  // Copied because clear() below drops the record, while its Call-ID is still compared afterwards.
  const UaRec bob = *sent()[0];
  respond(&bob, 200, "OK", "Expires: 3600\n");
  subscribe("presence", "sip:carol@example.org", 3600, 2);
  ASSERT_EQ(sent().size(), 2u);
  const UaRec carol = *sent()[1];
  // carol's notifier stays silent; the tick frees the one transaction slot.
  advance(10000);
  clear();

  unregister();
  // Both removals are due, but they share the one slot. The confirmed subscription goes first, as
  // the sign-out depends on its answer.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(header(sent()[0]->sip, "Call-ID"), header(bob.sip, "Call-ID"));
  EXPECT_EQ(header(sent()[0]->sip, "Expires"), "0");
  EXPECT_FALSE(unregistered());
  const UaRec removal = *sent()[0];
  respond(&removal, 200, "OK", "Expires: 0\n");
  // The answer to the first removal ends the wait and also frees the slot, so the second removal
  // follows in the same step.
  EXPECT_TRUE(unregistered());
  // carol's removal still goes out, with her SUBSCRIBE's Call-ID.
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(header(sent()[1]->sip, "Call-ID"), header(carol.sip, "Call-ID"));
  EXPECT_EQ(header(sent()[1]->sip, "Expires"), "0");
}

// A notifier's NOTIFY counts as taking the subscription, as its 2xx does: it may come first.
TEST_F(SipEvNotifyTest, SignOutWaitsForASubscriptionOnlyANotifyConfirmed)
{
  subscribe("presence", "sip:bob@example.org", 3600, 1);
  const UaRec bob = *sent()[0];
  // The SUBSCRIBE itself is never answered; the NOTIFY alone has to mark the subscription as
  // taken.
  notify(&bob, header(bob.sip, "Call-ID"), tagOf(header(bob.sip, "From")),
         "Subscription-State: active;expires=3600\n", "<?xml?><p/>");
  advance(10000);
  clear();
  unregister();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(header(sent()[0]->sip, "Expires"), "0");
  EXPECT_FALSE(unregistered());
  // Nobody answers: the cleanup timer ends the wait after 3 s.
  advance(2900);
  // At 2.9 s the wait must still hold, and at 3.1 s it must be over, which places the cleanup
  // timer between the two.
  EXPECT_FALSE(unregistered());
  advance(200);
  EXPECT_TRUE(unregistered());
}

class SipPublishTest : public SipEvNotifyTest
{
protected:
  // An expires of 0 asks for the publication to be removed. The ids 5 and 55 differ, so the
  // confirmation can be checked for returning the right one.
  void publish(int32_t expires, const char *body = "<?xml version=\"1.0\"?><presence/>")
  {
    auto r = std::make_unique<SipEvNotifyPublishReq>();
    memset(static_cast<void *>(r.get()), 0, sizeof *r);
    r->ids[0] = 5;
    r->ids[2] = 55;
    snprintf(r->event, sizeof r->event, "presence");
    SIPUTILS_setBody(&r->body, body, uint32_t(strlen(body)), "application/pidf+xml", "");
    snprintf(r->addr.toUri, sizeof r->addr.toUri, "sip:alice@example.org");
    snprintf(r->addr.fromUri, sizeof r->addr.fromUri, "sip:alice@example.org");
    r->expires = expires;
    send(FSMSPEC_SipStack, SipEvNotify_Publish_Req, FSMSPEC_SipEvNotify, 0, r.get(), sizeof *r);
  }
};

TEST_F(SipPublishTest, EntityTagRefreshAnd412)
{
  publish(600);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]->sip.rfind("PUBLISH sip:alice@example.org SIP/2.0", 0), 0u);
  // A first PUBLISH has no entity tag yet. The header may appear only once a 2xx has supplied a
  // SIP-ETag.
  EXPECT_EQ(header(sent()[0]->sip, "SIP-If-Match"), "");
  EXPECT_NE(sent()[0]->sip.find("<presence/>"), std::string::npos);
  respond(sent()[0], 200, "OK", "Expires: 600\nSIP-ETag: et1\n");
  ASSERT_EQ(at(FSMSPEC_SipStack, SipEvNotify_Publish_Cnf).size(), 1u);
  EXPECT_EQ(at(FSMSPEC_SipStack, SipEvNotify_Publish_Cnf)[0]->as<SipEvNotifyPublishCnf>()->ids[2],
            55);
  // Like a subscription, a publication is refreshed at three quarters of its time: 600 * 3 / 4 =
  // 450 s. The refresh names the stored tag et1.
  advance(450 * 1000);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(header(sent()[1]->sip, "SIP-If-Match"), "et1");
  respond(sent()[1], 412, "Conditional Request Failed", "");
  auto rej = at(FSMSPEC_SipStack, SipEvNotify_Publish_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]->as<SipEvNotifyPublishRej>()->status, 412);
  publish(600);
  ASSERT_EQ(sent().size(), 3u);
  // After a 412 the server no longer knows et1, so the tag has to be forgotten. Sending it again
  // would only bring the same refusal.
  EXPECT_EQ(header(sent()[2]->sip, "SIP-If-Match"), "");
}

TEST_F(SipPublishTest, MinExpiresAndRemoval)
{
  publish(60);
  respond(sent()[0], 423, "Interval Too Brief", "Min-Expires: 600\n");
  // A 423 is not reported as a failure, because the process raises the time to the server's
  // Min-Expires and sends again by itself at the next 10 s tick.
  EXPECT_TRUE(at(FSMSPEC_SipStack, SipEvNotify_Publish_Rej).empty());
  advance(10000);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(header(sent()[1]->sip, "Expires"), "600");
  respond(sent()[1], 200, "OK", "Expires: 600\nSIP-ETag: et2\n");
  publish(0);
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(header(sent()[2]->sip, "Expires"), "0");
  // The removal must name the tag from the latest answer, or the server could not tell which
  // publication to end.
  EXPECT_EQ(header(sent()[2]->sip, "SIP-If-Match"), "et2");
}

// The publication keeps its document in its own record: a PUBLISH sent again (here after a 423)
// carries it whole, small or as large as a body may be, and the record's text goes with it.
TEST_F(SipPublishTest, KeptDocumentGoesOutWholeAgain)
{
  for (size_t size : {size_t(30), size_t(SIP_BODY_LENGTH_MAX)}) {
    SCOPED_TRACE(size);
    clear();
    // Subtracting the 14 characters of markup gives a document of exactly the wanted size, either
    // 30 or the largest allowed.
    std::string doc = "<?xml?><p>" + std::string(size - 14, 'd') + "</p>";
    publish(60, doc.c_str());
    ASSERT_EQ(sent().size(), 1u);
    respond(sent()[0], 423, "Interval Too Brief", "Min-Expires: 600\n");
    advance(10000);
    ASSERT_EQ(sent().size(), 2u);
    for (const UaRec *r : sent()) {
      // Checked first because substr throws if the message is shorter than the document. The body
      // ends the message, so its tail is compared.
      ASSERT_GE(r->sip.size(), doc.size());
      EXPECT_EQ(r->sip.substr(r->sip.size() - doc.size()), doc);
    }
    respond(sent()[1], 200, "OK", "Expires: 600\nSIP-ETag: et\n");
    // Removing the publication also lets the next size start without an entity tag or kept
    // document from this round.
    publish(0, doc.c_str());
    ASSERT_EQ(sent().size(), 3u);
    respond(sent()[2], 200, "OK", "Expires: 0\n");
    // Removed, the publication no longer holds its document.
    for (int i = 0; i < SIPEVNOTIFY_PUBLICATIONS; i++) {
      EXPECT_FALSE(ev()->pPubs[i].bUsed);
      EXPECT_EQ(ev()->pPubs[i].body.pContent, nullptr);
    }
  }
}

class SipOosTest : public SipEvNotifyTest
{
protected:
  // The request id is the only link between a search and its result, so each test gives its
  // searches different ids.
  void search(int32_t id)
  {
    auto r = std::make_unique<SipOosessioninfoReq>();
    memset(static_cast<void *>(r.get()), 0, sizeof *r);
    r->requestId = id;
    SIPUTILS_setBody(&r->body, "<q/>", 4, "application/x-search+xml", "");
    snprintf(r->toUri, sizeof r->toUri, "sip:directory@example.org");
    snprintf(r->fromUri, sizeof r->fromUri, "sip:alice@example.org");
    send(FSMSPEC_SipStack, SIP_Oosessioninfo_Req, FSMSPEC_SipOoSessionInfo, 0, r.get(), sizeof *r);
  }
  std::vector<const UaRec *> rejs() { return at(FSMSPEC_SipStack, SIP_Oosessioninfo_Rej); }
};

TEST_F(SipOosTest, AnswersAreReportedAndSlotsFreed)
{
  // A 200 without a body counts as a failure and is rejected with status 0, as there is no result
  // to deliver. A 302 is passed on as it is and not followed to its Contact.
  struct Case {
    int status;
    std::string extra;
    bool bCnf;
    int rejStatus;
    std::string body;
  } cases[] = {
      {200, "Content-Type: application/x-result+xml\n", true, 0, "<r/>"},
      {200, "", false, 0, ""},
      {302, "Contact: <sip:other@example.org>\n", false, 302, ""},
      {404, "", false, 404, ""},
      // A large answer arrives whole (a larger one cannot be held by a message record at all).
      {200, "Content-Type: application/x-result+xml\n", true, 0, std::string(40000, 'r')},
      {200, "Content-Type: application/x-result+xml\n", true, 0,
       std::string(SIP_BODY_LENGTH_MAX, 'r')},
  };
  int32_t id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    clear();
    search(id);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]->sip.rfind("INFO sip:directory@example.org SIP/2.0", 0), 0u);
    std::string resp = answerTo(sent()[0]->sip, c.status, "X", c.extra, c.body);
    // The answer must arrive under the cookie of this very INFO, since several searches may be
    // open at once.
    fromTrLay(SIPTrans_Cnf, resp, sent()[0]->as<SipTransMsg>()->tuCookie);
    if (c.bCnf) {
      auto cnf = at(FSMSPEC_SipStack, SIP_Oosessioninfo_Cnf);
      ASSERT_EQ(cnf.size(), 1u);
      const auto *r = cnf[0]->as<SipOosessioninfoCnf>();
      EXPECT_STREQ(r->body.contentType, "application/x-result+xml");
      EXPECT_EQ(r->requestId, id);
      EXPECT_EQ(std::string(SipBody_text(&r->body), r->body.length), c.body);
    } else {
      ASSERT_EQ(rejs().size(), 1u);
      EXPECT_EQ(rejs()[0]->as<SipOosessioninfoRej>()->status, c.rejStatus);
      EXPECT_EQ(rejs()[0]->as<SipOosessioninfoRej>()->requestId, id);
    }
    id++;
  }
}

TEST_F(SipOosTest, EleventhSearchRefusedAndResetAnswersAll)
{
  for (int i = 1; i <= 11; i++)
    search(i);
  // Unlike subscriptions, ten searches may be under way together. The eleventh is refused locally,
  // so its status is 0 and no INFO goes out.
  EXPECT_EQ(sent().size(), 10u);
  ASSERT_EQ(rejs().size(), 1u);
  EXPECT_EQ(rejs()[0]->as<SipOosessioninfoRej>()->requestId, 11);
  EXPECT_EQ(rejs()[0]->as<SipOosessioninfoRej>()->status, 0);
  // Drops the eleventh's rejection, so that the count below holds just those caused by the reset.
  clear();
  // The reset goes to SipUa, which has to pass it on; each of the ten open searches must then be
  // answered with a rejection.
  send(FSMSPEC_SipStack, SIP_Reset_To_Idle_Req, FSMSPEC_SipUa, 0, nullptr, 0);
  EXPECT_EQ(rejs().size(), 10u);
}

TEST_F(SipOosTest, FailedChallengeAnswersAndFreesTheSlot)
{
  search(1);
  auto req = parseSipText(sent()[0]->sip);
  const std::string www = "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"n\"\n";
  // The repeated request keeps this cookie, so it serves for both challenges.
  int32_t cookie = sent()[0]->as<SipTransMsg>()->tuCookie;
  challenge(req.get(), answerTo(sent()[0]->sip, 401, "Unauthorized", www), cookie);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_NE(sent()[1]->sip.find("Authorization: Digest"), std::string::npos);
  auto req2 = parseSipText(sent()[1]->sip);
  // The second 401 repeats the same realm and nonce, so the credentials already sent were refused.
  // Trying again could loop, so no third INFO goes out and the search ends with a rejection
  // carrying 401.
  challenge(req2.get(), answerTo(sent()[1]->sip, 401, "Unauthorized", www), cookie);
  EXPECT_EQ(sent().size(), 2u);
  ASSERT_EQ(rejs().size(), 1u);
  EXPECT_EQ(rejs()[0]->as<SipOosessioninfoRej>()->status, 401);
}

} // namespace
