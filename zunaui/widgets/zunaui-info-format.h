// The texts of the call-information table: codec and cipher-suite names as users know them,
// and the cells' number formats (locale-independent: always a decimal point).
#pragma once

#include <string>

namespace zunaui::info {

// "H.264", "G.711", ... or "<unknown codec>"; empty for no encoding (NULL or empty).
std::string codec_display_name(const char *encoding);
// "AES 128 bit", "AES 256 bit" or "<unknown cipher>"; empty for no suite (NULL).
std::string cipher_display_name(const char *suite);

// "N kbps" of a rate already in kbit/s.
std::string kbps(int kbits);
// "N kbps" of a rate in bit/s, rounded to the nearest kbit/s.
std::string rounded_kbps(int bits);
// "LOST of TOTAL" with TOTAL = received + lost; both at least 0.
std::string loss_count(int lost, int received);
// "P.P %" of a loss in tenths of a percent; empty when negative.
std::string loss_percent(int tenths);
// "N ms"; empty when negative.
std::string jitter(int ms);
// "W*H"; empty when either is 0.
std::string resolution(int width, int height);
// "F.F fps".
std::string frame_rate(double fps);

}  // namespace zunaui::info
