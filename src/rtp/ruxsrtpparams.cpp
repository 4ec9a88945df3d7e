// The crypto-settings text of the SRTP elements.
#include <gst/gst.h>

#include <cstdio>
#include <cstring>

#include "ruxsrtp.h"

// Turns a crypto-settings text into the key, salt and algorithm fields of a RuxSrtpCryptParams,
// and clears, compares and names such settings. The parser clears the struct, looks the suite up
// in a table, decodes the hex digits straight into the struct and sets the remaining fields once
// the checks have passed. Failures after the clearing leave through one exit that clears the
// struct again, so a half-read key does not stay behind.
GST_DEBUG_CATEGORY_STATIC(rux_srtp_params_debug);
#define GST_CAT_DEFAULT rux_srtp_params_debug

namespace
{

struct SuiteEntry {
  const char *name;
  guint32 cipher, key_bits;
  // In bytes, while key_bits is in bits: 4 is a 32-bit tag, 10 an 80-bit one.
  guint16 tag;
};

// The F8 entry is matched and then refused by the parser, so its warning says unsupported rather
// than unknown.
const SuiteEntry kSuites[] = {
    {"AES_CM_128_HMAC_SHA1_32", SRTP_CIPHER_AES_CM, 128, 4},
    {"AES_CM_128_HMAC_SHA1_80", SRTP_CIPHER_AES_CM, 128, 10},
    {"AES_CM_256_HMAC_SHA1_80", SRTP_CIPHER_AES_CM, 256, 10},
    {"F8_128_HMAC_SHA1_80", SRTP_CIPHER_AES_F8, 128, 10},
};

const guint kSaltBytes = 14;
const guint kMaxMkiBytes = 128;

void ensure_debug()
{
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GST_DEBUG_CATEGORY_INIT(rux_srtp_params_debug, "ruxsrtpparams", 0,
                            "Brasolin SRTP crypto settings");
    g_once_init_leave(&once, 1);
  }
}

int hex_value(char c)
{
  return g_ascii_isxdigit(c) ? g_ascii_xdigit_value(c) : -1;
}

gboolean read_hex(const char *text, guint8 *out, gsize count)
{
  for (gsize i = 0; i < count; i++) {
    const int hi = hex_value(text[2 * i]);
    // A bad first digit skips the second read, so a terminator there is not passed. "3F" gives 3
    // << 4 | 15 = 63.
    const int lo = hi < 0 ? -1 : hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return FALSE;
    out[i] = guint8(hi << 4 | lo);
  }
  return TRUE;
}

} // namespace

void rux_srtp_crypt_params_reset(RuxSrtpCryptParams *params)
{
  std::memset(params, 0, sizeof *params);
  params->authentication = 1;
  params->tagLength = 10;
}

gboolean rux_srtp_crypt_params_equal(const RuxSrtpCryptParams *a, const RuxSrtpCryptParams *b)
{
  // The whole arrays are compared, whatever the key length. This works for parsed settings because
  // parsing starts from zeroed memory: the bytes behind a 16-byte key are zero on both sides.
  return a->packetType == b->packetType &&
         std::memcmp(a->masterKey, b->masterKey, sizeof a->masterKey) == 0 &&
         std::memcmp(a->masterSalt, b->masterSalt, sizeof a->masterSalt) == 0 &&
         a->keyLength == b->keyLength && a->cipher == b->cipher &&
         a->authentication == b->authentication && a->tagLength == b->tagLength &&
         a->mkiValue == b->mkiValue && a->mkiLength == b->mkiLength;
}

gboolean rux_srtp_crypt_params_init_from_string(RuxSrtpCryptParams *params, const gchar *text,
                                                guint packet_type)
{
  ensure_debug();
  if (!text || !*text)
    return FALSE;
  rux_srtp_crypt_params_reset(params);
  params->packetType = packet_type;

  // Texts come from the far end's SDP: any fault refuses the whole text.
  gchar **fields = g_strsplit(text, "|", 4);
  // Declared ahead of the first goto, because C++ forbids jumping over an initialisation into its
  // scope.
  gboolean ok = FALSE;
  const SuiteEntry *suite = nullptr;
  guint mki_length = 0, mki_value = 0;
  const gchar *key = nullptr;
  gsize key_bytes = 0;
  if (g_strv_length(fields) < 3) {
    GST_WARNING("crypto settings need suite, MKI and key separated by '|'");
    goto done;
  }
  for (const auto &s : kSuites)
    if (std::strcmp(fields[0], s.name) == 0)
      suite = &s;
  if (!suite) {
    GST_WARNING("unknown crypto suite '%s'", fields[0]);
    goto done;
  }
  if (suite->cipher != SRTP_CIPHER_AES_CM) {
    GST_WARNING("crypto suite %s is not supported", suite->name);
    goto done;
  }
  // A number that cannot be read stays 0 (no MKI).
  std::sscanf(fields[1], "MKI:%X:%x", &mki_length, &mki_value);
  // Both MKI numbers are read as hexadecimal: "MKI:10:1" means length 16, and "MKI:80:1" has the
  // longest length accepted.
  if (mki_length > kMaxMkiBytes) {
    GST_WARNING("MKI length %u too long", mki_length);
    goto done;
  }
  key = fields[2];
  key_bytes = suite->key_bits / 8;
  // A 128-bit suite needs 2 * (16 + 14) = 60 digits, the 256-bit one 92. The length test comes
  // first so that read_hex stays within the text; further characters are ignored.
  if (std::strlen(key) < 2 * (key_bytes + kSaltBytes) ||
      !read_hex(key, params->masterKey, key_bytes) ||
      !read_hex(key + 2 * key_bytes, params->masterSalt, kSaltBytes)) {
    GST_WARNING("crypto key field needs %u hexadecimal digits of key and salt",
                guint(2 * (key_bytes + kSaltBytes)));
    goto done;
  }
  params->keyLength = suite->key_bits;
  params->cipher = suite->cipher;
  params->authentication = SRTP_AUTH_HMAC_SHA1;
  // SRTCP carries the 80-bit tag under every suite.
  params->tagLength = packet_type == SRTP_PACKET_RTCP ? 10 : suite->tag;
  params->mkiLength = mki_length;
  params->mkiValue = mki_value;
  ok = TRUE;
done:
  g_strfreev(fields);
  if (!ok) {
    rux_srtp_crypt_params_reset(params);
    params->packetType = packet_type;
  }
  return ok;
}

// The name follows the stored tag length, so SRTCP settings parsed from AES_CM_128_HMAC_SHA1_32
// are named as 80-bit.
const gchar *rux_srtp_crypt_params_method(const RuxSrtpCryptParams *params)
{
  if (params->cipher == SRTP_CIPHER_NONE)
    return "Unencrypted";
  if (params->authentication == SRTP_AUTH_HMAC_SHA1) {
    if (params->cipher == SRTP_CIPHER_AES_CM && params->keyLength == 128 && params->tagLength == 4)
      return "AES CM 128-Bit SHA1 32-bit HMAC";
    if (params->cipher == SRTP_CIPHER_AES_CM && params->keyLength == 128 && params->tagLength == 10)
      return "AES CM 128-Bit SHA1 80-bit HMAC";
    if (params->cipher == SRTP_CIPHER_AES_CM && params->keyLength == 256 && params->tagLength == 10)
      return "AES CM 256-Bit SHA1 80-bit HMAC";
    if (params->cipher == SRTP_CIPHER_AES_F8 && params->keyLength == 128 && params->tagLength == 10)
      return "AES F8 128-Bit SHA1 80-bit HMAC";
  }
  return "Unknown method!!!";
}
