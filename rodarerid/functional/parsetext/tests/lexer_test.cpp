#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lexer.h"

namespace
{

int scanWord(const char *t, int len)
{
  return Tok_alnum(t, len);
}
int scanBroken(const char *, int)
{
  return LEXER_SCAN_ERROR;
}
int scanTooLong(const char *, int len)
{
  return len + 1;
}

enum { TOK_WORD = FIRST_USER_TOK, TOK_BROKEN, TOK_LONG };

const LexerTokenizer kTokens[] = {
    {TOK_WORD, scanWord}, {TOK_BROKEN, scanBroken}, {TOK_LONG, scanTooLong}, {0, nullptr}};

struct Lex {
  explicit Lex(const char *text) : buf(text, text + strlen(text) + 1)
  {
    StrPool_init(&pool, poolBuf, sizeof poolBuf);
    Lexer_init(&lx, buf.data(), static_cast<int>(strlen(text)), kTokens, &pool);
  }
  std::vector<char> buf;
  char poolBuf[64];
  StrPool pool;
  Lexer lx;
};

TEST(Lexer, DelayedTerminationKeepsTheNextCharacterMatchable)
{
  Lex l("a;b");
  char *tok;
  int len;
  EXPECT_EQ(Lexer_get(&l.lx, TOK_WORD, &tok, &len, true), TOK_WORD);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(l.buf[1], ';') << "not terminated before the next step";
  EXPECT_EQ(Lexer_get(&l.lx, ';', &tok, &len, false), ';');
  EXPECT_EQ(memcmp(l.buf.data(), "a\0b", 4), 0);
  EXPECT_STREQ(l.buf.data(), "a");
  char *last;
  EXPECT_EQ(Lexer_get(&l.lx, TOK_WORD, &last, &len, true), TOK_WORD);
  EXPECT_EQ(Lexer_get(&l.lx, ';', &tok, &len, false), TOK_EOF);
  Lexer_flushTerminate(&l.lx); // the text's last token ends at the spare byte
  EXPECT_STREQ(last, "b");
}

TEST(Lexer, MatchResults)
{
  const struct {
    const char *text;
    std::vector<int> tokens;
    int result;
    int len;
  } cases[] = {
      {"", {'x', 0}, TOK_EOF, 0}, // end of input even for a character token
      {"", {TOK_WORD, 0}, TOK_EOF, 0},
      {"abc", {';', TOK_WORD, 0}, TOK_WORD, 3}, // alternatives in order
      {";abc", {';', TOK_WORD, 0}, ';', 1},
      {"-x", {';', TOK_WORD, 0}, TOK_NOMATCH, 0},
      {"abc", {TOK_BROKEN, TOK_WORD, 0}, TOK_ERROR, 0},
      {"abc", {TOK_LONG, 0}, TOK_ERROR, 0}, // a scanner may not reach past the text
      {"abc", {0}, TOK_NOMATCH, 0},
  };
  for (const auto &c : cases) {
    Lex l(c.text);
    char *tok = reinterpret_cast<char *>(1);
    int len = -1;
    EXPECT_EQ(Lexer_mGet(&l.lx, c.tokens.data(), &tok, &len, false), c.result) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
    if (c.len == 0) {
      EXPECT_EQ(tok, nullptr);
      EXPECT_EQ(Lexer_getPos(&l.lx), 0);
    }
  }
}

TEST(Lexer, OnlyOneTerminatePending)
{
  Lex l("ab cd");
  EXPECT_EQ(Lexer_get(&l.lx, TOK_WORD, nullptr, nullptr, true), TOK_WORD);
  EXPECT_EQ(Lexer_get(&l.lx, ' ', nullptr, nullptr, true), TOK_NOMATCH);
  EXPECT_EQ(Lexer_getPos(&l.lx), 2);
  EXPECT_EQ(Lexer_get(&l.lx, ' ', nullptr, nullptr, false), ' ');
  EXPECT_STREQ(l.buf.data(), "ab");
}

TEST(Lexer, PeekSetPosAndConsume)
{
  Lex l("key=value;x");
  int pos = -1, len;
  EXPECT_EQ(Lexer_peek(&l.lx, TOK_WORD, &pos, &len), TOK_WORD);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(Lexer_peek(&l.lx, '=', &pos, &len), '=');
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(Lexer_getPos(&l.lx), 0) << "peeking consumes nothing";
  EXPECT_EQ(Lexer_get(&l.lx, TOK_WORD, nullptr, nullptr, true), TOK_WORD);
  Lexer_setPos(&l.lx, 4);
  EXPECT_STREQ(l.buf.data(), "key");
  pos = -1;
  EXPECT_EQ(Lexer_peek(&l.lx, TOK_WORD, &pos, &len), TOK_WORD);
  char *text;
  EXPECT_TRUE(Lexer_consumeTo(&l.lx, pos, &text, &len));
  EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "value");
  EXPECT_FALSE(Lexer_consumeTo(&l.lx, pos, &text, &len)) << "an empty span is no text";
  EXPECT_EQ(len, 0);
  EXPECT_EQ(Lexer_mPeek(&l.lx, nullptr, nullptr, &len), TOK_NOMATCH);
}

