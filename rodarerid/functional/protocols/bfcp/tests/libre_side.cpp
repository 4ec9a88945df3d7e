/*
 * Provides an independent BFCP peer built on libre, to check our codec and machines against. One
 * part encodes messages and decodes bytes into a LibreMsg, so callers need no libre types. Another
 * runs a UDP server or client on libre's event loop, where callbacks and short timers lead from
 * step to step and re_cancel() ends the run. The last part does the same over a blocking TCP
 * socket with libre's codec only. The peers return 0 when the expected exchange took place and a
 * positive number otherwise.
 */
#include "libre_side.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <re.h>
}

namespace
{

// libre keeps wire values in enum fields; values outside the enum (91, an unknown error code)
// are read as plain integers.
template <typename E> int asInt(const E &e)
{
  static_assert(sizeof(E) == sizeof(int), "enums are int-sized");
  int v;
  // Copies the bytes instead of converting the enum, because using an enum value outside its range
  // is undefined in C++.
  memcpy(&v, &e, sizeof v);
  return v;
}

std::vector<uint8_t> bytesOf(struct mbuf *mb)
{
  return std::vector<uint8_t>(mb->buf, mb->buf + mb->end);
}

// readAttr and collect call each other, once for each level of nesting.
bool collect(const struct bfcp_attr *attr, void *arg);

// Flattens one attribute into m and then descends into its sub-attributes. When a field occurs
// more than once the last value stays, while floor ids and the supported lists accumulate.
void readAttr(const struct bfcp_attr *a, LibreMsg *m, bool nested)
{
  switch (a->type) {
  case BFCP_FLOOR_ID:
    // Floor ids count at the top level only; the floor inside a request status goes to
    // reqStatusFloorId.
    if (!nested)
      m->floorIds.push_back(a->v.floorid);
    break;
  case BFCP_FLOOR_REQUEST_ID:
  case BFCP_FLOOR_REQ_INFO:
    m->floorReqId = a->v.floorreqid;
    break;
  case BFCP_OVERALL_REQ_STATUS:
    m->overallReqId = a->v.floorreqid;
    break;
  case BFCP_REQUEST_STATUS:
    m->status = asInt(a->v.reqstatus.status);
    m->qpos = a->v.reqstatus.qpos;
    break;
  case BFCP_FLOOR_REQ_STATUS:
    m->reqStatusFloorId = a->v.floorid;
    break;
  case BFCP_REQUESTED_BY_INFO:
    m->requestedBy = a->v.reqbyid;
    break;
  case BFCP_ERROR_CODE:
    m->errorCode = asInt(a->v.errcode.code);
    break;
  case BFCP_SUPPORTED_ATTRS:
    for (size_t i = 0; i < a->v.supattr.attrc; i++)
      m->supAttrs.push_back(asInt(a->v.supattr.attrv[i]));
    break;
  case BFCP_SUPPORTED_PRIMS:
    for (size_t i = 0; i < a->v.supprim.primc; i++)
      m->supPrims.push_back(asInt(a->v.supprim.primv[i]));
    break;
  default:
    break;
  }
  // collect expects a pointer to a LibreMsg pointer, while collectTop takes the LibreMsg itself;
  // the two argument forms must not be mixed.
  LibreMsg *pm = m;
  bfcp_attr_subattr_apply(a, collect, &pm);
}

bool collect(const struct bfcp_attr *attr, void *arg)
{
  readAttr(attr, *static_cast<LibreMsg **>(arg), true);
  // False tells libre to go on with the next attribute; true would end the walk.
  return false;
}

bool collectTop(const struct bfcp_attr *attr, void *arg)
{
  readAttr(attr, static_cast<LibreMsg *>(arg), false);
  return false;
}

LibreMsg fromMsg(const struct bfcp_msg *msg)
{
  LibreMsg m;
  // Set here, where a decoded message exists, so readMessage can tell success from failure.
  m.ok = true;
  m.version = msg->ver;
  m.prim = asInt(msg->prim);
  m.confId = msg->confid;
  m.tid = msg->tid;
  m.userId = msg->userid;
  bfcp_msg_attr_apply(msg, collectTop, &m);
  return m;
}

// attrc counts the top-level attributes. In attrs each one is a type, the number of its
// sub-attributes and a pointer to its value, with the sub-attributes following directly. They go
// through C varargs, so the compiler does not check that count and types fit. An encoding error
// gives an empty vector.
template <typename... A>
std::vector<uint8_t> encode(enum bfcp_prim prim, uint32_t conf, int tid, int user, unsigned attrc,
                            A... attrs)
{
  struct mbuf *mb = mbuf_alloc(512);
  int err = bfcp_msg_encode(mb, BFCP_VER1, false, prim, conf, uint16_t(tid), uint16_t(user), attrc,
                            attrs...);
  // Copied out before the buffer is released.
  std::vector<uint8_t> out = err ? std::vector<uint8_t>() : bytesOf(mb);
  mem_deref(mb);
  return out;
}

// The users of kAttrs and kPrims pass their length as a literal 5, which has to change along with
// the lists.
const enum bfcp_attrib kAttrs[] = {BFCP_FLOOR_ID, BFCP_FLOOR_REQUEST_ID, BFCP_REQUEST_STATUS,
                                   BFCP_FLOOR_REQ_INFO, BFCP_FLOOR_REQ_STATUS};
const enum bfcp_prim kPrims[] = {BFCP_FLOOR_REQUEST, BFCP_FLOOR_RELEASE, BFCP_FLOOR_STATUS,
                                 BFCP_HELLO, BFCP_HELLO_ACK};

// One top-level attribute with two children: the overall status, which in turn holds the request
// status with GRANTED and queue position 0, and the status of floor 2.
int replyGranted(struct bfcp_conn *bc, const struct bfcp_msg *msg)
{
  uint16_t frid = 0x55, floor = 2;
  struct bfcp_reqstatus rs = {BFCP_GRANTED, 0};
  return bfcp_reply(bc, msg, BFCP_FLOOR_REQUEST_STATUS, 1, BFCP_FLOOR_REQ_INFO, 2, &frid,
                    BFCP_OVERALL_REQ_STATUS, 1, &frid, BFCP_REQUEST_STATUS, 0, &rs,
                    BFCP_FLOOR_REQ_STATUS, 0, &floor);
}

// ---------------------------------------------------------------------------------
// UDP peers on libre's connection layer.

struct Peer {
  struct bfcp_conn *bc = nullptr;
  struct sa dst;
  struct tmr tmr;
  uint32_t conf = 0;
  int user = 0;
  // Starts as failure, so a run that ends by time-out or by a failed step returns 1.
  int result = 1;
  bool granted = false;
};

// Ends re_main(). It serves as the overall time limit and as the server's delay after the grant,
// and ignores arg, so null is fine.
void onTimeout(void *arg)
{
  (void)arg;
  re_cancel();
}

void serverRecv(const struct bfcp_msg *msg, void *arg)
{
  Peer *p = static_cast<Peer *>(arg);
  switch (asInt(msg->prim)) {
  case BFCP_HELLO: {
    struct bfcp_supattr sa = {const_cast<enum bfcp_attrib *>(kAttrs), 5};
    struct bfcp_supprim sp = {const_cast<enum bfcp_prim *>(kPrims), 5};
    bfcp_reply(p->bc, msg, BFCP_HELLO_ACK, 2, BFCP_SUPPORTED_ATTRS, 0, &sa, BFCP_SUPPORTED_PRIMS, 0,
               &sp);
    break;
  }
  case BFCP_FLOOR_QUERY: {
    uint16_t floor = 2;
    bfcp_reply(p->bc, msg, BFCP_FLOOR_STATUS, 1, BFCP_FLOOR_ID, 0, &floor);
    break;
  }
  case BFCP_FLOOR_REQUEST:
    // Success needs a reply that was accepted for sending. A repeated request is answered again
    // but does not restart the delay, so the end of the run is not pushed back.
    if (replyGranted(p->bc, msg) == 0 && !p->granted) {
      p->granted = true;
      p->result = 0;
      // Time for the answer to arrive before the socket closes.
      tmr_start(&p->tmr, 500, onTimeout, p);
    }
    break;
  default:
    break;
  }
}

void clientRecv(const struct bfcp_msg *msg, void *arg)
{
  Peer *p = static_cast<Peer *>(arg);
  // Answers the server's own Hello, with no attributes in the HelloAck.
  if (asInt(msg->prim) == BFCP_HELLO)
    bfcp_reply(p->bc, msg, BFCP_HELLO_ACK, 0);
}

// Last step of the client: the floor status must show GRANTED and name floor 2 at the top level.
// The loop ends here either way, and result tells the outcome.
void onQueryResp(int err, const struct bfcp_msg *msg, void *arg)
{
  Peer *p = static_cast<Peer *>(arg);
  if (!err && msg && asInt(msg->prim) == BFCP_FLOOR_STATUS) {
    LibreMsg m = fromMsg(msg);
    if (m.status == BFCP_GRANTED && !m.floorIds.empty() && m.floorIds[0] == 2)
      p->result = 0;
  }
  re_cancel();
}

void sendQuery(void *arg)
{
  Peer *p = static_cast<Peer *>(arg);
  uint16_t floor = 2;
  // If the request cannot be sent no response callback will follow, so the loop is ended here.
  if (bfcp_request(p->bc, &p->dst, BFCP_VER1, BFCP_FLOOR_QUERY, p->conf, uint16_t(p->user),
                   onQueryResp, p, 1, BFCP_FLOOR_ID, 0, &floor))
    re_cancel();
}

void onRequestResp(int err, const struct bfcp_msg *msg, void *arg)
{
  Peer *p = static_cast<Peer *>(arg);
  // A time-out or send error arrives as err and without a usable message, so err and msg are
  // tested before msg is read.
  if (err || !msg || asInt(msg->prim) != BFCP_FLOOR_REQUEST_STATUS ||
      fromMsg(msg).status != BFCP_GRANTED) {
    re_cancel();
    return;
  }
  // The next request once this transaction is finished.
  tmr_start(&p->tmr, 10, sendQuery, p);
}

void sendRequest(void *arg);

// The client advances from callback to callback: HelloAck, 10 ms later sendRequest, its grant, 10
// ms later sendQuery, and the floor status ends the run. A wrong answer on the way ends it early
// with result still 1.
void onHelloResp(int err, const struct bfcp_msg *msg, void *arg)
{
  Peer *p = static_cast<Peer *>(arg);
  if (err || !msg || asInt(msg->prim) != BFCP_HELLO_ACK) {
    re_cancel();
    return;
  }
  tmr_start(&p->tmr, 10, sendRequest, p);
}

void sendRequest(void *arg)
{
  Peer *p = static_cast<Peer *>(arg);
  uint16_t floor = 2;
  if (bfcp_request(p->bc, &p->dst, BFCP_VER1, BFCP_FLOOR_REQUEST, p->conf, uint16_t(p->user),
                   onRequestResp, p, 1, BFCP_FLOOR_ID, 0, &floor))
    re_cancel();
}

// ---------------------------------------------------------------------------------
// TCP with libre's codec on a plain socket.

bool sendAll(int fd, const std::vector<uint8_t> &b)
{
  // An empty vector is a failed encode and counts as a failed send, as does a partial one.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // process.
  return !b.empty() && send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

// Reads until one whole message is buffered; false on error or time-out.
bool readMessage(int fd, std::vector<uint8_t> &buf, LibreMsg *pOut, int ms)
{
  for (;;) {
    if (buf.size() >= 12) {
      // Bytes 2 and 3 give the payload in words: 00 07 makes 12 + 28 = 40 bytes.
      size_t len = 12 + 4u * ((buf[2] << 8) | buf[3]);
      if (buf.size() >= len) {
        *pOut = libre_decode(std::vector<uint8_t>(buf.begin(), buf.begin() + long(len)));
        // Bytes beyond this message stay in buf for the next call, so the caller has to pass the
        // same buffer for the whole connection.
        buf.erase(buf.begin(), buf.begin() + long(len));
        return pOut->ok;
      }
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    // The limit holds for each wait, not for the message as a whole.
    if (poll(&pfd, 1, ms) <= 0)
      return false;
    uint8_t chunk[2048];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    buf.insert(buf.end(), chunk, chunk + n);
  }
}

} // namespace

LibreMsg libre_decode(const std::vector<uint8_t> &bytes)
{
  LibreMsg m;
  struct mbuf *mb = mbuf_alloc(bytes.size() + 1);
  mbuf_write_mem(mb, bytes.data(), bytes.size());
  // Writing moved the position to the end of the data, and the decoder reads from the position.
  mbuf_set_pos(mb, 0);
  struct bfcp_msg *msg = nullptr;
  if (bfcp_msg_decode(&msg, mb) == 0 && msg)
    m = fromMsg(msg);
  // msg is still null if decoding failed, and mem_deref accepts null.
  mem_deref(msg);
  mem_deref(mb);
  return m;
}

std::vector<uint8_t> libre_error_with_details(uint32_t conf, int tid, int user, int code,
                                              const std::vector<uint8_t> &details, int floor)
{
  // The struct points into details, which stays alive until encode has copied it. Code 4 with
  // three detail bytes gives an attribute of length 2 + 1 + 3 = 6, padded to 8.
  struct bfcp_errcode ec = {static_cast<enum bfcp_err>(code), const_cast<uint8_t *>(details.data()),
                            details.size()};
  uint16_t f = uint16_t(floor);
  return encode(BFCP_ERROR, conf, tid, user, 2, BFCP_ERROR_CODE, 0u, &ec, BFCP_FLOOR_ID, 0u, &f);
}

std::vector<uint8_t> libre_request_with_unknown(uint32_t conf, int tid, int user, int floor)
{
  uint16_t f = uint16_t(floor);
  const char *name = "Presenter A";
  const char *info = "x";
  // The floor id comes last, so a reader has to step over both texts to find it: the name takes 2
  // + 11 = 13 bytes padded to 16, the info 3 padded to 4.
  return encode(BFCP_FLOOR_REQUEST, conf, tid, user, 3, BFCP_USER_DISP_NAME, 0u, name,
                BFCP_PART_PROV_INFO, 0u, info, BFCP_FLOOR_ID, 0u, &f);
}

std::vector<uint8_t> libre_request_floors(uint32_t conf, int tid, int user,
                                          const std::vector<int> &floors)
{
  // Four floor ids are written whatever the input: {2, 5} gives 2, 5, 0, 0, and entries after the
  // fourth are dropped.
  uint16_t f[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < floors.size() && i < 4; i++)
    f[i] = uint16_t(floors[i]);
  return encode(BFCP_FLOOR_REQUEST, conf, tid, user, 4, BFCP_FLOOR_ID, 0u, &f[0], BFCP_FLOOR_ID, 0u,
                &f[1], BFCP_FLOOR_ID, 0u, &f[2], BFCP_FLOOR_ID, 0u, &f[3]);
}

std::vector<uint8_t> libre_floor_request_status(uint32_t conf, int tid, int user, int floorReqId,
                                                int status, int qpos, int floor)
{
  uint16_t frid = uint16_t(floorReqId), f = uint16_t(floor);
  // The status is cast unchecked, so values outside the enum can be sent too; the queue position
  // is cut to 8 bits.
  struct bfcp_reqstatus rs = {static_cast<enum bfcp_reqstat>(status), uint8_t(qpos)};
  return encode(BFCP_FLOOR_REQUEST_STATUS, conf, tid, user, 1, BFCP_FLOOR_REQ_INFO, 2u, &frid,
                BFCP_OVERALL_REQ_STATUS, 1u, &frid, BFCP_REQUEST_STATUS, 0u, &rs,
                BFCP_FLOOR_REQ_STATUS, 0u, &f);
}

std::vector<uint8_t> libre_hello_ack(uint32_t conf, int tid, int user)
{
  struct bfcp_supattr sa = {const_cast<enum bfcp_attrib *>(kAttrs), 5};
  struct bfcp_supprim sp = {const_cast<enum bfcp_prim *>(kPrims), 5};
  return encode(BFCP_HELLO_ACK, conf, tid, user, 2, BFCP_SUPPORTED_ATTRS, 0u, &sa,
                BFCP_SUPPORTED_PRIMS, 0u, &sp);
}

// Returns 0 once a floor request was granted, 1 if none came within the time, 2 if libre did not
// start and 3 if the port could not be opened.
int libre_udp_server(int port, int seconds)
{
  if (libre_init())
    return 2;
  Peer p;
  tmr_init(&p.tmr);
  struct sa laddr;
  sa_set_str(&laddr, "127.0.0.1", uint16_t(port));
  if (bfcp_listen(&p.bc, BFCP_UDP, &laddr, nullptr, serverRecv, &p)) {
    libre_close();
    return 3;
  }
  // A timer of its own, because p.tmr is started again for the delay after the grant and would
  // lose the overall limit.
  struct tmr limit;
  tmr_init(&limit);
  tmr_start(&limit, uint64_t(seconds) * 1000, onTimeout, nullptr);
  re_main(nullptr);
  // Both timers lie on this stack frame and are linked into libre's timer list while running, so
  // they are taken out before the function returns.
  tmr_cancel(&limit);
  tmr_cancel(&p.tmr);
  mem_deref(p.bc);
  libre_close();
  return p.result;
}

int libre_udp_client(int localPort, int serverPort, uint32_t conf, int user, int seconds)
{
  if (libre_init())
    return 2;
  Peer p;
  tmr_init(&p.tmr);
  p.conf = conf;
  p.user = user;
  struct sa laddr;
  sa_set_str(&laddr, "127.0.0.1", uint16_t(localPort));
  sa_set_str(&p.dst, "127.0.0.1", uint16_t(serverPort));
  if (bfcp_listen(&p.bc, BFCP_UDP, &laddr, nullptr, clientRecv, &p)) {
    libre_close();
    return 3;
  }
  struct tmr limit;
  tmr_init(&limit);
  tmr_start(&limit, uint64_t(seconds) * 1000, onTimeout, nullptr);
  // The result is not needed: if the Hello cannot be sent, the limit timer ends the loop and the
  // function returns 1.
  bfcp_request(p.bc, &p.dst, BFCP_VER1, BFCP_HELLO, conf, uint16_t(user), onHelloResp, &p, 0);
  re_main(nullptr);
  tmr_cancel(&limit);
  mem_deref(p.bc);
  libre_close();
  return p.result;
}

// Serves one client and returns 0 after answering its first floor request, 3 if the port cannot be
// opened, 4 if nobody connects in time and 5 if the connection ends or goes quiet before a
// request.
int libre_tcp_server(int port, int seconds)
{
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(ls, 1))
    return 3;
  struct pollfd pfd = {ls, POLLIN, 0};
  if (poll(&pfd, 1, seconds * 1000) <= 0)
    return 4;
  int fd = accept(ls, nullptr, nullptr);
  close(ls);
  std::vector<uint8_t> buf;
  int result = 5;
  LibreMsg m;
  while (readMessage(fd, buf, &m, seconds * 1000)) {
    // The primitives are compared as wire numbers: 11 Hello, 7 FloorQuery, 1 FloorRequest. Others
    // are read and ignored.
    if (m.prim == 11) {
      sendAll(fd, libre_hello_ack(m.confId, m.tid, m.userId));
    } else if (m.prim == 7) {
      uint16_t floor = 2;
      sendAll(fd,
              encode(BFCP_FLOOR_STATUS, m.confId, m.tid, m.userId, 1, BFCP_FLOOR_ID, 0u, &floor));
    } else if (m.prim == 1) {
      sendAll(fd, libre_floor_request_status(m.confId, m.tid, m.userId, 0x55, BFCP_GRANTED, 0,
                                             m.floorIds.empty() ? 0 : m.floorIds[0]));
      result = 0;
      // Leaves the client time to read the grant before the socket closes.
      usleep(300 * 1000);
      break;
    }
  }
  close(fd);
  return result;
}

// Sends Hello, request and query in turn, each after the answer to the one before. The return
// value names the step that failed: 3 connect, 4 Hello, 5 request, 6 query.
int libre_tcp_client(int serverPort, uint32_t conf, int user, int seconds)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(serverPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a))
    return 3;
  std::vector<uint8_t> buf;
  LibreMsg m;
  uint16_t floor = 2;
  int ms = seconds * 1000;
  if (!sendAll(fd, encode(BFCP_HELLO, conf, 1, user, 0)) || !readMessage(fd, buf, &m, ms) ||
      m.prim != 12)
    return 4;
  // The answer has to carry transaction id 2 again, which ties it to this request.
  if (!sendAll(fd, encode(BFCP_FLOOR_REQUEST, conf, 2, user, 1, BFCP_FLOOR_ID, 0u, &floor)) ||
      !readMessage(fd, buf, &m, ms) || m.prim != 4 || m.status != BFCP_GRANTED || m.tid != 2)
    return 5;
  // Asked after the grant, so the floor status has to show GRANTED.
  if (!sendAll(fd, encode(BFCP_FLOOR_QUERY, conf, 3, user, 1, BFCP_FLOOR_ID, 0u, &floor)) ||
      !readMessage(fd, buf, &m, ms) || m.prim != 8 || m.status != BFCP_GRANTED || m.tid != 3)
    return 6;
  close(fd);
  return 0;
}
