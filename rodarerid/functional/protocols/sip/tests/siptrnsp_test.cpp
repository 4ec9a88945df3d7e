// The transport over real loopback sockets: send and receive paths, checks of received
// messages, destination resolution with fail-over, queue limits, ageing and keep-alives.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sipauth.h"
#include "sipauthpriv.h"
#include "sipframe.h"
#include "siptrnsp_harness.h"
#include "stunlib.h"

namespace
{

std::string options(const std::string &uri, const std::string &branch = "z9hG4bKo1",
                    const std::string &extra = "")
{
  return "OPTIONS " + uri +
         " SIP/2.0\n"
         "Via: SIP/2.0/UDP 0.0.0.0;branch=" +
         branch +
         "\n"
         "Max-Forwards: 70\n" +
         extra +
         "From: <sip:alice@example.org>;tag=a1\n"
         "To: <sip:bob@example.net>\n"
         "Call-ID: c1@example.org\n"
         "CSeq: 1 OPTIONS\n"
         "Content-Length: 0\n\n";
}

std::string uri(int port, const char *transport = nullptr)
{
  std::string u = "sip:bob@127.0.0.1:" + std::to_string(port);
  if (transport)
    u += std::string(";transport=") + transport;
  return u;
}

class TrnspTest : public SipTrnspTest
{
protected:
  // Reads from a connection until the text is there.
  std::string readUntil(int fd, const std::string &what, int timeoutMs = 3000)
  {
    std::string got;
    pump(
        [&] {
          got += readSome(fd);
          return got.find(what) != std::string::npos;
        },
        timeoutMs);
    return got;
  }
  // Returns a negative value if no connection came within pump's time. The descriptor belongs to
  // the caller, who has to close it.
  int acceptOne(TcpListener &l)
  {
    int fd = -1;
    pump([&] { return (fd = l.accept()) >= 0; });
    return fd;
  }
  // A connection of the test's to a listener of the transport.
  int connectTo(int port)
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
    return fd;
  }
  // Writes while the transport reads: more than the socket buffers hold.
  bool writePumped(int fd, const std::string &data)
  {
    size_t off = 0;
    gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (off < data.size() && g_get_monotonic_time() < end) {
      // MSG_DONTWAIT turns a full socket buffer into EAGAIN, which just leads to another round; a
      // blocking send would stop here and settle() would not run to let the transport drain the
      // buffer. MSG_NOSIGNAL makes a connection closed by the transport an error return instead of
      // a SIGPIPE that ends the test program.
      ssize_t n = ::send(fd, data.data() + off, std::min<size_t>(data.size() - off, 16384),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        off += size_t(n);
      else if (n < 0 && errno != EAGAIN)
        return false;
      settle(2);
    }
    return off == data.size();
  }
};

// An INVITE over TCP with a body of the given size.
std::string inviteWithBody(int peerPort, const std::string &callId, size_t bodySize)
{
  // The text has CRLF line ends already, so it goes to the socket without sipCrlf(). The Call-ID
  // also goes into the branch and the From tag, which keeps several INVITEs on one connection
  // apart.
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio 40000 RTP/AVP 0\r\n";
  while (sdp.size() + 30 <= bodySize)
    sdp += "a=candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host\r\n";
  // The 6 stands for "a=x:" and the closing CRLF. For a body of 40000 the fixed lines take 88
  // bytes and 700 candidate lines of 57 bytes bring it to 39988; the last line then gets 6 fill
  // characters and 12 bytes in all, which makes 40000.
  sdp += "a=x:" + std::string(bodySize - sdp.size() - 6, 'y') + "\r\n";
  return "INVITE sip:alice@127.0.0.1;transport=tcp SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 127.0.0.1:" +
         std::to_string(peerPort) + ";branch=z9hG4bK" + callId +
         "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:bob@127.0.0.1>;tag=b" +
         callId +
         "\r\n"
         "To: <sip:alice@127.0.0.1>\r\n"
         "Call-ID: " +
         callId +
         "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:bob@127.0.0.1:" +
         std::to_string(peerPort) +
         ";transport=tcp>\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Follows one request out and its response back in. The peer must see the listener's own address
// and port in the Via, with rport added behind the unchanged branch.
TEST_F(TrnspTest, UdpRequestCarriesOurViaAndItsResponseComesUp)
{
  configure(config());
  int udpPort = openUdp();
  UdpPeer peer;
  send(options(uri(peer.port(), "udp")));
  std::string got;
  ASSERT_TRUE(pump([&] { return !(got = peer.recv()).empty(); }));
  EXPECT_NE(got.find("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(udpPort) +
                     ";branch=z9hG4bKo1;rport\r\n"),
            std::string::npos)
      << got;
  ASSERT_TRUE(pump([&] { return !up(SipTrnsp_Send_Msg_Cnf).empty(); }));
  auto cnf = up(SipTrnsp_Send_Msg_Cnf)[0]->as<SipTrnspSendResult>();
  // send() was given no transaction id, and 1 is what it uses then. Tests that send more than one
  // request pass the id as the second argument.
  EXPECT_EQ(cnf->transId, 1);
  EXPECT_EQ(NetAddr_getIpPort(&cnf->dest), peer.port());
  peer.sendTo(udpPort, sipCrlf("SIP/2.0 200 OK\n"
                               "Via: SIP/2.0/UDP 127.0.0.1:" +
                               std::to_string(udpPort) +
                               ";branch=z9hG4bKo1;rport\n"
                               "From: <sip:alice@example.org>;tag=a1\n"
                               "To: <sip:bob@example.net>;tag=b1\n"
                               "Call-ID: c1@example.org\n"
                               "CSeq: 1 OPTIONS\n"
                               "Content-Length: 0\n\n"));
  ASSERT_TRUE(pump([&] { return !up(SipTrnsp_Recv_Msg_Ind).empty(); }));
  // rfind with position 0 can match at the start only, so a result of 0 means "begins with". The
  // other tests check start lines in the same way.
  EXPECT_EQ(up(SipTrnsp_Recv_Msg_Ind)[0]->sip.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
}

// The same user is put first into the established NTLM state and then into the Digest one. The
// first request must leave with an Authorization header that the request text did not have, the
// second without one.
TEST_F(TrnspTest, EstablishedNtlmSignsEveryRequestOnly)
{
  configure(config());
  openUdp();
  UdpPeer peer;
  auto user = std::make_unique<SipAuthUser>();
  SIPAUTH_initUser(user.get());
  ASSERT_TRUE(sipauth_startHeader(&user->signature, SIP_HDR_AUTHORIZATION, "NTLM"));
  // The quotes are part of the value handed over; the header the peer receives is expected to show
  // them unchanged.
  ASSERT_TRUE(sipauth_addParam(&user->signature, "realm", "\"SIP Communications Service\""));
  user->gState = SIPAUTH_GSTATE_NTLM_ESTABLISHED;
  // From here on the stack holds a plain pointer to an object this test owns. The checks that
  // follow are EXPECTs for that reason: a failing ASSERT would return at once, free the user and
  // leave the pointer set for the tests after this one.
  SIPAUTH_setStackUser(user.get());
  send(options(uri(peer.port(), "udp")));
  std::string got;
  EXPECT_TRUE(pump([&] { return !(got = peer.recv()).empty(); }));
  // The values of crand and cnum are not compared, just that both parameters are there behind the
  // realm.
  EXPECT_NE(got.find("Authorization: NTLM realm=\"SIP Communications Service\", crand=\""),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("cnum=\""), std::string::npos) << got;
  // Digest keeps the credentials the request carries: no signature.
  user->gState = SIPAUTH_GSTATE_DIGEST_ESTABLISHED;
  send(options(uri(peer.port(), "udp"), "z9hG4bKo2"), 2);
  got.clear();
  EXPECT_TRUE(pump([&] { return !(got = peer.recv()).empty(); }));
  EXPECT_EQ(got.find("Authorization"), std::string::npos) << got;
  // Has to come before the end of the scope, where the unique_ptr frees the user.
  SIPAUTH_setStackUser(nullptr);
}

// Two requests to one destination share a connection, and the connection is closed after its idle
// time. The clock is moved by advance(), so the 15 minutes take no real time.
TEST_F(TrnspTest, TcpConnectionIsReusedCarriesItsOwnPortAndClosesWhenIdle)
{
  configure(config());
  TcpListener srv;
  send(options(uri(srv.port(), "tcp")));
  int fd = acceptOne(srv);
  ASSERT_GE(fd, 0);
  std::string got = readUntil(fd, "\r\n\r\n");
  // Over TCP the Via names the local port of this very connection, which the accepting side sees
  // as the peer's port. It is taken from the socket because the system picks it anew for every
  // connection.
  std::string via = "Via: SIP/2.0/TCP 127.0.0.1:" + std::to_string(peerPortOf(fd)) + ";";
  EXPECT_NE(got.find(via), std::string::npos) << got;
  send(options(uri(srv.port(), "tcp"), "z9hG4bKo2"), 2);
  got = readUntil(fd, "z9hG4bKo2");
  EXPECT_NE(got.find(via), std::string::npos) << got;
  EXPECT_LT(srv.accept(), 0) << "the second request reuses the connection";
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Send_Msg_Cnf).size() == 2; }));
  // Both transactions are ended first, so that the time since the last write is what decides about
  // closing.
  for (int32_t id : {1, 2}) {
    SipTrnspTransTermReq t{id};
    toTrnsp(SipTrnsp_Trans_Term_Req, &t, sizeof t);
  }
  bool closed = false;
  // 880 s lies below the limit of 900 s; the 30 s added afterwards give 910 s and pass it. The
  // state is looked at on both sides of the limit, so closing too early fails as well as not
  // closing.
  advance(880000, 10000);
  readSome(fd, &closed);
  EXPECT_FALSE(closed) << "still open after 880 s";
  advance(30000, 10000);
  pump([&] {
    readSome(fd, &closed);
    return closed;
  });
  EXPECT_TRUE(closed) << "closed about 900 s after the last write";
  close(fd);
}

