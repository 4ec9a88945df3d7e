// Fuzz target: provisioning documents and other call-model records read from a server's text,
// then used as the framework uses them; and stored call times as the call history reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kezbitratedatabaseentry.h"
#include "kezbootstrapconfig.h"
#include "kezconferencestoryboard.h"
#include "kezconfig.h"
#include "kezcontactlist.h"
#include "kezcryptoparams.h"
#include "kezfloorcontrolinfo.h"
#include "kezserialize.h"

namespace
{

// Reads the input as a serialized record and, if an object results, runs it through operations
// that suit its type: copying, comparing, writing, merging or building a config from it. The same
// bytes then serve as three call times for a storyboard, whatever the reader returned. Broken
// rules end in __builtin_trap, which the fuzzer reports as a crash. Logging is silenced by this
// empty handler, installed before the first read.
void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Equal to its own copy, and writable.
template <typename T>
void exercise(T *object, T *(*copy)(T *), gboolean (*equal)(T *, T *),
              GString *(*write)(T *, GString *))
{
  T *c = copy(object);
  if (!equal(c, object))
    __builtin_trap();
  // The written text is not inspected, so this step can only show that the writer runs to its end.
  g_string_free(write(c, g_string_new(NULL)), TRUE);
  g_object_unref(c);
}

void use_prov_data(KezProvData *doc)
{
  exercise(doc, kez_prov_data_copy, kez_prov_data_is_equal, kez_prov_data_write_serialize);
  g_free(kez_prov_data_get_multiway_uri(doc));
  g_free(kez_prov_data_get_findme_uri(doc));
  KezServices *services = NULL;
  g_object_get(doc, "services", &services, NULL);
  KezSip *sip = NULL;
  if (services)
    g_object_get(services, "sip", &sip, NULL);
  // Provisioning completes a document with a SIP record before anyone reads its names.
  if (sip) {
    g_free(kez_prov_data_get_display_name(doc));
    g_free(kez_prov_data_get_uri(doc));
    g_object_unref(sip);
  }
  if (services)
    g_object_unref(services);
  KezConfig *config = kez_config_create(doc, NULL);
  exercise(config, kez_config_copy, kez_config_is_equal, kez_config_write_serialize);
  g_object_unref(config);
}

void use_times(const std::string &text)
{
  size_t a = text.find('\n');
  size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
  std::string initiated = text.substr(0, a);
  // For "a\nb\nc", a is 1 and b is 3, giving "a", "b" and "c". With a single newline b is npos,
  // and the huge count b - a - 1 makes substr run to the end of the text.
  std::string started = a == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
  std::string ended = b == std::string::npos ? "" : text.substr(b + 1);
  KezConferenceStoryboard *sb = kez_conference_storyboard_new_from_data(
      2, initiated.c_str(), started.c_str(), ended.c_str(), 2);
  // Arbitrary text may put the end before the start, yet the durations must still come out as zero
  // or more.
  if (kez_conference_storyboard_get_call_duration_ringing(sb) < 0 ||
      kez_conference_storyboard_get_call_duration_real(sb) < 0 ||
      kez_conference_storyboard_get_call_duration_total(sb) < 0)
    __builtin_trap();
  (void)kez_conference_storyboard_is_missed(sb);
  g_free(kez_conference_storyboard_get_call_ended_string(sb, "%c"));
  g_object_unref(sb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Runs once per process, because the lambda initialises a function static; later inputs find the
  // handler and the types in place.
  static bool once = [] {
    g_log_set_default_handler(quiet, NULL);
    // The reader builds only types that are linked in.
    (void)kez_prov_data_get_type();
    (void)kez_bootstrap_config_get_type();
    (void)kez_config_get_type();
    (void)kez_contact_list_get_type();
    (void)kez_crypto_params_get_type();
    (void)kez_floor_control_info_get_type();
    (void)kez_bitrate_database_entry_list_get_type();
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char *>(data), size);
  GObject *o = kez_serialize_read(text.c_str(), (gssize)text.size());
  if (o && KEZ_IS_PROV_DATA(o))
    use_prov_data(KEZ_PROV_DATA(o));
  else if (o && KEZ_IS_CONFIGURATION(o)) {
    // Merges with no user side. The merged record is a separate reference, released apart from o.
    KezConfiguration *merged = kez_configuration_merge(KEZ_CONFIGURATION(o), NULL, NULL);
    g_object_unref(merged);
  } else if (o && KEZ_IS_BOOTSTRAP_CONFIG(o))
    exercise(KEZ_BOOTSTRAP_CONFIG(o), kez_bootstrap_config_copy, kez_bootstrap_config_is_equal,
             kez_bootstrap_config_write_serialize);
  else if (o && KEZ_IS_BITRATE_DATABASE_ENTRY(o))
    exercise(KEZ_BITRATE_DATABASE_ENTRY(o), kez_bitrate_database_entry_copy,
             kez_bitrate_database_entry_is_equal, kez_bitrate_database_entry_write_serialize);
  if (o)
    g_object_unref(o);
  use_times(text);
  return 0;
}
