#include "zuna_edit.h"

#include <algorithm>
#include <string_view>

namespace Rux::GUI
{
namespace
{
constexpr std::u32string_view kDelimiters = U" \t\r\n\\/@#.,-_:;";

bool is_delimiter(const char32_t *text, int i, int length)
{
  return i < 0 || i >= length || kDelimiters.find(text[i]) != std::u32string_view::npos;
}

std::u32string to_u32(const Glib::ustring &text)
{
  return std::u32string(text.begin(), text.end());
}
}  // namespace

int word_break(const char32_t *text, int i, int length, int code)
{
  switch (code) {
  case WB_ISDELIMITER:
    return is_delimiter(text, i, length) ? 0 : 1;
  case WB_LEFT: {
    if (i - 1 <= 0)
      return 0;
    int j = std::min(i, length) - 1;
    while (j >= 0 && is_delimiter(text, j, length))
      --j;
    while (j >= 0 && !is_delimiter(text, j, length))
      --j;
    return j + 1;
  }
  case WB_RIGHT: {
    if (i >= length)
      return std::max(length, 0);
    if (i >= 0 && !is_delimiter(text, i, length) && (i == 0 || is_delimiter(text, i - 1, length)))
      return i;
    int j = std::max(i, 0);
    while (j < length && !is_delimiter(text, j, length))
      ++j;
    while (j < length && is_delimiter(text, j, length))
      ++j;
    return j;
  }
  default:
    return -1;
  }
}

ZunaEdit::ZunaEdit()
{
  // Before the entry's own handlers, so its word deletions never run.
  signal_key_press_event().connect(sigc::mem_fun(*this, &ZunaEdit::pre_translate_key), false);
}

void ZunaEdit::select(int start, int end, bool no_scroll)
{
  select_region(start, end);
  if (!no_scroll)
    set_position(end < 0 ? get_text_length() : end);
  if (start != end)
    select_region(start, end);
}

bool ZunaEdit::pre_translate_key(GdkEventKey *event)
{
  if (!(event->state & GDK_CONTROL_MASK))
    return false;
  switch (event->keyval) {
  case GDK_KEY_BackSpace: delete_word(true); return true;
  case GDK_KEY_Delete:
  case GDK_KEY_KP_Delete: delete_word(false); return true;
  case GDK_KEY_a:
  case GDK_KEY_A: select(0, -1); return true;
  default: return false;
  }
}

void ZunaEdit::delete_word(bool backwards)
{
  const std::u32string text = to_u32(get_text());
  const int length = int(text.size());
  const WordBreakProc p = word_break_proc ? word_break_proc : word_break;
  int s = 0, e = 0;
  if (!get_selection_bounds(s, e))
    s = e = get_position();
  int start = s, end = e;
  if (backwards) {
    start = p(text.c_str(), e, length, WB_LEFT);
    end = e;
  } else {
    const int d = p(text.c_str(), s, length, WB_ISDELIMITER);
    const int m = p(text.c_str(), s, length, d ? WB_RIGHT : WB_LEFT);
    end = p(text.c_str(), m + 1, length, WB_RIGHT);
  }
  start = std::clamp(start, 0, length);
  end = std::clamp(end, 0, length);
  if (start >= end)
    return;
  delete_text(start, end);
  set_position(start);
}
}  // namespace Rux::GUI
