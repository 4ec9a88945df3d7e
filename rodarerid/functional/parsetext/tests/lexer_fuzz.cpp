// Arbitrary bytes through the lexer: the first bytes choose token lists, the rest is the text.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lexer.h"

namespace
{

int scanHost(const char *t, int n)
{
  return Tok_hostName(t, n);
}
int scanV4(const char *t, int n)
{
  return commontok_ipv4Address(t, n);
}
int scanV6(const char *t, int n)
{
  return commontok_ipv6Address(t, n);
}

const LexerTokenizer kTable[] = {{129, Tok_lineEnd},
                                 {130, Tok_lineEndOnly},
                                 {131, scanHost},
                                 {132, Tok_toSlash},
                                 {133, Tok_toColon},
                                 {134, Tok_toSemicolon},
                                 {135, Tok_toEquals},
                                 {136, Tok_lower},
                                 {137, Tok_digits},
                                 {138, Tok_blanks},
                                 {139, Tok_alnum},
                                 {140, Tok_alnumDash},
                                 {141, Tok_alnumUnderscore},
                                 {142, Tok_base64Padded},
                                 {143, Tok_base64},
                                 {144, Tok_toBlank},
                                 {145, scanV4},
                                 {146, scanV6},
                                 {0, nullptr}};
constexpr int kNumScanners = 18;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  size_t ctl = size < 16 ? size / 2 : 8;
  std::vector<char> text(data + ctl, data + size);
  const int len = static_cast<int>(text.size());
  text.push_back('\0');
  char poolBuf[256];
  StrPool pool;
  StrPool_init(&pool, poolBuf, sizeof poolBuf);
  Lexer lx;
  Lexer_init(&lx, text.data(), len, kTable, &pool);
  for (int step = 0; step < 4 * len + 8; step++) {
    uint8_t c = ctl ? data[step % ctl] : static_cast<uint8_t>(step);
    int tokens[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3; i++) {
      uint8_t k = static_cast<uint8_t>(c + i * 37);
      tokens[i] = (k & 1) ? 129 + (k >> 1) % kNumScanners : 2 + (k >> 1) % 126;
    }
    char *tok;
    int n, pos = -1;
    int r = Lexer_mPeek(&lx, tokens, &pos, &n);
    if (r > 1 && r != TOK_EOF && (c & 4)) {
      Lexer_setPos(&lx, pos);
      continue;
    }
    r = Lexer_mGet(&lx, tokens, &tok, &n, (c & 2) != 0);
    if (r == TOK_EOF)
      break;
    if (r == TOK_NOMATCH || r == TOK_ERROR) {
      // Skip one character, as a decoder giving up on a field would.
      if (Lexer_getPos(&lx) < len)
        Lexer_consumeTo(&lx, Lexer_getPos(&lx) + 1, &tok, &n);
      if (c & 8)
        Lexer_storeError(&lx, "no token at %d", Lexer_getPos(&lx));
    }
  }
  Lexer_flushTerminate(&lx);
  return 0;
}
