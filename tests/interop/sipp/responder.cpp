#include "responder.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sipframe.h"
#include "sipmsg.h"

namespace
{

bool sendAll(int fd, const char *p, size_t n)
{
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool sendMsg(int fd, const SipMsg *m)
{
  static thread_local char buf[65536];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  if (!SipMsg_encode(m, &s))
    return false;
  return sendAll(fd, buf, static_cast<size_t>(Stream_getLength(&s)));
}

} // namespace

Responder::Responder() = default;

Responder::~Responder()
{
  stop();
}

bool Responder::start()
{
  m_listen = socket(AF_INET, SOCK_STREAM, 0);
  if (m_listen < 0)
    return false;
  int one = 1;
  setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(m_listen, 4) != 0 ||
      getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return false;
  m_port = ntohs(a.sin_port);
  m_thread = std::thread([this] { run(); });
  return true;
}

void Responder::stop()
{
  m_stop = true;
  if (m_thread.joinable())
    m_thread.join();
  if (m_listen >= 0)
    close(m_listen);
  m_listen = -1;
}

std::vector<std::string> Responder::methods()
{
  std::lock_guard<std::mutex> g(m_lock);
  return m_methods;
}

std::vector<std::string> Responder::failures()
{
  std::lock_guard<std::mutex> g(m_lock);
  return m_failures;
}

void Responder::run()
{
  std::vector<std::thread> clients;
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    int fd = accept(m_listen, nullptr, nullptr);
    if (fd >= 0)
      clients.emplace_back([this, fd] { serve(fd); });
  }
  for (auto &t : clients)
    t.join();
}

void Responder::serve(int fd)
{
  auto msg = std::make_unique<SipMsg>();
  auto decoder = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(decoder.get(), msg.get());
  char buf[4096];
  while (!m_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    const char *data = buf;
    uint32_t left = static_cast<uint32_t>(n);
    while (left > 0) {
      uint32_t rem = 0;
      int r = SipPartialDecoder_process(decoder.get(), data, left, true, &rem);
      data += left - rem;
      left = rem;
      if (r == SIP_PARTIAL_MORE)
        break;
      if (r == SIP_PARTIAL_COMPLETE) {
        if (msg->bIsRequest) {
          {
            std::lock_guard<std::mutex> g(m_lock);
            m_methods.push_back(msg->pMethod);
          }
          if (!answer(fd, msg.get())) {
            std::lock_guard<std::mutex> g(m_lock);
            m_failures.push_back(std::string("cannot answer ") + msg->pMethod);
          }
        }
      } else {
        std::lock_guard<std::mutex> g(m_lock);
        m_failures.push_back(SipPartialDecoder_errorText(decoder.get()));
      }
      SipPartialDecoder_reset(decoder.get(), msg.get());
    }
  }
  close(fd);
}

bool Responder::answer(int fd, const SipMsg *request)
{
  int method = SipMsg_methodIdOf(request);
  if (method == SIP_METHOD_ACK)
    return true;
  auto resp = std::make_unique<SipMsg>();
  if (method == SIP_METHOD_INVITE) {
    if (!SipMsg_createResponse(resp.get(), request, 180, "Ringing"))
      return false;
    SipHeader *to = SipMsg_header(resp.get(), SIP_HDR_TO);
    if (!to || !SipParamList_add(&to->params, SipMsg_pool(resp.get()), "tag", "zuna1") ||
        !sendMsg(fd, resp.get()))
      return false;
    SipMsg_setStatusCode(resp.get(), 200);
    SipMsg_setReasonPhrase(resp.get(), "OK");
    char contact[128];
    snprintf(contact, sizeof contact, "sip:zuna@127.0.0.1:%d;transport=tcp", m_port);
    SipHeader *c = SipMsg_addHeader(resp.get(), SIP_HDR_CONTACT);
    if (!c || !SipUrl_decodeFromString(&c->u.nameAddr.url, contact, SipMsg_pool(resp.get()), true))
      return false;
    c->flags |= 1;
    return sendMsg(fd, resp.get());
  }
  if (!SipMsg_createResponse(resp.get(), request, 200, "OK"))
    return false;
  return sendMsg(fd, resp.get());
}
