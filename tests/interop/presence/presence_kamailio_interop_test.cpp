// Our presence documents through a real presence server: kamailio stores each PUBLISHed
// document, re-aggregates it and sends it back in the NOTIFY of a SUBSCRIBE, which must read
// back to the status, open flag and note we published.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "kamailio.h"
#include "kezpresencecontext.h"
#include "sipframe.h"
#include "sipmsg.h"
#include "stream.h"

namespace
{

struct Received {
  std::unique_ptr<SipMsg> msg = std::make_unique<SipMsg>();
  std::string raw;
};

class Peer
{
public:
  explicit Peer(int server_port)
  {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_server.sin_family = AF_INET;
    m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_server.sin_port = htons(server_port);
    m_server_port = server_port;
  }
  ~Peer() { close(m_fd); }

  // A request from a text template; @extra holds its own header lines.
  void request(const std::string &method, const std::string &user, const std::string &extra,
               const std::string &body = "")
  {
    m_seq++;
    std::string me = "127.0.0.1:" + std::to_string(m_port);
    std::string text =
        method + " sip:" + user + "@127.0.0.1:" + std::to_string(m_server_port) +
        " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK" + std::to_string(m_seq) + "x" +
        std::to_string(getpid()) + "\r\nMax-Forwards: 70\r\nFrom: <sip:watcher@127.0.0.1>;tag=w" +
        std::to_string(m_seq) + "\r\nTo: <sip:" + user +
        "@127.0.0.1>\r\nCall-ID: " + std::to_string(m_seq) + "-" + std::to_string(getpid()) +
        "@test\r\nCSeq: 1 " + method + "\r\nContact: <sip:watcher@" + me + ">\r\n" + extra +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&m_server),
           sizeof m_server);
  }

  // The next datagram decoded with our codec; false after three seconds of silence.
  bool receive(Received &r)
  {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0)
      return false;
    char buf[65536];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    r.raw.assign(buf, (size_t)n);
    auto decoder = std::make_unique<SipPartialDecoder>();
    SipPartialDecoder_reset(decoder.get(), r.msg.get());
    uint32_t rest = 0;
    int result = SipPartialDecoder_process(decoder.get(), buf, (uint32_t)n, false, &rest);
    EXPECT_EQ(result, SIP_PARTIAL_COMPLETE) << SipPartialDecoder_errorText(decoder.get()) << "\n"
                                            << r.raw;
    return result == SIP_PARTIAL_COMPLETE;
  }

  void answer_ok(const SipMsg *request)
  {
    auto resp = std::make_unique<SipMsg>();
    ASSERT_TRUE(SipMsg_createResponse(resp.get(), request, 200, "OK"));
    char buf[65536];
    Stream s;
    Stream_initString(&s, buf, sizeof buf);
    ASSERT_TRUE(SipMsg_encode(resp.get(), &s));
    sendto(m_fd, buf, (size_t)Stream_getLength(&s), 0, reinterpret_cast<sockaddr *>(&m_server),
           sizeof m_server);
  }

  // PUBLISHes @document for @user; the server's final status.
  int publish(const std::string &user, const std::string &document)
  {
    request("PUBLISH", user,
            "Event: presence\r\nExpires: 3600\r\nContent-Type: application/pidf+xml\r\n", document);
    Received r;
    while (receive(r))
      if (!r.msg->bIsRequest && r.msg->statusCode >= 200)
        return r.msg->statusCode;
    return 0;
  }

  // SUBSCRIBEs once (Expires 0) and returns the body of the NOTIFY, answering it.
  bool fetch(const std::string &user, std::string &body, int &subscribe_status)
  {
    request("SUBSCRIBE", user, "Event: presence\r\nAccept: application/pidf+xml\r\nExpires: 0\r\n");
    bool notified = false;
    subscribe_status = 0;
    Received r;
    while ((!notified || subscribe_status == 0) && receive(r)) {
      if (r.msg->bIsRequest && SipMsg_methodIdOf(r.msg.get()) == SIP_METHOD_NOTIFY) {
        body.assign(r.msg->pBody ? r.msg->pBody : "", r.msg->contentLength);
        answer_ok(r.msg.get());
        notified = true;
      } else if (!r.msg->bIsRequest && r.msg->statusCode >= 200) {
        subscribe_status = r.msg->statusCode;
      }
    }
    return notified;
  }

private:
  int m_fd;
  int m_port;
  int m_server_port;
  int m_seq = 0;
  sockaddr_in m_server{};
};

TEST(PresenceKamailioInterop, PublishedStatusComesBackInTheNotify)
{
  if (!Kamailio::available())
    GTEST_SKIP() << "kamailio not installed (scripts/setup.sh installs it)";
  SipMsg_setDecodeWarnings(false);
  Kamailio kamailio;
  KamailioOptions options;
  options.fragments = {"presence"};
  options.users = {};
  options.tables = {"presentity", "active_watchers", "watchers", "xcap"};
  ASSERT_TRUE(kamailio.start(options)) << kamailio.error();
  Peer peer(kamailio.udpPort());
  const char *notes[] = {"Gone & home", "Around <here>", "Lunch", "Do not \"disturb\"",
                         "In a call"};
  for (gint status = 0; status <= 4; status++) {
    std::string user = "user" + std::to_string(status);
    KezPresenceContext *mine =
        kez_presence_context_new((user + "@127.0.0.1").c_str(), status, notes[status]);
    gchar *document = kez_presence_context_to_simple_presence_document(mine);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(peer.publish(user, document), 200) << "status " << status;
    g_free(document);
    g_object_unref(mine);

    std::string body;
    int subscribed = 0;
    ASSERT_TRUE(peer.fetch(user, body, subscribed)) << "no NOTIFY for status " << status;
    EXPECT_EQ(subscribed / 100, 2) << subscribed;
    KezPresenceContext *back =
        kez_presence_context_new_from_simple_presence_document(body.data(), (gint)body.size());
    ASSERT_NE(back, nullptr) << body;
    gchar *presentity = NULL, *note = NULL;
    gint read_status = -9;
    g_object_get(back, "presentity", &presentity, "status", &read_status, "note", &note, NULL);
    EXPECT_STREQ(presentity, ("sip:" + user + "@127.0.0.1").c_str());
    EXPECT_EQ(read_status, status) << body;
    EXPECT_EQ(kez_presence_context_is_open(back), status != 0) << body;
    EXPECT_STREQ(note, notes[status]) << body;
    g_free(presentity);
    g_free(note);
    g_object_unref(back);
  }

  // Nobody published this presentity: the NOTIFY has no body, which reads as nothing.
  std::string body = "unset";
  int subscribed = 0;
  ASSERT_TRUE(peer.fetch("nobody", body, subscribed));
  EXPECT_EQ(body, "");
  EXPECT_EQ(kez_presence_context_new_from_simple_presence_document(body.data(), (gint)body.size()),
            nullptr);
  kamailio.stop();
  if (HasFailure())
    std::cout << "kamailio log:\n" << kamailio.log() << std::endl;
}

} // namespace