TEST_F(TrnspTest, ReceivedMessagesAreCheckedBeforeGoingUp)
{
  configure(config());
  int udpPort = openUdp();
  UdpPeer peer;
  std::string via =
      "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=z9hG4bKr";
  // CSeq and Max-Forwards are left out on purpose: the cases add them, since some need a wrong or
  // a missing one.
  std::string rest = "From: <sip:b@example.net>;tag=f\nTo: <sip:a@example.org>\n"
                     "Call-ID: x@y\nContent-Length: 0\n\n";
  // One datagram and what must become of it. A request that passes goes up with received added to
  // its Via, and with the source port filled in if it had rport. A bad request is answered with
  // 400 or 505 and stays below. Bad responses and a bare double CRLF vanish without an answer.
  struct Case {
    const char *name;
    std::string text;
    bool bUp;
    std::string answer; // start of the answer the peer gets, "" for none
    std::string inUp;   // text the message that goes up holds
  } cases[] = {
      {"good with rport",
       "OPTIONS sip:a@127.0.0.1 SIP/2.0\n" + via + ";rport\nMax-Forwards: 70\n" +
           "CSeq: 1 OPTIONS\n" + rest,
       true, "", ";received=127.0.0.1;rport=" + std::to_string(peer.port())},
      {"good without rport",
       "OPTIONS sip:a@127.0.0.1 SIP/2.0\n" + via + "\nMax-Forwards: 70\n" + "CSeq: 1 OPTIONS\n" +
           rest,
       true, "", ";received=127.0.0.1\r\n"},
      {"version",
       "OPTIONS sip:a@127.0.0.1 SIP/3.0\n" + via + "\nMax-Forwards: 70\n" + "CSeq: 1 OPTIONS\n" +
           rest,
       false, "SIP/2.0 505 ", ""},
      {"no Call-ID",
       "OPTIONS sip:a@127.0.0.1 SIP/2.0\n" + via +
           "\nMax-Forwards: 70\nCSeq: 1 OPTIONS\nFrom: <sip:b@h>;tag=f\n"
           "To: <sip:a@h>\nContent-Length: 0\n\n",
       false, "SIP/2.0 400 Missing Call-ID header\r\n", ""},
      {"CSeq method",
       "OPTIONS sip:a@127.0.0.1 SIP/2.0\n" + via + "\nMax-Forwards: 70\n" + "CSeq: 1 INVITE\n" +
           rest,
       false, "SIP/2.0 400 CSeq method does not match the request method\r\n", ""},
      {"no Max-Forwards", "OPTIONS sip:a@127.0.0.1 SIP/2.0\n" + via + "\nCSeq: 1 OPTIONS\n" + rest,
       false, "SIP/2.0 400 Missing Max-Forwards header\r\n", ""},
      {"keep-alive", "\r\n\r\n", false, "", ""},
      {"response via a name",
       "SIP/2.0 200 OK\nVia: SIP/2.0/UDP host.example:5060;branch=z9hG4bKq\n"
       "CSeq: 1 OPTIONS\n" +
           rest,
       false, "", ""},
      {"2xx to INVITE without Contact",
       "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKq\nCSeq: 1 INVITE\n" + rest,
       false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The harness collects messages until they are cleared; without this the counts below would
    // include those of earlier cases.
    upper.clear();
    peer.sendTo(udpPort, sipCrlf(c.text));
    std::string answer;
    // That nothing goes up cannot be waited for as an event, so those cases get a fixed 150 ms in
    // which a wrong message could appear. Cases that do go up are awaited by the pump below.
    settle(c.bUp ? 0 : 150);
    if (c.bUp) {
      ASSERT_TRUE(pump([&] { return !up(SipTrnsp_Recv_Msg_Ind).empty(); }));
    }
    if (!c.answer.empty()) {
      ASSERT_TRUE(pump([&] { return !(answer = peer.recv()).empty(); }));
    } else {
      answer = peer.recv();
    }
    EXPECT_EQ(up(SipTrnsp_Recv_Msg_Ind).size(), c.bUp ? 1u : 0u);
    if (c.bUp) {
      EXPECT_NE(up(SipTrnsp_Recv_Msg_Ind)[0]->sip.find(c.inUp), std::string::npos)
          << up(SipTrnsp_Recv_Msg_Ind)[0]->sip;
    }
    if (c.answer.empty())
      EXPECT_EQ(answer, "");
    else
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
  }
}

TEST_F(TrnspTest, DestinationsComeFromDnsAndFailOver)
{
  // A loopback address of the test's own: programs of other tests listen on 127.0.0.1's
  // well-known SIP ports, and a destination without a port goes to those (5061 over TLS
  // first under Auto, then 5060). Here they are held refused.
  const std::string host = "127.0.0.2";
  TcpListener srv(host.c_str());
  // Port 0 lets the system choose; for the two fixed ports, port() gives 0 if the port could not
  // be taken, which the checks below turn into a clear failure.
  ClosedTcpPort closed(0, host.c_str());
  ClosedTcpPort sipDefault(5060, host.c_str()), sipsDefault(5061, host.c_str());
  ASSERT_NE(sipDefault.port(), 0) << host << ":5060 is held by another program";
  ASSERT_NE(sipsDefault.port(), 0) << host << ":5061 is held by another program";
  int refused = closed.port();
  std::string listening = host + ":" + std::to_string(srv.port());
  // How one target is resolved. A URI without a port leads to SRV queries and with a port to an
  // address query; a numeric host needs none. Where several destinations result, the next is tried
  // after a refusal, as in the first case: the SRV answer lists the refused port before the
  // listening one and the request still arrives.
  struct Case {
    const char *name;
    int defaultTransport;
    bool bCrypto;
    std::string target;
    // Keyed by the name asked for. A name that is not in the map fails to resolve; in the Auto
    // case this is what drives the search from the sips SRV name to the sip one and on to the
    // plain host.
    std::map<std::string, DnsAnswer> answers;
    // Compared as a whole with the names really asked for, so order, repetitions and surplus
    // queries count.
    std::vector<std::string> queries;
    bool bDelivered; // the request reaches the listener
    int32_t cause;   // else the rejection's cause
  } cases[] = {
      {"SRV, first refused",
       SIP_DEFAULT_TRNSP_TCP,
       false,
       "sip:example.net",
       {{"_sip._tcp.example.net", {{host + ":" + std::to_string(refused), listening}}}},
       {"_sip._tcp.example.net"},
       true,
       0},
      {"A with the URI port",
       SIP_DEFAULT_TRNSP_TCP,
       false,
       "sip:example.net:" + std::to_string(srv.port()),
       {{"example.net", {{host}}}},
       {"example.net"},
       true,
       0},
      {"SRV to a refused port only",
       SIP_DEFAULT_TRNSP_TCP,
       false,
       "sip:example.net",
       {{"_sip._tcp.example.net", {{host + ":" + std::to_string(refused)}}}},
       {"_sip._tcp.example.net"},
       false,
       SIPTRNSP_CAUSE_CONNECT_FAILED},
      {"Auto: sips, sip, then A",
       SIP_DEFAULT_TRNSP_AUTO,
       true,
       "sip:example.net",
       {{"example.net", {{host}}}},
       {"_sips._tcp.example.net", "_sip._tcp.example.net", "example.net"},
       false,
       SIPTRNSP_CAUSE_CONNECT_FAILED},
      {"TLS refused, TCP to the URI port",
       SIP_DEFAULT_TRNSP_AUTO,
       true,
       "sip:" + host + ":" + std::to_string(srv.port()),
       {},
       {},
       true,
       0},
      {"no such name",
       SIP_DEFAULT_TRNSP_TCP,
       false,
       "sip:nowhere.example:5070",
       {},
       {"nowhere.example"},
       false,
       SIPTRNSP_CAUSE_DNS_FAILED},
      {"DNS out of clients",
       SIP_DEFAULT_TRNSP_TCP,
       false,
       "sip:busy.example:5070",
       {{"busy.example", {{}, DNS_ERR_OUT_OF_CLIENTS}}},
       {"busy.example"},
       false,
       SIPTRNSP_CAUSE_DNS_NO_CLIENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    upper.clear();
    dnsQueries.clear();
    dnsAnswers = c.answers;
    configure(config(c.defaultTransport, 0, c.bCrypto));
    send(options(c.target));
    if (c.bDelivered) {
      int fd = acceptOne(srv);
      ASSERT_GE(fd, 0);
      std::string got = readUntil(fd, "\r\n\r\n");
      EXPECT_EQ(got.rfind("OPTIONS ", 0), 0u) << got;
      EXPECT_TRUE(pump([&] { return !up(SipTrnsp_Send_Msg_Cnf).empty(); }));
      EXPECT_TRUE(up(SipTrnsp_Send_Msg_Rej).empty());
      close(fd);
    } else {
      ASSERT_TRUE(pump([&] { return !up(SipTrnsp_Send_Msg_Rej).empty(); }, 8000));
      // A request gets a single rejection, after its last destination has failed, however many
      // were tried before.
      EXPECT_EQ(up(SipTrnsp_Send_Msg_Rej).size(), 1u);
      EXPECT_EQ(up(SipTrnsp_Send_Msg_Rej)[0]->as<SipTrnspSendRej>()->cause, c.cause);
    }
    EXPECT_EQ(dnsQueries, c.queries);
    // The cases share one listener and one transaction id. Ending the transaction and resetting
    // lets the next case start afresh: its acceptOne() needs a new connection, not one kept from
    // this case.
    SipTrnspTransTermReq t{1};
    toTrnsp(SipTrnsp_Trans_Term_Req, &t, sizeof t);
    toTrnsp(SIP_Reset_To_Idle_Req);
  }
}

// Requests whose name is still being resolved wait in a queue of twelve. The one that finds it
// full is rejected at once, and a reset rejects the waiting ones.
TEST_F(TrnspTest, TwelveItemsWaitAndEveryOneIsAnsweredAtReset)
{
  configure(config());
  // The last member holds the answer back, so every request to this name stays queued until the
  // reset.
  dnsAnswers["slow.example"] = DnsAnswer{{}, DNS_ERR_OK, true};
  for (int i = 0; i < 12; i++)
    send(options("sip:slow.example:5070", "z9hG4bKq" + std::to_string(i)), i);
  // Twelve queries for the same name: each waiting request asks for itself and does not join one
  // already running.
  EXPECT_EQ(dnsQueries.size(), 12u);
  EXPECT_TRUE(up(SipTrnsp_Send_Msg_Rej).empty());
  send(options("sip:slow.example:5070", "z9hG4bKq12"), 12);
  // No pump in between: the rejection must have come up before send() returned.
  ASSERT_EQ(up(SipTrnsp_Send_Msg_Rej).size(), 1u);
  EXPECT_EQ(up(SipTrnsp_Send_Msg_Rej)[0]->as<SipTrnspSendRej>()->cause, SIPTRNSP_CAUSE_NO_RESOURCE);
  EXPECT_EQ(up(SipTrnsp_Send_Msg_Rej)[0]->as<SipTrnspSendRej>()->transId, 12);
  toTrnsp(SIP_Reset_To_Idle_Req);
  ASSERT_TRUE(pump([&] { return !up(SIP_Reset_To_Idle_Cnf).empty(); }));
  auto rej = up(SipTrnsp_Send_Msg_Rej);
  // The 13 are the refusal from above, at index 0, and one for each of the twelve that waited. The
  // loop therefore starts at 1 and expects another cause, the closing of the transport.
  ASSERT_EQ(rej.size(), 13u);
  for (size_t i = 1; i < rej.size(); i++)
    EXPECT_EQ(rej[i]->as<SipTrnspSendRej>()->cause, SIPTRNSP_CAUSE_CLOSED);
}

// The table of connections holds twelve. When it is full, a request to a new destination gets a
// place only if a connection has no transaction and has been idle long enough.
TEST_F(TrnspTest, AllConnectionsBusyRefusesAndAnIdleOneIsReused)
{
  configure(config());
  std::vector<std::unique_ptr<TcpListener>> peers;
  std::vector<int> fds;
  for (int i = 0; i < 13; i++)
    peers.push_back(std::make_unique<TcpListener>());
  // The loop index doubles as transaction id, which the termination requests further down rely on.
  for (int i = 0; i < 12; i++) {
    send(options(uri(peers[i]->port(), "tcp"), "z9hG4bKb" + std::to_string(i)), i);
    fds.push_back(acceptOne(*peers[i]));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Send_Msg_Cnf).size() == 12; }));
  // Every connection carries a transaction: the thirteenth is refused.
  send(options(uri(peers[12]->port(), "tcp"), "z9hG4bKb12"), 12);
  ASSERT_EQ(up(SipTrnsp_Send_Msg_Rej).size(), 1u);
  EXPECT_EQ(up(SipTrnsp_Send_Msg_Rej)[0]->as<SipTrnspSendRej>()->cause, SIPTRNSP_CAUSE_NO_RESOURCE);
  // Transactions gone but traffic within 12 s: still refused; 13 s idle: the oldest goes.
  for (int32_t id = 0; id < 12; id++) {
    SipTrnspTransTermReq t{id};
    toTrnsp(SipTrnsp_Trans_Term_Req, &t, sizeof t);
  }
  advance(11000);
  send(options(uri(peers[12]->port(), "tcp"), "z9hG4bKb13"), 13);
  EXPECT_EQ(up(SipTrnsp_Send_Msg_Rej).size(), 2u);
  advance(2000);
  send(options(uri(peers[12]->port(), "tcp"), "z9hG4bKb14"), 14);
  int fd = acceptOne(*peers[12]);
  EXPECT_GE(fd, 0);
  // Still the two rejections from before: the request sent after 13 s idle was not refused.
  EXPECT_EQ(up(SipTrnsp_Send_Msg_Rej).size(), 2u);
  bool closed = false;
  EXPECT_TRUE(pump([&] {
    readSome(fds[0], &closed);
    return closed;
  })) << "the oldest connection was closed for the new one";
  for (int f : fds)
    close(f);
  if (fd >= 0)
    close(fd);
}

