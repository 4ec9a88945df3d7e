// Any received or typed text: links found inside it in order, the outgoing body well-formed
// with only its own two tags, never a crash or an overrun.
#include "chat_text.h"
#include "gui_helpers.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  Glib::ustring text;
  if (!Rux::GUI::utf8_to_cstring(bytes.c_str(), text))
    return 0;
  using namespace Rux::GUI::Dialog;
  int last = 0;
  for (const LinkSpan &l : find_links(text)) {
    if (l.start < last || l.end <= l.start || size_t(l.end) > text.size())
      __builtin_trap();
    last = l.end;
    (void)link_target(text.substr(l.start, l.end - l.start));
  }
  const std::string body = outgoing_html(trim_white(text));
  size_t tags = 0;
  for (char c : body)
    tags += c == '<';
  if (tags != 2 || !g_utf8_validate(body.data(), gssize(body.size()), nullptr))
    __builtin_trap();
  return 0;
}
