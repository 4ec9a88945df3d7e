/*
 * Serves the program's texts by numeric id. The first lookup registers the embedded resource, then
 * parses it once into a table kept until the program ends; later lookups only search that table. A
 * missing resource or a faulty line is logged and not thrown, so callers get empty texts for
 * whatever did not load.
 */
#include "string_table.h"

#include <gio/gio.h>
#include <glib.h>

#include <charconv>

extern "C" void ruxresources_register_resource(void);

namespace Rux
{
namespace
{
constexpr char kStringsPath[] = "/org/brasolin/zuna/app/strings.tsv";

// Undoes the escapes into out, which is cleared first; a lone backslash at the end or an unlisted
// escape fails with out partly filled.
bool unescape(std::string_view in, std::string &out)
{
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i == in.size())
      return false;
    switch (in[i]) {
    case '\\': out += '\\'; break;
    case 't': out += '\t'; break;
    case 'r': out += '\r'; break;
    case 'n': out += '\n'; break;
    default: return false;
    }
  }
  return true;
}

const StringTable &program_strings()
{
  static const StringTable table = [] {
    StringTable t;
    GBytes *bytes = g_resources_lookup_data(kStringsPath, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) {
      g_warning("string table %s is missing", kStringsPath);
      return t;
    }
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    std::string error;
    // On a fault the entries parsed before it stay in the table, and the ones after it are absent.
    if (!parse_string_table(std::string_view(data, size), t, error))
      g_warning("string table: %s", error.c_str());
    g_bytes_unref(bytes);
    return t;
  }();
  return table;
}
}  // namespace

bool parse_string_table(std::string_view data, StringTable &table, std::string &error)
{
  size_t line_no = 0;
  while (!data.empty()) {
    ++line_no;
    const size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (line.empty() || line[0] == '#')
      continue;
    const auto fail = [&](const char *why) {
      error = "line " + std::to_string(line_no) + ": " + why;
      return false;
    };
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos)
      return fail("no tab after the id");
    unsigned id = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + tab, id);
    // The number must fill everything before the tab: "12x" stops early at the x, and a value too
    // big for unsigned sets ec.
    if (ec != std::errc() || ptr != line.data() + tab || tab == 0)
      return fail("the id is not a number");
    std::string text;
    if (!unescape(line.substr(tab + 1), text))
      return fail("unknown escape");
    if (!g_utf8_validate(text.data(), text.size(), nullptr))
      return fail("text is not UTF-8");
    if (!table.emplace(id, std::move(text)).second)
      return fail("the id is repeated");
  }
  return true;
}

bool load_string_resource(Glib::ustring &out, unsigned id)
{
  // Must come before program_strings(): a lookup that found nothing would leave its static table
  // empty for good.
  static const bool registered = [] {
    ruxresources_register_resource();
    return true;
  }();
  (void)registered;
  const StringTable &table = program_strings();
  const auto it = table.find(id);
  out = it == table.end() ? Glib::ustring() : Glib::ustring(it->second);
  return !out.empty();
}

Glib::ustring string_resource(unsigned id)
{
  Glib::ustring out;
  load_string_resource(out, id);
  return out;
}
}  // namespace Rux