// Keep-alive on a TCP flow to the outbound proxy: the transport sends a double CRLF as ping and
// expects a single CRLF back. The first round answers it, the second does not and must end in a
// reported loss and a closed connection.
TEST_F(TrnspTest, StreamKeepAlivePingsAndLostFlow)
{
  TcpListener proxy;
  SIPIntConfig cfg = config();
  cfg.bOutboundEnabled = 1;
  snprintf(cfg.profile.outboundProxy[0], sizeof cfg.profile.outboundProxy[0], "127.0.0.1:%d",
           proxy.port());
  configure(cfg);
  // The request URI names a host the test gives no DNS answer for; the Route header is what leads
  // the request to the proxy.
  std::string route = "Route: <sip:127.0.0.1:" + std::to_string(proxy.port()) + ";lr>\n";
  send(options("sip:bob@example.net;transport=tcp", "z9hG4bKp", route));
  int fd = acceptOne(proxy);
  ASSERT_GE(fd, 0);
  readUntil(fd, "\r\n\r\n");
  SipTrnspConfigureKeepAlivePings ka{0, 0, 1, 1, 120};
  toTrnsp(SipTrnsp_Configure_KeepAlive_Pings, &ka, sizeof ka);
  // Pong once, then go silent.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // Times are read from the harness clock, which advance() moves, so the result does not depend
    // on how fast the test runs.
    uint32_t start = now();
    uint32_t pingAt = 0;
    // Moves on second by second, so the ping's time is known to about 1 s. The 125 steps reach
    // beyond the latest time allowed; if no ping comes, pingAt stays 0 and fails the lower bound.
    for (int s = 0; s < 125 && !pingAt; s++) {
      advance(1000);
      settle(2);
      if (readSome(fd).find("\r\n\r\n") != std::string::npos)
        pingAt = now() - start;
    }
    // 96 s is 80 % of the 120 s configured above, and 119 s is just short of the whole. The time
    // may fall anywhere in between.
    ASSERT_GE(pingAt, 96000u);
    ASSERT_LE(pingAt, 119000u);
    if (round == 0) {
      writeAll(fd, "\r\n");
      for (int s = 0; s < 11; s++) {
        // Real time first, so that the pong is read before the clock moves; in the other order
        // seconds would pass with the pong still in the socket.
        settle(30);
        advance(1000);
      }
      EXPECT_TRUE(reg.empty()) << "the pong keeps the flow";
      continue;
    }
    // Nothing is reported 9 s after the unanswered ping, but the loss is there at 11 s. The round
    // before let 11 s pass as well, so it would have shown a loss had the pong not counted.
    advance(9000);
    EXPECT_TRUE(reg.empty());
    advance(2000);
    ASSERT_EQ(reg.size(), 1u);
    // The loss goes to the registration side, which the harness collects in reg, apart from the
    // messages that up() looks through.
    EXPECT_EQ(reg[0].msgId, uint32_t(SipTrnsp_Connection_Lost_Ind));
    EXPECT_EQ(reg[0].dstInd, 0);
    bool closed = false;
    EXPECT_TRUE(pump([&] {
      readSome(fd, &closed);
      return closed;
    }));
  }
  close(fd);
}

