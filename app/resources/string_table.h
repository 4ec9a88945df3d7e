// The program's string table: texts by numeric id, built into the program as a GResource.
#pragma once

#include <glibmm/ustring.h>

#include <map>
#include <string>
#include <string_view>

namespace Rux
{
using StringTable = std::map<unsigned, std::string>;

// Parses "id<TAB>text" lines ('#' starts a comment line; \\ \t \r \n escapes in the text).
// False with a message naming the line for anything else: a bad id, a missing tab, an
// unknown escape, a repeated id or text that is not UTF-8.
bool parse_string_table(std::string_view data, StringTable &table, std::string &error);

// Loads a text of the string table; true when it is not empty (out is then the text, else "").
bool load_string_resource(Glib::ustring &out, unsigned id);

// The text of an id, "" for an unknown one.
Glib::ustring string_resource(unsigned id);
}  // namespace Rux
