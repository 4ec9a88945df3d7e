// Fuzz target: the serialize reader over arbitrary documents.
#include <cstddef>
#include <cstdint>

#include "kezgen_types.gen.h"
#include "kezserialize.h"

namespace
{

// Feeds each input to two readers, kez::serialize_read with the small lookup here and then
// kez_serialize_read, and releases whatever comes back. The handler installed on the first run
// discards log messages.
void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

std::optional<GType> lookup(std::string_view name)
{
  if (name == "ProvData")
    return kez_test_prov_data_get_type();
  if (name == "Configuration")
    return kez_test_configuration_get_type();
  if (name == "Services")
    return kez_test_services_get_type();
  // A known name without a type, as opposed to nullopt for an unknown name.
  if (name == "Missing")
    return G_TYPE_INVALID;
  return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool once = [] {
    g_log_set_default_handler(quiet, NULL);
    return true;
  }();
  (void)once;
  // An empty input may arrive with a null data pointer.
  const gchar *text = size ? reinterpret_cast<const gchar *>(data) : "";
  GError *error = NULL;
  GObject *o = kez::serialize_read(text, (gssize)size, lookup, &error);
  if (o)
    g_object_unref(o);
  g_clear_error(&error);
  // The public entry over the designed type table.
  o = kez_serialize_read(text, (gssize)size);
  if (o)
    g_object_unref(o);
  return 0;
}