// Keep-alive on a UDP flow: STUN Binding Requests go to the proxy, whose answers tell the address
// the flow is seen from. Answers with an unchanged address keep the flow; once the port in them
// differs, the flow is given up although every ping is answered.
TEST_F(TrnspTest, StunKeepAlivePingsAndChangedMappingLosesTheFlow)
{
  UdpPeer proxy;
  SIPIntConfig cfg = config(SIP_DEFAULT_TRNSP_UDP);
  cfg.bOutboundEnabled = 1;
  snprintf(cfg.profile.outboundProxy[0], sizeof cfg.profile.outboundProxy[0], "127.0.0.1:%d",
           proxy.port());
  configure(cfg);
  int udpPort = openUdp();
  std::string route = "Route: <sip:127.0.0.1:" + std::to_string(proxy.port()) + ";lr>\n";
  send(options("sip:bob@example.net", "z9hG4bKs", route));
  std::string first;
  ASSERT_TRUE(pump([&] { return !(first = proxy.recv()).empty(); }));
  SipTrnspConfigureKeepAlivePings ka{0, 0, 1, 1, 120};
  toTrnsp(SipTrnsp_Configure_KeepAlive_Pings, &ka, sizeof ka);
  uint16_t mappedPort = 40000;
  // Answers each Binding Request with the mapped address; times of the requests.
  std::vector<uint32_t> pings;
  // One second of the clock, then an answer to each datagram that has come in. mappedPort is
  // captured by reference, so assigning to it later changes the answers from then on. A failing
  // ASSERT in here leaves the lambda and not the test.
  auto step = [&] {
    advance(1000);
    settle(3);
    for (std::string d; !(d = proxy.recv()).empty();) {
      StunMessage req{};
      ASSERT_TRUE(stunlib_DecodeMessage(reinterpret_cast<const uint8_t *>(d.data()),
                                        uint32_t(d.size()), &req, nullptr, nullptr, false, false));
      EXPECT_EQ(req.msgHdr.msgType, STUN_MSG_BindRequestMsg);
      pings.push_back(now());
      StunMessage resp{};
      resp.msgHdr.msgType = STUN_MSG_BindResponseMsg;
      // A STUN response belongs to the request whose transaction id it repeats.
      resp.msgHdr.id = req.msgHdr.id;
      resp.hasXorMappedAddress = true;
      resp.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
      resp.xorMappedAddress.port = mappedPort;
      resp.xorMappedAddress.addr.v4 = 0x7f000001;
      uint8_t buf[256];
      uint32_t n = stunlib_EncodeMessage(&resp, buf, sizeof buf, nullptr, 0, false, false);
      ASSERT_GT(n, 0u);
      proxy.sendTo(udpPort, std::string(reinterpret_cast<char *>(buf), n));
      // Lets the transport take in the answer before the next step moves the clock, or an answered
      // ping could be counted as unanswered.
      settle(20);
    }
  };
  uint32_t start = now();
  // Enough for two pings even at the longest interval allowed: 29 s and 29 s make 58 s.
  for (int s = 0; s < 60; s++)
    step();
  ASSERT_GE(pings.size(), 2u);
  EXPECT_GE(pings[0] - start, 24000u);
  EXPECT_LE(pings[0] - start, 29000u);
  EXPECT_GE(pings[1] - pings[0], 24000u);
  EXPECT_LE(pings[1] - pings[0], 29000u);
  EXPECT_TRUE(reg.empty()) << "answered pings keep the flow";
  // The mapping changes: the answers no longer count, the ping is repeated six times 3 s apart
  // and the flow is lost 21 s after the first unanswered ping.
  mappedPort = 40001;
  size_t before = pings.size();
  // The next ping may take up to 29 s and the loss follows 21 s after it, 50 s together, so 60
  // steps reach it. The loop stops at the report, which keeps later pings out of the count.
  for (int s = 0; s < 60 && reg.empty(); s++)
    step();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].msgId, uint32_t(SipTrnsp_Connection_Lost_Ind));
  // The first ping and its six repeats. The last repeat goes out 6 × 3 s = 18 s after the first
  // ping, and another 3 s without a valid answer give the 21 s.
  ASSERT_EQ(pings.size() - before, 7u);
  EXPECT_EQ(pings.back() - pings[before], 18000u);
  EXPECT_EQ(reg[0].atMs - pings[before], 21000u);
}

