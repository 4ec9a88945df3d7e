/* The SRTP keys of media-loop: random but fixed by the seed, so a test that knows the seed
 * can check the datagrams on the wire without the tool handing out its keys. */
#pragma once

#include <glib.h>

#include <array>
#include <cstdio>
#include <string>

// "SUITE|MKI:0:0|HEX" of a master key and salt; empty for "none".
inline std::string media_loop_random_key(GRand *rand, const std::string &suite)
{
  if (suite == "none")
    return "";
  int bytes = suite == "AES_CM_256_HMAC_SHA1_80" ? 32 + 14 : 16 + 14;
  std::string key = suite + "|MKI:0:0|";
  for (int i = 0; i < bytes; i++) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", g_rand_int_range(rand, 0, 256));
    key += hex;
  }
  return key;
}

// Audio a->b, audio b->a, video a->b, video b->a.
inline std::array<std::string, 4> media_loop_keys(guint32 seed, const std::string &suite)
{
  GRand *rand = g_rand_new_with_seed(seed ^ 0x5eed);
  std::array<std::string, 4> keys;
  for (auto &key : keys)
    key = media_loop_random_key(rand, suite);
  g_rand_free(rand);
  return keys;
}
