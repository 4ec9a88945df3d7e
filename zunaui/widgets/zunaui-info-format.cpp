// Every cell is built with g_snprintf and g_ascii_formatd, so a user's locale never turns the
// decimal point into a comma.

#include "zunaui-info-format.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace zunaui::info {

namespace {

// Turns raw call figures and signalling names into the short texts that table cells show. Names
// are folded to one case first; codecs are then matched by substring and cipher suites by their
// whole name, with a fixed placeholder when nothing matches. The number functions keep no state,
// and several give an empty text for a value they take as missing.
bool contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

std::string decimal(double value) {
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd(text, sizeof text, "%.1f", value);
}

std::string number(int value, const char *unit) {
  char text[48];
  g_snprintf(text, sizeof text, "%d%s", value, unit);
  return text;
}

}  // namespace

std::string codec_display_name(const char *encoding) {
  if (!encoding || !*encoding)
    return "";
  // GLib returns a new string, so it is copied and freed at once; the early returns below then
  // have nothing to release.
  gchar *lower = g_ascii_strdown(encoding, -1);
  std::string name = lower;
  g_free(lower);
  // The first rule that matches wins: "263-1998" before "263".
  if (contains(name, "mp4a-latm"))
    return "AAC-LD";
  if (contains(name, "264"))
    return "H.264";
  if (contains(name, "g7221"))
    return "G.722.1";
  if (contains(name, "pcmu") || contains(name, "pcma"))
    return "G.711";
  if (contains(name, "telephone-event"))
    return "DTMF";
  if (contains(name, "263-1998"))
    return "H.263+";
  if (contains(name, "263"))
    return "H.263";
  return "<unknown codec>";
}

std::string cipher_display_name(const char *suite) {
  if (!suite)
    return "";
  gchar *upper = g_ascii_strup(suite, -1);
  std::string name = upper;
  g_free(upper);
  if (name == "AES_CM_128_HMAC_SHA1_32" || name == "AES_CM_128_HMAC_SHA1_80" ||
      name == "F8_128_HMAC_SHA1_80")
    return "AES 128 bit";
  if (name == "AES_CM_256_HMAC_SHA1_80")
    return "AES 256 bit";
  return "<unknown cipher>";
}

std::string kbps(int kbits) {
  return number(kbits, " kbps");
}

std::string rounded_kbps(int bits) {
  // Adding a half before the floor rounds to nearest: 64400 gives 64.9 and so 64, 64600 gives 65.1
  // and so 65.
  return kbps(static_cast<int>(std::floor(bits * 0.001 + 0.5)));
}

// A negative `lost` shows as 0 but still lowers the total: -3 lost with 10 received gives "0 of
// 7".
std::string loss_count(int lost, int received) {
  // In 64 bits: two counters near the top of their range must not wrap into a negative total.
  long long total = std::max(0LL, static_cast<long long>(received) + lost);
  char text[64];
  g_snprintf(text, sizeof text, "%d of %lld", std::max(0, lost), total);
  return text;
}

std::string loss_percent(int tenths) {
  // 15 tenths become "1.5 %"; 0 is a real reading and shows as "0.0 %".
  return tenths < 0 ? "" : decimal(tenths * 0.1) + " %";
}

std::string jitter(int ms) {
  return ms < 0 ? "" : number(ms, " ms");
}

std::string resolution(int width, int height) {
  if (width == 0 || height == 0)
    return "";
  char text[48];
  g_snprintf(text, sizeof text, "%d*%d", width, height);
  return text;
}

std::string frame_rate(double fps) {
  return decimal(fps) + " fps";
}

}  // namespace zunaui::info
