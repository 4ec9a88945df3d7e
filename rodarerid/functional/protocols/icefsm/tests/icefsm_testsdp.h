// SDP texts of the ICE process tests.
#ifndef ICEFSM_TESTSDP_H
#define ICEFSM_TESTSDP_H

#include <string>
#include <vector>

namespace icefsmtest
{

struct Cand {
  int comp;
  std::string ip;
  int port;
  std::string type; // host, srflx, relay
};

struct Media {
  std::string kind; // audio, video
  int port;         // m line port, 0 disables
  std::string ufrag;
  std::string pwd;
  std::vector<Cand> cands;
  std::vector<std::string> extra; // further a= lines, as written
};

inline std::string sdp(const std::string &ip, const std::vector<Media> &media)
{
  std::string t = "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip + "\r\nt=0 0\r\n";
  for (const Media &m : media) {
    t += "m=" + m.kind + " " + std::to_string(m.port) + " RTP/AVP 0\r\n";
    t += "a=rtcp:" + std::to_string(m.port + 1) + "\r\n";
    if (!m.ufrag.empty())
      t += "a=ice-ufrag:" + m.ufrag + "\r\na=ice-pwd:" + m.pwd + "\r\n";
    int n = 1;
    for (const Cand &c : m.cands) {
      unsigned pref = c.type == "host" ? 126 : c.type == "srflx" ? 100 : 0;
      unsigned prio = (pref << 24) | (0xFFFFu << 8) | unsigned(256 - c.comp);
      t += "a=candidate:" + std::to_string(n++) + " " + std::to_string(c.comp) + " UDP " +
           std::to_string(prio) + " " + c.ip + " " + std::to_string(c.port) + " typ " + c.type +
           "\r\n";
    }
    for (const std::string &e : m.extra)
      t += e + "\r\n";
  }
  return t;
}

// One audio stream with host candidates on ip:port and port + 1.
inline Media hostMedia(const std::string &ip, int port, const std::string &ufrag,
                       const std::string &pwd)
{
  return Media{"audio", port, ufrag, pwd, {{1, ip, port, "host"}, {2, ip, port + 1, "host"}}, {}};
}

} // namespace icefsmtest

#endif
