// Arbitrary text as the value of an a=crypto line, and as a key text of a profile.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sipmedialib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  std::vector<char> text(data, data + size);
  char poolBuf[2048];
  StrPool pool;
  StrPool_init(&pool, poolBuf, sizeof poolBuf);
  char errBuf[200];
  StrPool errPool;
  StrPool_init(&errPool, errBuf, sizeof errBuf);
  Lexer lx;
  Lexer_init(&lx, text.empty() ? nullptr : text.data(), static_cast<int>(size), SdpTokenizers,
             &errPool);
  SdpCryptoAttribute attr;
  if (SdpCryptoAttribute_decode(&lx, &attr, &pool)) {
    char out[4096];
    Stream s;
    Stream_initString(&s, out, sizeof out);
    SdpCryptoAttribute_encode(&s, &attr);
  }

  // The same bytes as the key text of each suite.
  std::string keyText(text.begin(), text.end());
  for (uint32_t suite = 0; suite <= 5; suite++) {
    SdesProfile p{};
    p.suite = suite;
    p.localKeyCount = 1;
    p.remoteKeyCount = 1;
    SML_cryptoKeyFromText(0, keyText.c_str(), &p, true);
    SML_cryptoKeyFromText(0, keyText.c_str(), &p, false);
    char buf[128];
    SML_cryptoKeyText(0, &p, true, buf, sizeof buf);
  }
  return 0;
}
