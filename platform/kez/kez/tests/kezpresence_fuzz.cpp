// Fuzz target: the presence document parser; a document that reads and can be written is
// written again and must read back to the same status.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kezpresencecontext.h"

namespace
{

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool once = [] {
    g_log_set_default_handler(quiet, NULL);
    return true;
  }();
  (void)once;
  KezPresenceContext *c = kez_presence_context_new_from_simple_presence_document(
      reinterpret_cast<const gchar *>(data), (gint)size);
  if (!c)
    return 0;
  gchar *doc = kez_presence_context_to_simple_presence_document(c);
  if (doc) {
    KezPresenceContext *back =
        kez_presence_context_new_from_simple_presence_document(doc, (gint)strlen(doc));
    gint a = 0, b = -9;
    g_object_get(c, "status", &a, NULL);
    if (back)
      g_object_get(back, "status", &b, NULL);
    if (a != b)
      __builtin_trap();
    if (back)
      g_object_unref(back);
    g_free(doc);
  }
  g_object_unref(c);
  return 0;
}
