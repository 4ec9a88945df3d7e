// Helpers of the SDP library tests: decoding from text and catching the SIP log sink.
#ifndef SIPMEDIALIB_TESTS_SDPTESTUTIL_H
#define SIPMEDIALIB_TESTS_SDPTESTUTIL_H

#include <glib.h>
#include <memory>
#include <string>
#include <vector>

#include "sdpmsg.h"

// Joins lines with CR LF after each.
inline std::string sdpText(std::initializer_list<const char *> lines)
{
  std::string s;
  for (const char *l : lines) {
    s += l;
    s += "\r\n";
  }
  return s;
}

inline std::unique_ptr<SdpMsg> newMsg()
{
  auto m = std::make_unique<SdpMsg>();
  SdpMsg_init(m.get());
  return m;
}

// Exact-size copy so the sanitizer sees any read past the text.
inline int decode(SdpMsg *m, const std::string &text)
{
  std::vector<char> exact(text.begin(), text.end());
  return SdpMsg_decode(m, exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()));
}

inline std::string encode(const SdpMsg *m)
{
  std::vector<char> buf(32768);
  Stream s;
  Stream_initString(&s, buf.data(), static_cast<int>(buf.size()));
  if (!SdpMsg_encode(m, &s))
    return "<encode failed>";
  return std::string(buf.data(), static_cast<size_t>(Stream_getLength(&s)));
}

// Everything logged to the "SIP" domain while it lives.
class SipLogCapture
{
public:
  SipLogCapture()
  {
    id_ = g_log_set_handler("SIP", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), handler, this);
  }
  ~SipLogCapture() { g_log_remove_handler("SIP", id_); }
  SipLogCapture(const SipLogCapture &) = delete;
  SipLogCapture &operator=(const SipLogCapture &) = delete;
  const std::string &text() const { return text_; }
  bool contains(const std::string &s) const { return text_.find(s) != std::string::npos; }

private:
  static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
  {
    static_cast<SipLogCapture *>(self)->text_ += message;
    static_cast<SipLogCapture *>(self)->text_ += "\n";
  }
  guint id_;
  std::string text_;
};

#endif
