// A baresip user agent for a test: `baresip -f DIR` with a generated config and accounts
// file (G.711, a sine tone as source, no sound device), SIP on random ports of 127.0.0.1 and
// its TCP control interface (JSON in netstrings) to dial, answer and hang up. Started and
// stopped by its pid.
#ifndef TESTS_INTEROP_BARESIP_H
#define TESTS_INTEROP_BARESIP_H

#include <string>
#include <vector>

#include "kez_child_process.h"

struct BaresipOptions {
  std::string user = "bob";
  std::string password = "secret";
  std::string domain = "127.0.0.1";
  // The display name of the address of record (none when empty).
  std::string display_name;
  // "HOST:PORT" of the registrar; empty: no registration.
  std::string registrar;
  std::string transport = "udp"; // udp, tcp or tls
  // Trusted CA (PEM) for TLS towards the registrar.
  std::string caFile;
  // Certificate with its key (PEM) for baresip's own TLS listener; made when empty and the
  // transport is tls.
  std::string certFile;
  // Answers incoming calls by itself.
  bool bAutoAnswer = false;
  // Address book ("sip:..." each); the first is the current contact, the one the control
  // command "message" (text as its parameter) sends a MESSAGE to.
  std::vector<std::string> contacts;
};

class Baresip
{
public:
  Baresip() = default;
  ~Baresip();
  Baresip(const Baresip &) = delete;
  Baresip &operator=(const Baresip &) = delete;

  static bool available();
  // Writes the folder, starts baresip and waits until its control interface answers (and,
  // with a registrar, until the registration succeeded). On failure error() says why and the
  // program is stopped.
  bool start(const BaresipOptions &options);
  void stop();

  // A command of the control interface ("dial", "accept", "hangup", "reginfo", ...). True when
  // baresip answered ok; its data text goes to pData.
  bool command(const std::string &name, const std::string &params = "",
               std::string *pData = nullptr);
  // Waits for an event of that type ("REGISTER_OK", "CALL_INCOMING", "CALL_ESTABLISHED",
  // "CALL_CLOSED", ...); the event's JSON text goes to pEvent. Events already received count
  // once each.
  bool waitEvent(const std::string &type, int timeoutMs, std::string *pEvent = nullptr);
  // Waits until the log (baresip's stdout and stderr) holds the text.
  bool waitLog(const std::string &text, int timeoutMs);

  int sipPort() const { return sipPort_; }     // UDP and TCP
  int tlsPort() const { return sipPort_ + 1; } // baresip listens for TLS one above
  int ctrlPort() const { return ctrlPort_; }
  // The address of record: "sip:USER@REGISTRAR" with a registrar, else "sip:USER@DOMAIN".
  std::string aor() const;
  // A URI that reaches this baresip directly, "sip:USER@127.0.0.1:PORT;transport=T".
  std::string contact(const std::string &transport = "udp") const;
  const std::string &dir() const { return dir_.path(); }
  const std::string &error() const { return error_; }
  std::string log() const;

private:
  bool writeFolder(const BaresipOptions &options);
  bool connectCtrl(int timeoutMs);
  // Reads what is there (up to waitMs) into the netstring buffer and splits off messages.
  void pump(int waitMs);

  kez_test::TempDir dir_;
  kez_test::ChildProcess proc_;
  BaresipOptions options_;
  int sipPort_ = 0, ctrlPort_ = 0;
  int ctrl_ = -1;
  int token_ = 0;
  std::string inBuf_;
  std::vector<std::string> responses_, events_;
  std::string error_;
};

#endif
