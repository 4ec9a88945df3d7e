// Base64 of the authentication tokens: OpenSSL's BIO filter over a memory BIO, without
// line breaks.
#include <climits>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include "sipauth.h"

namespace
{

// Turns token bytes into one-line base64 text and back. Both directions build a short BIO chain,
// use it and free it within the call, so nothing is kept between calls. Decoding accepts only text
// that passes the validity check, computes the exact byte count from it and then demands that
// count from the decoder.
bool isB64Char(char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

} // namespace

bool SIPAUTH_base64IsValid(const char *pText)
{
  if (!pText)
    return false;
  size_t len = strlen(pText);
  if (len == 0 || len % 4 != 0)
    return false;
  size_t pad = 0;
  // A third "=" stays in the checked range and fails the alphabet test, as in "A===".
  while (pad < 2 && pText[len - 1 - pad] == '=')
    pad++;
  for (size_t i = 0; i < len - pad; i++)
    if (!isB64Char(pText[i]))
      return false;
  return true;
}

int SIPAUTH_base64Encode(const uint8_t *pData, int len, char *pOut, int outSize)
{
  if (!pOut || outSize <= 0)
    return -1;
  memset(pOut, 0, static_cast<size_t>(outSize));
  if (len < 0 || (len > 0 && !pData))
    return -1;
  // 4 characters per started 3 bytes, and the NUL.
  if ((static_cast<long long>(len) + 2) / 3 * 4 >= outSize)
    return -1;
  BIO *b64 = BIO_new(BIO_f_base64());
  BIO *mem = BIO_new(BIO_s_mem());
  if (!b64 || !mem) {
    BIO_free(b64);
    BIO_free(mem);
    return -1;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO_push(b64, mem);
  int result = -1;
  // The flush writes the last group of fewer than three bytes with its padding; without it the end
  // of the text would be missing.
  if ((len == 0 || BIO_write(b64, pData, len) == len) && BIO_flush(b64) == 1) {
    char *p = nullptr;
    // p points into the memory BIO, so the copy must come before BIO_free_all.
    long n = BIO_get_mem_data(mem, &p);
    if (n >= 0 && n < outSize) {
      memcpy(pOut, p, static_cast<size_t>(n));
      result = static_cast<int>(n);
    }
  }
  BIO_free_all(b64);
  if (result < 0)
    memset(pOut, 0, static_cast<size_t>(outSize));
  return result;
}

int SIPAUTH_base64Decode(const char *pText, uint8_t *pOut, int outSize)
{
  if (!SIPAUTH_base64IsValid(pText) || !pOut || outSize <= 0)
    return -1;
  size_t len = strlen(pText);
  size_t pad = pText[len - 1] == '=' ? (pText[len - 2] == '=' ? 2 : 1) : 0;
  // "TWE=" has 4 characters and one "=", so 4 / 4 * 3 - 1 = 2 bytes.
  size_t decoded = len / 4 * 3 - pad;
  int limit = outSize < SIPAUTH_B64_MAX_DECODED ? outSize : SIPAUTH_B64_MAX_DECODED;
  if (decoded > static_cast<size_t>(limit) || len > INT_MAX)
    return -1;
  BIO *b64 = BIO_new(BIO_f_base64());
  BIO *mem = BIO_new_mem_buf(pText, static_cast<int>(len));
  if (!b64 || !mem) {
    BIO_free(b64);
    BIO_free(mem);
    return -1;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO_push(b64, mem);
  int total = 0;
  for (;;) {
    int n = BIO_read(b64, pOut + total, limit - total);
    if (n <= 0)
      break;
    total += n;
    if (total == limit)
      break;
  }
  BIO_free_all(b64);
  // A smaller total means the decoder stopped early, so the partial result is refused.
  return static_cast<size_t>(total) == decoded ? total : -1;
}
