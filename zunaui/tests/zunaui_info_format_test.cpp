// The call-information table's texts: codec and cipher names by their rules (first match wins,
// case ignored), and each cell format at its edges, independent of the user's locale.

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "zunaui-info-format.h"

namespace info = zunaui::info;

namespace {

// The rules look for a part of the name, so "H263-1998" must be tried before plain "263". A null
// or empty name gives an empty text, while a name that no rule matches is reported as unknown.
TEST(ZunauiInfoFormat, CodecNames) {
  struct Case {
    const char *encoding, *shown;
  } cases[] = {
      {"H264", "H.264"},          {"PCMA", "G.711"},
      {"pcmu", "G.711"},          {"H263-1998", "H.263+"},
      {"H263", "H.263"},          {"MP4A-LATM", "AAC-LD"},
      {"G7221", "G.722.1"},       {"telephone-event", "DTMF"},
      {"opus", "<unknown codec>"}, {"", ""},
      {nullptr, ""},
      // "264" is tested before "263-1998": the first matching rule wins.
      {"x264-263-1998", "H.264"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(info::codec_display_name(c.encoding), c.shown) << (c.encoding ? c.encoding : "null");
}

// Unlike codecs, the whole suite name must match: one trailing space makes it unknown.
TEST(ZunauiInfoFormat, CipherNames) {
  struct Case {
    const char *suite, *shown;
  } cases[] = {
      {"AES_CM_128_HMAC_SHA1_80", "AES 128 bit"}, {"aes_cm_128_hmac_sha1_32", "AES 128 bit"},
      {"AES_CM_256_HMAC_SHA1_80", "AES 256 bit"}, {"F8_128_HMAC_SHA1_80", "AES 128 bit"},
      {"AES_CM_128_HMAC_SHA1_80 ", "<unknown cipher>"}, {"NULL", "<unknown cipher>"},
      {nullptr, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(info::cipher_display_name(c.suite), c.shown) << (c.suite ? c.suite : "null");
}

TEST(ZunauiInfoFormat, Cells) {
  EXPECT_EQ(info::rounded_kbps(1234567), "1235 kbps");
  EXPECT_EQ(info::rounded_kbps(1234499), "1234 kbps");
  EXPECT_EQ(info::rounded_kbps(0), "0 kbps");
  EXPECT_EQ(info::kbps(2048), "2048 kbps");
  // The total is lost plus received: 3 + 997 = 1000. Negative results show as 0, the lost count
  // and the total separately: -2 + 10 still gives 8.
  EXPECT_EQ(info::loss_count(3, 997), "3 of 1000");
  EXPECT_EQ(info::loss_count(-2, 10), "0 of 8");
  EXPECT_EQ(info::loss_count(5, -10), "5 of 0");
  // The sum of 4000000000 exceeds a 32-bit int, so it must be formed in a wider type.
  EXPECT_EQ(info::loss_count(2000000000, 2000000000), "2000000000 of 4000000000");
  // The input is in tenths of a percent; -1 means no value and leaves the cell blank.
  EXPECT_EQ(info::loss_percent(25), "2.5 %");
  EXPECT_EQ(info::loss_percent(0), "0.0 %");
  EXPECT_EQ(info::loss_percent(-1), "");
  EXPECT_EQ(info::jitter(12), "12 ms");
  EXPECT_EQ(info::jitter(-1), "");
  EXPECT_EQ(info::resolution(1280, 720), "1280*720");
  EXPECT_EQ(info::resolution(1280, 0), "");
  EXPECT_EQ(info::resolution(0, 720), "");
  EXPECT_EQ(info::frame_rate(29.97), "30.0 fps");
  EXPECT_EQ(info::frame_rate(0), "0.0 fps");
}

TEST(ZunauiInfoFormat, DecimalPointWhateverTheLocale) {
  // A locale with a decimal comma, when the machine has one.
  const char *previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because the next setlocale call may overwrite the string returned.
  std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(info::loss_percent(25), "2.5 %");
  EXPECT_EQ(info::frame_rate(12.5), "12.5 fps");
  // The locale belongs to the whole process and would otherwise leak into later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
