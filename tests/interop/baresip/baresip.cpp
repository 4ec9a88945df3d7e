#include "baresip.h"

#include "kez_free_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

std::string readFile(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFile(const std::string &path, const std::string &text)
{
  std::ofstream out(path);
  out << text;
  return bool(out);
}

// The text of a JSON string member, enough for baresip's flat objects.
std::string jsonText(const std::string &json, const std::string &key)
{
  std::string k = "\"" + key + "\":\"";
  size_t at = json.find(k);
  if (at == std::string::npos)
    return "";
  std::string out;
  for (size_t i = at + k.size(); i < json.size() && json[i] != '"'; i++) {
    if (json[i] == '\\' && i + 1 < json.size())
      i++;
    out += json[i];
  }
  return out;
}

std::string jsonEscape(const std::string &s)
{
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

long long nowMs()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

Baresip::~Baresip()
{
  stop();
}

bool Baresip::available()
{
  return access("/usr/bin/baresip", X_OK) == 0 &&
         access("/usr/lib/baresip/modules/ctrl_tcp.so", R_OK) == 0 &&
         access("/usr/lib/baresip/modules/contact.so", R_OK) == 0 &&
         access("/usr/lib/baresip/modules/ausine.so", R_OK) == 0;
}

std::string Baresip::aor() const
{
  return "sip:" + options_.user + "@" +
         (options_.registrar.empty() ? options_.domain : options_.registrar);
}

std::string Baresip::contact(const std::string &transport) const
{
  int port = transport == "tls" ? tlsPort() : sipPort_;
  return "sip:" + options_.user + "@127.0.0.1:" + std::to_string(port) + ";transport=" + transport;
}

bool Baresip::writeFolder(const BaresipOptions &o)
{
  if (dir_.path().empty()) {
    error_ = "no temporary folder";
    return false;
  }
  sipPort_ = kez_test::free_sip_port();
  ctrlPort_ = kez_test::free_port(SOCK_STREAM);
  if (sipPort_ == 0 || ctrlPort_ == 0) {
    error_ = "no free ports";
    return false;
  }
  std::string cert = o.certFile;
  if (o.transport == "tls" && cert.empty()) {
    cert = dir_ / "cert.pem";
    std::string gen = "cd '" + dir_.path() +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                      "crt.pem -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1 && cat crt.pem "
                      "key.pem > cert.pem";
    if (std::system(gen.c_str()) != 0) {
      error_ = "openssl could not make baresip's certificate";
      return false;
    }
  }
  std::string cfg = "poll_method\t\tepoll\n"
                    "sip_listen\t\t127.0.0.1:" +
                    std::to_string(sipPort_) + "\n";
  if (!cert.empty())
    cfg += "sip_certificate\t\t" + cert + "\n";
  if (!o.caFile.empty())
    cfg += "sip_cafile\t\t" + o.caFile + "\n";
  cfg += "call_local_timeout\t120\ncall_max_calls\t\t4\n"
         // No sound device: a sine tone goes out, what comes in is dropped into the bridge.
         "audio_player\t\taubridge,nil\naudio_source\t\tausine,440\naudio_alert\t\taubridge,nil\n"
         "ausrc_srate\t\t48000\nausrc_channels\t\t2\naudio_level\t\tno\nrtp_stats\t\tno\n"
         "module_path\t\t/usr/lib/baresip/modules\n"
         "module\t\t\tg711.so\nmodule\t\t\tausine.so\nmodule\t\t\taubridge.so\n"
         "module_tmp\t\taccount.so\n"
         "module_app\t\tmenu.so\nmodule_app\t\tcontact.so\nmodule_app\t\tctrl_tcp.so\n"
         "ctrl_tcp_listen\t\t127.0.0.1:" +
         std::to_string(ctrlPort_) + "\n";
  // The registrar's address stands in the address of record: kamailio's registrar keys on
  // the user alone, and baresip then sends every request there without an outbound proxy.
  std::string host = o.registrar.empty() ? o.domain : o.registrar;
  std::string acc = "<sip:" + o.user + "@" + host + ";transport=" + o.transport + ">";
  if (!o.display_name.empty())
    acc = "\"" + o.display_name + "\" " + acc;
  acc += ";auth_user=" + o.user + ";auth_pass=" + o.password;
  acc += o.registrar.empty() ? ";regint=0" : ";regint=600";
  if (o.bAutoAnswer)
    acc += ";answermode=auto";
  acc += "\n";
  std::string contacts;
  for (const std::string &c : o.contacts)
    contacts += "<" + c + ">\n";
  if (!writeFile(dir_ / "config", cfg) || !writeFile(dir_ / "accounts", acc) ||
      !writeFile(dir_ / "contacts", contacts)) {
    error_ = "cannot write " + dir_.path();
    return false;
  }
  return true;
}

bool Baresip::connectCtrl(int timeoutMs)
{
  for (long long end = nowMs() + timeoutMs; nowMs() < end; usleep(50000)) {
    if (!proc_.running())
      return false;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(ctrlPort_));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      ctrl_ = s;
      return true;
    }
    close(s);
  }
  return false;
}