// Whatever a peer (or a stranger through the proxy) sends on a connection, the message after
// it is read at once: a body over the limit is skipped and answered 413, a large one that fits
// goes up whole, and the connection stays.
TEST_F(TrnspTest, BodiesOverTheLimitAreRefusedAndTheConnectionReadsOn)
{
  configure(config());
  int tcpPort;
  {
    // Borrows a free port number from the system. The listener is gone at the closing brace, which
    // must come before openUdp(), as the transport takes TCP connections on that same number.
    TcpListener probe;
    tcpPort = probe.port();
  }
  openUdp(tcpPort);
  int fd = connectTo(tcpPort);
  ASSERT_GE(fd, 0);
  // The port this end of the connection got from the system, needed for the Via and Contact of the
  // messages below.
  const int me = [&] {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return int(ntohs(a.sin_port));
  }();
  std::string options = sipCrlf("OPTIONS sip:alice@127.0.0.1 SIP/2.0\n"
                                "Via: SIP/2.0/TCP 127.0.0.1:" +
                                std::to_string(me) +
                                ";branch=z9hG4bKafter\n"
                                "Max-Forwards: 70\nFrom: <sip:bob@127.0.0.1>;tag=o\n"
                                "To: <sip:alice@127.0.0.1>\nCall-ID: after\nCSeq: 1 OPTIONS\n"
                                "Content-Length: 0\n\n");
  // Three messages back to back in one stream: a body one byte over the limit, one of 40000 bytes,
  // and an OPTIONS. The refused body has to be skipped to its exact end, or the start of the next
  // message would not be found.
  ASSERT_TRUE(writePumped(fd, inviteWithBody(me, "over", SIP_PARTIAL_DECODER_BODY_MAX + 1) +
                                  inviteWithBody(me, "fits", 40000) + options));
  std::string got = readUntil(fd, "Call-ID: over\r\n");
  EXPECT_EQ(got.rfind("SIP/2.0 413 Request Entity Too Large\r\n", 0), 0u) << got.substr(0, 300);
  // Two, not three: the oversized INVITE is answered by the transport itself and does not go up.
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Recv_Msg_Ind).size() == 2; }))
      << up(SipTrnsp_Recv_Msg_Ind).size();
  EXPECT_EQ(up(SipTrnsp_Recv_Msg_Ind)[0]->as<SipTrnspRecvMsgInd>()->msg.contentLength, 40000u);
  EXPECT_NE(up(SipTrnsp_Recv_Msg_Ind)[0]->sip.find("\r\nCall-ID: fits\r\n"), std::string::npos);
  EXPECT_EQ(up(SipTrnsp_Recv_Msg_Ind)[1]->sip.rfind("OPTIONS sip:alice@127.0.0.1 SIP/2.0", 0), 0u);
  // A 64 KiB body is still taken; the connection is the same one.
  ASSERT_TRUE(writePumped(fd, inviteWithBody(me, "most", SIP_PARTIAL_DECODER_BODY_MAX)));
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Recv_Msg_Ind).size() == 3; }));
  EXPECT_EQ(up(SipTrnsp_Recv_Msg_Ind)[2]->as<SipTrnspRecvMsgInd>()->msg.contentLength,
            uint32_t(SIP_PARTIAL_DECODER_BODY_MAX));
  bool closed = false;
  readSome(fd, &closed);
  EXPECT_FALSE(closed);
  close(fd);
}