TEST(Lexer, ErrorsGoToThePool)
{
  Lex l("x");
  EXPECT_EQ(Lexer_getError(&l.lx), nullptr);
  Lexer_storeError(&l.lx, "bad token at %d", 7);
  EXPECT_STREQ(Lexer_getError(&l.lx), "bad token at 7");
  EXPECT_GE(Lexer_getError(&l.lx), l.poolBuf);
  EXPECT_LT(Lexer_getError(&l.lx), l.poolBuf + sizeof l.poolBuf);
  // Without room the error still shows.
  Lexer_storeError(&l.lx, "%s", std::string(100, 'e').c_str());
  EXPECT_NE(Lexer_getError(&l.lx), nullptr);
  Lexer noPool;
  char b[2] = "x";
  Lexer_init(&noPool, b, 1, nullptr, nullptr);
  Lexer_storeError(&noPool, "oops");
  EXPECT_STREQ(Lexer_getError(&noPool), "oops");
}

TEST(LexerDeath, ProgrammingErrorsAreFatal)
{
  const LexerTokenizer gap[] = {
      {FIRST_USER_TOK, scanWord}, {FIRST_USER_TOK + 2, scanWord}, {0, nullptr}};
  char b[4] = "abc";
  Lexer lx;
  EXPECT_DEATH(Lexer_init(&lx, b, 3, gap, nullptr), "Lexer_countAndCheckTokenizers");
  Lexer_init(&lx, b, 3, kTokens, nullptr);
  EXPECT_DEATH(Lexer_get(&lx, TOK_LONG + 1, nullptr, nullptr, false), "iNumUserTokenizers");
  EXPECT_DEATH(Lexer_setPos(&lx, 4), "iBufSize");
}

TEST(Scanners, GenericRunsAndSeparators)
{
  const struct {
    int (*fn)(const char *, int);
    const char *text;
    int len;
  } cases[] = {
      {Tok_lineEnd, "\r\nx", 2},
      {Tok_lineEnd, "\rx", 1},
      {Tok_lineEnd, "\n", 1},
      {Tok_lineEnd, "x\n", 0},
      {Tok_lineEndOnly, "\r\n", 2},
      {Tok_lineEndOnly, "\r\nx", 0},
      {Tok_toSlash, "audio/x", 5},
      {Tok_toSlash, "/x", 0},
      {Tok_toSlash, "ab\r\n/", 0},
      {Tok_toColon, "sip:x", 3},
      {Tok_toSemicolon, "a;b", 1},
      {Tok_toEquals, "tag=1", 3},
      {Tok_toEquals, "tag", 0},
      {Tok_toBlank, "ab c", 2},
      {Tok_toBlank, " c", 0},
      {Tok_toBlank, "abc", 0},
      {Tok_lower, "abC", 2},
      {Tok_digits, "123a", 3},
      {Tok_blanks, " \t x", 3},
      {Tok_alnum, "aZ9-", 3},
      {Tok_alnumDash, "a-9_", 3},
      {Tok_alnumUnderscore, "a_9-", 3},
      {Tok_base64Padded, "ab+/==;", 6},
      {Tok_base64, "ab+/==", 4},
      {Tok_hostName, "example.com;x", 11},
      {Tok_hostName, "10.0.0.1", 0},
      {Tok_digits, "\xc3\xa9", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.fn(c.text, static_cast<int>(strlen(c.text))), c.len) << c.text;
  // Lengths bound the scan even where the text goes on.
  EXPECT_EQ(Tok_digits("12345", 2), 2);
  EXPECT_EQ(Tok_toColon("ab:", 2), 0);
}

} // namespace