bool Baresip::start(const BaresipOptions &o)
{
  options_ = o;
  if (!writeFolder(o))
    return false;
  if (!proc_.start({"baresip", "-f", dir_.path()}, dir_ / "baresip.log")) {
    error_ = "cannot start baresip";
    return false;
  }
  if (!connectCtrl(10000) || !command("reginfo")) {
    error_ = "baresip does not answer on its control port; its log:\n" + log();
    stop();
    return false;
  }
  // The registration may end before the control connection is up: its log line counts too.
  std::string okLine = o.user + "@" + o.registrar.substr(0, o.registrar.rfind(':')) + ": {";
  bool bRegistered = o.registrar.empty();
  for (long long end = nowMs() + 10000; !bRegistered && nowMs() < end;) {
    std::string text = log();
    for (size_t at = text.find(okLine); at != std::string::npos && !bRegistered;
         at = text.find(okLine, at + 1))
      bRegistered = text.substr(at, text.find('\n', at) - at).find(" 200 ") != std::string::npos;
    bRegistered |= waitEvent("REGISTER_OK", 100);
  }
  if (!bRegistered) {
    error_ = "baresip did not register; its log:\n" + log();
    stop();
    return false;
  }
  return true;
}

void Baresip::stop()
{
  if (ctrl_ >= 0)
    close(ctrl_);
  ctrl_ = -1;
  proc_.stop();
}

void Baresip::pump(int waitMs)
{
  if (ctrl_ < 0)
    return;
  pollfd p{ctrl_, POLLIN, 0};
  if (poll(&p, 1, waitMs) > 0) {
    char buf[8192];
    ssize_t n = recv(ctrl_, buf, sizeof buf, 0);
    if (n > 0)
      inBuf_.append(buf, size_t(n));
    else if (n == 0) {
      close(ctrl_);
      ctrl_ = -1;
    }
  }
  // Netstrings: "LEN:TEXT,".
  for (;;) {
    size_t colon = inBuf_.find(':');
    if (colon == std::string::npos)
      return;
    size_t len = std::strtoul(inBuf_.c_str(), nullptr, 10);
    if (inBuf_.size() < colon + 1 + len + 1)
      return;
    std::string msg = inBuf_.substr(colon + 1, len);
    inBuf_.erase(0, colon + 1 + len + 1);
    if (msg.find("\"event\":true") != std::string::npos)
      events_.push_back(msg);
    else
      responses_.push_back(msg);
  }
}

bool Baresip::command(const std::string &name, const std::string &params, std::string *pData)
{
  if (ctrl_ < 0)
    return false;
  std::string token = std::to_string(++token_);
  std::string json = "{\"command\":\"" + jsonEscape(name) + "\",\"params\":\"" +
                     jsonEscape(params) + "\",\"token\":\"" + token + "\"}";
  std::string ns = std::to_string(json.size()) + ":" + json + ",";
  if (send(ctrl_, ns.data(), ns.size(), MSG_NOSIGNAL) != ssize_t(ns.size()))
    return false;
  for (long long end = nowMs() + 5000; nowMs() < end && ctrl_ >= 0;) {
    pump(50);
    for (size_t i = 0; i < responses_.size(); i++) {
      if (jsonText(responses_[i], "token") != token)
        continue;
      std::string r = responses_[i];
      responses_.erase(responses_.begin() + long(i));
      if (pData)
        *pData = jsonText(r, "data");
      return r.find("\"ok\":true") != std::string::npos;
    }
  }
  return false;
}

bool Baresip::waitEvent(const std::string &type, int timeoutMs, std::string *pEvent)
{
  for (long long end = nowMs() + timeoutMs;;) {
    for (size_t i = 0; i < events_.size(); i++) {
      if (jsonText(events_[i], "type") != type)
        continue;
      if (pEvent)
        *pEvent = events_[i];
      events_.erase(events_.begin() + long(i));
      return true;
    }
    if (nowMs() >= end || ctrl_ < 0)
      return false;
    pump(50);
  }
}

bool Baresip::waitLog(const std::string &text, int timeoutMs)
{
  for (long long end = nowMs() + timeoutMs;; usleep(50000)) {
    if (log().find(text) != std::string::npos)
      return true;
    if (nowMs() >= end)
      return false;
  }
}

std::string Baresip::log() const
{
  return readFile(dir_ / "baresip.log");
}