// Refused requests over TCP are answered on their own connection, whatever port their Via
// names; bytes that are not SIP close the connection at once.
TEST_F(TrnspTest, RefusedStreamRequestsAreAnsweredOnTheirConnectionOrItCloses)
{
  configure(config());
  int tcpPort;
  int nobody;
  {
    // Both listeners live at the same time, so the two numbers differ. After the brace nothing
    // listens on either; an answer sent to the port in the Via would therefore be lost, and the
    // test sees one only if it comes back on the request's own connection.
    TcpListener probe;
    tcpPort = probe.port();
    TcpListener other;
    nobody = other.port();
  }
  openUdp(tcpPort);
  auto request = [&](const std::string &cseq, bool bVia) {
    return sipCrlf("OPTIONS sip:alice@127.0.0.1 SIP/2.0\n" +
                   std::string(bVia ? "Via: SIP/2.0/TCP 127.0.0.1:" + std::to_string(nobody) +
                                          ";branch=z9hG4bKr\n"
                                    : "") +
                   "Max-Forwards: 70\nFrom: <sip:bob@127.0.0.1>;tag=o\n"
                   "To: <sip:alice@127.0.0.1>\nCall-ID: refused\nCSeq: " +
                   cseq + "\nContent-Length: 0\n\n");
  };
  // Requests with a Via can be answered with 400. Without a Via there is nothing to address a
  // response by, and the last case is no SIP at all: both must end in a close with no byte sent.
  // The CSeq number of 10^23 is far more than 64 bits hold.
  struct Case {
    const char *name;
    std::string bytes;
    std::string answer; // empty: closed without an answer
  } cases[] = {
      {"CSeq method differs", request("1 INVITE", true), "SIP/2.0 400 "},
      {"CSeq of 10^23", request("100000000000000000000000 OPTIONS", true), "SIP/2.0 400 "},
      {"no Via", request("1 OPTIONS", false), ""},
      {"not SIP", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + std::string(200, 'z'), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, because some of them end with the transport closing it.
    int fd = connectTo(tcpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writePumped(fd, c.bytes));
    bool closed = false;
    std::string got;
    pump(
        [&] {
          got += readSome(fd, &closed);
          return closed || got.find("\r\n\r\n") != std::string::npos;
        },
        3000);
    if (c.answer.empty()) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got;
      EXPECT_NE(got.find("Call-ID: refused\r\n"), std::string::npos) << got;
    }
    close(fd);
  }
  EXPECT_TRUE(up(SipTrnsp_Recv_Msg_Ind).empty());
}

