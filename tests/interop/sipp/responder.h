// A minimal SIP user agent server over TCP on loopback: it frames and decodes requests with
// the codec and answers INVITE with 180 and 200, BYE and OPTIONS with 200, ACK with nothing.
#ifndef SIPP_RESPONDER_H
#define SIPP_RESPONDER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Responder
{
public:
  Responder();
  ~Responder();
  bool start();
  void stop();
  int port() const { return m_port; }
  // The methods of the requests decoded, in order, and any decode failures.
  std::vector<std::string> methods();
  std::vector<std::string> failures();

private:
  void run();
  void serve(int fd);
  bool answer(int fd, const struct SipMsg *request);

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<std::string> m_methods;
  std::vector<std::string> m_failures;
};

#endif
