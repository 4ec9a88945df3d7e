/*
 * Checks how many bytes of a text the token scanners take, and then the helpers that work on
 * single characters and escapes. The scanner cases are rows of a table, run one by one through a
 * fresh Lex, so no lexer state passes between them. The remaining tests call the SipTok functions
 * directly and pin down their results at the edges, such as cut sequences, full buffers and null
 * strings.
 */
#include <gtest/gtest.h>

#include "sipmsg_testutil.h"

using namespace sipmsgtest;

namespace
{

struct TokCase {
  int token;
  std::string text;
  // Counted in bytes from the start of the text, including leading blanks and folds that belong to
  // the token.
  int length; // 0: no match; -1: scanner error
};

class TokenMatch : public ::testing::TestWithParam<TokCase>
{
};

TEST_P(TokenMatch, Length)
{
  const TokCase &c = GetParam();
  Lex l(c.text);
  int len = 0;
  // Peeking at the start of the text gives either the token's own id, TOK_NOMATCH or TOK_ERROR;
  // the length is checked just for a match.
  int r = Lexer_peek(&l.lx, c.token, nullptr, &len);
  if (c.length > 0) {
    EXPECT_EQ(r, c.token) << c.text;
    EXPECT_EQ(len, c.length) << c.text;
  } else if (c.length == 0) {
    EXPECT_EQ(r, TOK_NOMATCH) << c.text;
  } else {
    EXPECT_EQ(r, TOK_ERROR) << c.text;
  }
}

// With n = 300 this gives 603 characters. At two characters a label, a match that stops after 200
// labels is 400 long.
std::string labels(int n)
{
  std::string s;
  for (int i = 0; i < n; i++)
    s += "a.";
  return s + "com";
}

// A fold continues a header value: "one", CRLF, tab and "two" make 3 + 2 + 1 + 3 = 9, and the next
// CRLF ends it because no blank follows. In "a.b-.example.com" just "a." matches, as a label may
// not end in a hyphen. A quoted string with two accented letters is 7 long because each of them
// takes two bytes. Running out of text ends a header value normally but is an error for the rest
// of a line.
INSTANTIATE_TEST_SUITE_P(
    SipTokens, TokenMatch,
    ::testing::Values(
        TokCase{SIPTOK_IPV4, "10.0.0.1", 8}, TokCase{SIPTOK_HOSTNAME, "10.0.0.1", 0},
        TokCase{SIPTOK_HOSTNAME, "a.b-c.example.", 14},
        TokCase{SIPTOK_HOSTNAME, "a.b-.example.com", 2},
        TokCase{SIPTOK_HOSTNAME, "host_1.example.com", 4},
        TokCase{SIPTOK_HOSTNAME, "_sip._tcp.example.com", 21},
        // Recursion stops at depth 200: 200 labels are taken, the rest is not.
        TokCase{SIPTOK_HOSTNAME, labels(300), 400}, TokCase{SIPTOK_IPV6REF, "[::1]", 5},
        TokCase{SIPTOK_IPV6, "1:2:3:4:5:6:1.2.3.4", 19},
        TokCase{SIPTOK_IPV6, "::ffff:10.0.0.1", 15}, TokCase{SIPTOK_IPV6, "12345::1", 0},
        TokCase{SIPTOK_IPV6, "fe80::1", 7}, TokCase{SIPTOK_IPV6REF, "[fe80::1", 0},
        TokCase{SIPTOK_HEADERVALUE, "one\r\n\ttwo\r\nX: y", 9},
        TokCase{SIPTOK_HEADERVALUE, "one\r\nX", 3}, TokCase{SIPTOK_HEADERVALUE, "\r\n", -1},
        TokCase{SIPTOK_HEADERVALUE, "no end", 6}, TokCase{SIPTOK_RESTOFLINE, "no end", -1},
        TokCase{SIPTOK_RESTOFLINE, "abc\r\n", 3},
        TokCase{SIPTOK_QUOTEDSTRING, " \"a\\\"b\" rest", 7},
        TokCase{SIPTOK_QUOTEDSTRING, "\"open", 0},
        TokCase{SIPTOK_QUOTEDSTRING, "\"\xc3\xa9t\xc3\xa9\"", 7},
        TokCase{SIPTOK_QUOTEDSTRING, "\"\xe9\"", 0},
        TokCase{SIPTOK_QUOTEDSTRING, "\"fold\r\n ed\"", 11},
        TokCase{SIPTOK_TOKEN, "a_b-c.d!e%f*g+h`i'j~k(", 21}, TokCase{SIPTOK_WORD, "a@b", 1},
        TokCase{SIPTOK_WORD, "x<y> z", 4}, TokCase{SIPTOK_LWS, "  \r\n\tX", 5},
        TokCase{SIPTOK_LWS, " \r\nX", 1}, TokCase{SIPTOK_HCOLON, " :\r\n x", 5},
        TokCase{SIPTOK_RAQUOT, "> ;", 2}, TokCase{SIPTOK_LAQUOT, "  <sip", 3},
        TokCase{SIPTOK_SIPCOLON, "SiP:x", 4}, TokCase{SIPTOK_Q850, "q.850;", 5},
        TokCase{SIPTOK_FOO, "foo", 0}, TokCase{SIPTOK_TEXTUTF8, "caf\xc3\xa9 ok\r\n", 8},
        TokCase{SIPTOK_REASONCHARS, "Not Found\r\n", 9}, TokCase{SIPTOK_EOL, "\n", 1},
        TokCase{SIPTOK_EOL, "\r\n", 2}));

TEST(SipTok, TableIsConsecutive)
{
  // The table ends at an entry whose id is 0. Ids must rise by one from FIRST_USER_TOK, so that an
  // entry's position and its id stay in step.
  int n = 0;
  for (; SipTok_table[n].iTokenId; n++)
    EXPECT_EQ(SipTok_table[n].iTokenId, FIRST_USER_TOK + n);
  EXPECT_EQ(n, SIPTOK_LAST - FIRST_USER_TOK + 1);
  // These fixed numbers catch a token inserted or removed ahead of them, which the loop above
  // would accept.
  EXPECT_EQ(SIPTOK_RBRACE, 180);
  EXPECT_EQ(SIPTOK_GT, 170);
  EXPECT_EQ(SIPTOK_COLON, 175);
}

TEST(SipTok, Utf8Sequences)
{
  // The second argument is the number of bytes available, and the result is the length of the
  // sequence or 0 if it is not valid.
  EXPECT_EQ(SipTok_utf8Seq("\xe9", 1), 0);
  EXPECT_EQ(SipTok_utf8Seq("\xc3\xa9", 2), 2);
  EXPECT_EQ(SipTok_utf8Seq("\xe2\x82\xac", 3), 3);
  EXPECT_EQ(SipTok_utf8Seq("\xe2\x82", 2), 0) << "cut short by the end of the text";
  // 0x41 is not a continuation byte, so the lead byte 0xC3 has no valid partner.
  EXPECT_EQ(SipTok_utf8Seq("\xc3\x41", 2), 0);
}

TEST(SipTok, UnescapingComparison)
{
  // An escaped letter equals the plain one, but an escaped semicolon differs from a plain one, as
  // it would act as a separator. Broken escapes such as "%4" are compared as they stand, and null
  // equals null but not an empty string.
  struct {
    const char *a, *b;
    bool caseSensitive, equal;
  } cases[] = {
      {"%41lice", "Alice", true, true},  {"%61lice", "Alice", true, false},
      {"%61lice", "Alice", false, true}, {"a%3Bb", "a;b", true, false},
      {"a%3bb", "a%3Bb", true, true},    {"ab", "abc", true, false},
      {"100%", "100%", true, true},      {"%4", "%4", true, true},
      {nullptr, nullptr, true, true},    {nullptr, "", true, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SipTok_equalUnescaped(c.a, c.b, c.caseSensitive), c.equal)
        << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
  char out[8];
  EXPECT_TRUE(SipTok_unescape("a%20b", out, sizeof out));
  EXPECT_STREQ(out, "a b");
  // Ten characters and a NUL do not fit in 8 bytes. The call fails, yet the output must still be
  // terminated.
  EXPECT_FALSE(SipTok_unescape("abcdefghij", out, sizeof out));
  EXPECT_EQ(out[7], '\0');
  const char *p = "";
  char c;
  bool esc;
  EXPECT_FALSE(SipTok_unescapeChar(&p, &c, &esc)) << "the end of the text is no character";
}

TEST(SipTok, EscapeInPlace)
{
  char buf[16] = "say \"hi\"";
  EXPECT_TRUE(SipTok_escapeInPlace(buf, sizeof buf));
  EXPECT_STREQ(buf, "say \\\"hi\\\"");
  char one[8] = "a\"b";
  // The limit is the size passed, not the array's: four characters after escaping plus the NUL
  // need exactly 5.
  EXPECT_TRUE(SipTok_escapeInPlace(one, 5));
  EXPECT_STREQ(one, "a\\\"b");
  char tight[8] = "a\"b";
  EXPECT_FALSE(SipTok_escapeInPlace(tight, 4)) << "one byte short";
  // A refused call must leave the text untouched, not half escaped.
  EXPECT_STREQ(tight, "a\"b");
  char back[8] = "a\\b";
  EXPECT_TRUE(SipTok_escapeInPlace(back, sizeof back));
  EXPECT_STREQ(back, "a\\\\b");
}

} // namespace