// The 200 to a REGISTER as the registrar sends it: the request's Via, From, To (tagged),
// Call-ID and CSeq, and the bindings it holds.
std::string registerOk(const std::string &request, const std::string &contacts)
{
  std::string out = "SIP/2.0 200 OK\r\n";
  for (const char *name : {"Via: ", "From: ", "To: ", "Call-ID: ", "CSeq: "}) {
    // Searching with the CRLF in front finds a header at the start of its line only; the 2 added
    // below then skips that CRLF.
    size_t at = request.find(std::string("\r\n") + name);
    if (at == std::string::npos)
      return "";
    at += 2;
    std::string line = request.substr(at, request.find("\r\n", at) - at);
    out += line + (strcmp(name, "To: ") == 0 ? ";tag=r1" : "") + "\r\n";
  }
  return out + contacts + "Content-Length: 0\r\n\r\n";
}

// Gives the values in the order of the headers, which the tests compare too. The 11 is the length
// of the CRLF and "Contact: " together; going on by 2 skips the CRLF just matched, so the next
// search finds the following header.
std::vector<std::string> contactsOf(const std::string &request)
{
  std::vector<std::string> v;
  for (size_t at = 0; (at = request.find("\r\nContact: ", at)) != std::string::npos; at += 2)
    v.push_back(request.substr(at + 11, request.find("\r\n", at + 2) - at - 11));
  return v;
}

// A registration over TCP through an outbound proxy (a listener of the test), the connection's
// local port in its Contact: the REGISTER of each CSeq, and the Contact that binds a port.
class RegistrationThroughProxy : public TrnspTest
{
protected:
  void SetUp() override
  {
    // The base fixture is set up before the transport is configured. The proxy is a member and so
    // already listens when its port is written into the configuration.
    TrnspTest::SetUp();
    SIPIntConfig cfg = config();
    cfg.bOutboundEnabled = 1;
    snprintf(cfg.profile.outboundProxy[0], sizeof cfg.profile.outboundProxy[0], "127.0.0.1:%d",
             proxy.port());
    cfg.serverProps.flags[LOCALPORT_IN_CONTACT] = 1;
    configure(cfg);
  }
  // The same Call-ID with a rising CSeq makes these one registration. Port 5060 in the Contact is
  // there to be replaced: with LOCALPORT_IN_CONTACT set, the tests expect the connection's local
  // port in its place.
  std::string request(int cseq)
  {
    std::string n = std::to_string(cseq);
    return "REGISTER sip:127.0.0.1 SIP/2.0\n"
           "Via: SIP/2.0/TCP 0.0.0.0;branch=z9hG4bKreg" +
           n + "\nMax-Forwards: 70\nRoute: <sip:127.0.0.1:" + std::to_string(proxy.port()) +
           ";lr>\nFrom: <sip:alice@127.0.0.1>;tag=a\nTo: <sip:alice@127.0.0.1>\n"
           "Call-ID: reg@127.0.0.1\nCSeq: " +
           n +
           " REGISTER\nContact: <sip:alice@127.0.0.1:5060;transport=tcp>\nExpires: 3600\n"
           "Content-Length: 0\n\n";
  }
  static std::string contact(int port)
  {
    return "<sip:alice@127.0.0.1:" + std::to_string(port) + ";transport=tcp>";
  }

  TcpListener proxy;
};

// After the registration's connection changed, the REGISTER on the new one also removes the
// binding left behind (expires=0); once the registrar has taken that, later REGISTERs carry
// their own Contact only.
TEST_F(RegistrationThroughProxy, BindingLeftBehindIsRemovedOnceOnly)
{
  // Registered over a first connection, which the server then drops.
  send(request(1), 1);
  int fd = acceptOne(proxy);
  ASSERT_GE(fd, 0);
  std::string got = readUntil(fd, "\r\n\r\n");
  const int first = peerPortOf(fd);
  ASSERT_EQ(contactsOf(got), std::vector<std::string>{contact(first)}) << got;
  ASSERT_TRUE(writeAll(fd, registerOk(got, "Contact: " + contact(first) + ";expires=3600\r\n")));
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Recv_Msg_Ind).size() == 1; }));
  close(fd);
  // Waits until the transport has noticed the drop; the next REGISTER then needs a new connection.
  ASSERT_TRUE(pump([&] { return !reg.empty(); }));
  EXPECT_EQ(reg[0].msgId, uint32_t(SipTrnsp_Connection_Lost_Ind));

  // Registered again over a new connection: the old binding goes with it.
  send(request(2), 2);
  fd = acceptOne(proxy);
  ASSERT_GE(fd, 0);
  got = readUntil(fd, "\r\n\r\n");
  const int second = peerPortOf(fd);
  // With equal ports both Contacts would name the same binding, and the check for the removed one
  // would mean nothing.
  ASSERT_NE(second, first);
  EXPECT_EQ(contactsOf(got),
            (std::vector<std::string>{contact(second), contact(first) + ";expires=0"}))
      << got;
  // Challenged first, as registrars do: the REGISTER with credentials removes it too.
  std::string challenge = registerOk(got, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
  // Turns the 200 into a 401 by replacing the start line; the challenge header went in where the
  // bindings normally stand.
  challenge.replace(0, strlen("SIP/2.0 200 OK"), "SIP/2.0 401 Unauthorized");
  ASSERT_TRUE(writeAll(fd, challenge));
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Recv_Msg_Ind).size() == 2; }));
  send(request(3), 3);
  got = readUntil(fd, "\r\n\r\n");
  EXPECT_EQ(contactsOf(got),
            (std::vector<std::string>{contact(second), contact(first) + ";expires=0"}))
      << got;
  ASSERT_TRUE(writeAll(fd, registerOk(got, "Contact: " + contact(second) + ";expires=3600\r\n")));
  // The 200 must have been taken in before the next REGISTER is built, because it is what ends the
  // removal of the old binding.
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Recv_Msg_Ind).size() == 3; }));

  // The refresh: the registrar no longer has the old binding.
  send(request(4), 4);
  got = readUntil(fd, "\r\n\r\n");
  EXPECT_NE(got.find("CSeq: 4 REGISTER"), std::string::npos) << got;
  EXPECT_EQ(contactsOf(got), std::vector<std::string>{contact(second)}) << got;
  close(fd);
}

