/*
 * Checks that load_string_resource gives back chosen texts exactly and clears its output for an
 * unknown id, and that parse_string_table accepts escapes, comments and blank lines but answers a
 * malformed line with its number and the reason.
 */
#include "string_table.h"

#include <gtest/gtest.h>

using Rux::load_string_resource;
using Rux::parse_string_table;

TEST(StringResource, DesignedTextsByteForByte)
{
  struct Case { unsigned id; const char *text; };
  // Spelling, the leading space of 12304 and the \r\n of 12396 count as they stand, so tidying a
  // resource text fails here.
  for (const Case &c :
       {Case{12345, "Answer"}, Case{12348, "Incoming call from:"},
        Case{12304, " Type name, number or address"},
        Case{12396, "Unable to change presence status.\r\nReason: (%s)"},
        Case{12438, "While you were away, someone tried to reach you\nOpen Zuna and click Recent "
                    "Calls for more details."},
        Case{12458, "Phonebook service has been disabeled"}, Case{12464, "Share this application with Zuna?"},
        Case{12366, "%d or more match(es) in phonebook."}, Case{24323, "No"}}) {
    Glib::ustring text;
    EXPECT_TRUE(load_string_resource(text, c.id)) << c.id;
    EXPECT_EQ(text.raw(), c.text) << c.id;
  }
}

TEST(StringResource, UnknownIdIsEmptyAndFalse)
{
  // Starts non-empty to show that a failed load clears the old text.
  Glib::ustring text = "old";
  EXPECT_FALSE(load_string_resource(text, 0));
  EXPECT_EQ(text, "");
}

TEST(StringTable, ParsesAndRefusesBadLines)
{
  Rux::StringTable table;
  std::string error;
  // In the data \\t is a backslash and a t for the parser to unescape, while \t is the separator.
  ASSERT_TRUE(parse_string_table("# comment\n1\ta\\tb\\\\c\n\n2\t\n3\tlast", table, error)) << error;
  EXPECT_EQ(table.at(1), "a\tb\\c");
  EXPECT_EQ(table.at(2), "");
  EXPECT_EQ(table.at(3), "last");

  struct Case { const char *data, *error; };
  // 99999999999 is all digits but exceeds 32 bits. In the last row 0x28 cannot follow the lead
  // byte 0xC3.
  for (const Case &c : {Case{"12 no tab", "line 1: no tab after the id"},
                        Case{"x\ttext", "line 1: the id is not a number"},
                        Case{"\ttext", "line 1: the id is not a number"},
                        Case{"99999999999\ttext", "line 1: the id is not a number"},
                        Case{"1\tok\n1\tagain", "line 2: the id is repeated"},
                        Case{"1\tbad \\q", "line 1: unknown escape"},
                        Case{"1\ttrailing \\", "line 1: unknown escape"},
                        Case{"1\t\xC3\x28", "line 1: text is not UTF-8"}}) {
    Rux::StringTable t;
    std::string e;
    EXPECT_FALSE(parse_string_table(c.data, t, e)) << c.data;
    EXPECT_EQ(e, c.error) << c.data;
  }
}
