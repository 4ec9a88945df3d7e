// Fuzz target: the contact-list, recent-calls and phonebook-answer readers, chosen by the first
// byte; what reads is written again and must read again.
#include <cstddef>
#include <cstdint>

#include "kezpbcontactgroup.h"
#include "kezrecentcalls.h"

namespace
{

// Swallows GLib log messages, so that complaints about malformed input do not flood the fuzzer's
// output or slow it down.
void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The entry point runs once for each input, so a static initialiser installs the handler on the
  // first run alone, before a reader is called.
  static bool once = [] {
    g_log_set_default_handler(quiet, NULL);
    return true;
  }();
  (void)once;
  if (size < 1)
    return 0;
  // The readers get an explicit length because fuzz data has no terminating NUL. A one-byte input
  // gives length 0, which is passed on as it is.
  const gchar *text = reinterpret_cast<const gchar *>(data + 1);
  gint length = (gint)(size - 1);
  switch (data[0] % 3) {
  case 0: {
    KezPbContactGroup *g = kez_pb_contact_group_new_from_my_contacts_xml(text, length);
    if (g) {
      gchar *again = kez_pb_contact_group_save_to_my_contacts_in_memory(g);
      KezPbContactGroup *back =
          again ? kez_pb_contact_group_new_from_my_contacts_xml(again, (gint)strlen(again)) : NULL;
      // back is NULL if saving failed or if the saved text was refused, so both count as a broken
      // round trip, as does a change in the number of contacts.
      if (!back ||
          kez_pb_contact_group_get_contacts_size(back) != kez_pb_contact_group_get_contacts_size(g))
        __builtin_trap();
      g_object_unref(back);
      g_free(again);
      g_object_unref(g);
    }
    break;
  }
  case 1: {
    KezRecentCalls *calls = kez_recent_calls_new_from_recent_calls_xml(text, length, 128);
    if (calls) {
      gchar *again = kez_recent_calls_save_to_recent_calls_in_memory(calls);
      // The second read uses the same limit of 128 as the first, so the limit cannot account for a
      // difference in the counts.
      KezRecentCalls *back =
          again ? kez_recent_calls_new_from_recent_calls_xml(again, (gint)strlen(again), 128)
                : NULL;
      if (!back || kez_recent_calls_get_call_count(back) != kez_recent_calls_get_call_count(calls))
        __builtin_trap();
      g_object_unref(back);
      g_free(again);
      g_object_unref(calls);
    }
    break;
  }
  default: {
    KezPbContactGroup *g = kez_pb_contact_group_new_from_phonebook_result_xml(text, length);
    if (g)
      g_object_unref(g);
  }
  }
  return 0;
}