// The connection dropped twice before the registrar answered: the REGISTER on the third one
// removes both bindings left behind, not only the last.
TEST_F(RegistrationThroughProxy, EveryBindingLeftBehindIsRemovedAfterTwoDrops)
{
  send(request(1), 1);
  int fd = acceptOne(proxy);
  ASSERT_GE(fd, 0);
  std::string got = readUntil(fd, "\r\n\r\n");
  const int first = peerPortOf(fd);
  ASSERT_TRUE(writeAll(fd, registerOk(got, "Contact: " + contact(first) + ";expires=3600\r\n")));
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Recv_Msg_Ind).size() == 1; }));
  close(fd);
  ASSERT_TRUE(pump([&] { return reg.size() == 1; }));

  // Dropped again before the 200.
  send(request(2), 2);
  fd = acceptOne(proxy);
  ASSERT_GE(fd, 0);
  got = readUntil(fd, "\r\n\r\n");
  // The registrar may have stored this binding although its answer was not seen, so it has to be
  // removed like the first one.
  const int second = peerPortOf(fd);
  EXPECT_EQ(contactsOf(got),
            (std::vector<std::string>{contact(second), contact(first) + ";expires=0"}))
      << got;
  close(fd);
  ASSERT_TRUE(pump([&] { return reg.size() == 2; }));

  send(request(3), 3);
  fd = acceptOne(proxy);
  ASSERT_GE(fd, 0);
  got = readUntil(fd, "\r\n\r\n");
  const int third = peerPortOf(fd);
  EXPECT_EQ(contactsOf(got),
            (std::vector<std::string>{contact(third), contact(first) + ";expires=0",
                                      contact(second) + ";expires=0"}))
      << got;
  ASSERT_TRUE(writeAll(fd, registerOk(got, "Contact: " + contact(third) + ";expires=3600\r\n")));
  // Two responses in all, to CSeq 1 and 3; the second REGISTER got none.
  ASSERT_TRUE(pump([&] { return up(SipTrnsp_Recv_Msg_Ind).size() == 2; }));
  send(request(4), 4);
  got = readUntil(fd, "\r\n\r\n");
  EXPECT_EQ(contactsOf(got), std::vector<std::string>{contact(third)}) << got;
  close(fd);
}

// Over UDP too: after the listener moved to another port, the binding of the old one is removed
// by each REGISTER until the registrar answers one that carried it with a 2xx; a late answer to
// an older REGISTER does not count.
TEST_F(TrnspTest, BindingLeftBehindOverUdpIsRemovedUntilA2xx)
{
  configure(config());
  int udpPort = openUdp();
  UdpPeer registrar;
  auto request = [&](int cseq) {
    std::string n = std::to_string(cseq);
    return "REGISTER sip:127.0.0.1:" + std::to_string(registrar.port()) +
           ";transport=udp SIP/2.0\n"
           "Via: SIP/2.0/UDP 0.0.0.0;branch=z9hG4bKu" +
           n +
           "\nMax-Forwards: 70\nFrom: <sip:alice@127.0.0.1>;tag=a\nTo: <sip:alice@127.0.0.1>\n"
           "Call-ID: ureg@127.0.0.1\nCSeq: " +
           n +
           " REGISTER\nContact: <sip:alice@127.0.0.1:5060>\nExpires: 3600\nContent-Length: 0\n\n";
  };
  auto contact = [](int port) { return "<sip:alice@127.0.0.1:" + std::to_string(port) + ">"; };
  size_t answers = 0;
  // Counts the answers expected so far and waits until as many have come up. It has to be called
  // once for every answer sent, or the count no longer fits.
  auto answered = [&] {
    const size_t want = ++answers;
    return pump([&] { return up(SipTrnsp_Recv_Msg_Ind).size() == want; });
  };
  // Sends one REGISTER and returns it as the registrar received it. An answer goes to udpPort as
  // it is at that moment, since the variable is captured by reference and changes when the
  // listener moves.
  auto exchange = [&](int cseq, bool bAnswer) {
    send(request(cseq), cseq);
    std::string got;
    EXPECT_TRUE(pump([&] { return !(got = registrar.recv()).empty(); }));
    if (bAnswer)
      registrar.sendTo(udpPort, registerOk(got, ""));
    return got;
  };
  const int oldPort = udpPort;
  std::string first = exchange(1, true);
  ASSERT_EQ(contactsOf(first), std::vector<std::string>{contact(oldPort)}) << first;
  ASSERT_TRUE(answered());
  udpPort = openUdp();
  ASSERT_NE(udpPort, oldPort);
  std::string second = exchange(2, false);
  EXPECT_EQ(contactsOf(second),
            (std::vector<std::string>{contact(udpPort), contact(oldPort) + ";expires=0"}))
      << second;
  // A 2xx, but to the REGISTER from before the move, which carried no removal. It goes up like any
  // response, yet the third REGISTER must still hold the same two Contacts as the second.
  registrar.sendTo(udpPort, registerOk(first, ""));
  ASSERT_TRUE(answered());
  std::string third = exchange(3, true);
  EXPECT_EQ(contactsOf(third), contactsOf(second)) << third;
  ASSERT_TRUE(answered());
  std::string fourth = exchange(4, true);
  EXPECT_EQ(contactsOf(fourth), std::vector<std::string>{contact(udpPort)}) << fourth;
}

TEST_F(TrnspTest, ThousandRequestsOnOneConnection)
{
  configure(config());
  TcpListener srv;
  int fd = -1;
  size_t seen = 0;
  std::string buf;
  for (int i = 0; i < 1000; i++) {
    // The transaction ids repeat after 25 requests while the branches stay distinct.
    send(options(uri(srv.port(), "tcp"), "z9hG4bKn" + std::to_string(i)), i % 25);
    if (fd < 0)
      fd = acceptOne(srv);
    ASSERT_GE(fd, 0);
    // Every request is confirmed before the next one is sent, so the limit on waiting items does
    // not come into play. Reading after each one keeps the socket buffer from filling up.
    ASSERT_TRUE(pump([&] { return up(SipTrnsp_Send_Msg_Cnf).size() == size_t(i + 1); }));
    buf += readSome(fd);
  }
  pump([&] {
    buf += readSome(fd);
    size_t n = 0;
    // Counts request lines from the start of the buffer each time. The CSeq line has OPTIONS too,
    // but no "sip:" behind it, so a request counts once.
    for (size_t pos = 0; (pos = buf.find("OPTIONS sip:", pos)) != std::string::npos; pos++)
      n++;
    seen = n;
    return seen == 1000;
  });
  EXPECT_EQ(seen, 1000u);
  EXPECT_LT(srv.accept(), 0);
  EXPECT_TRUE(up(SipTrnsp_Send_Msg_Rej).empty());
  close(fd);
}

} // namespace
