/* KezProvData: the provisioning document (configuration, services, software). */
#include "kezprovdata.h"

#include <cstring>
#include <string>

#include "kezassert.h"

namespace
{

KezSip *take_sip(KezProvData *self)
{
  KezServices *services = NULL;
  g_object_get(self, "services", &services, NULL);
  KEZ_ASSERT(services);
  KezSip *sip = NULL;
  g_object_get(services, "sip", &sip, NULL);
  g_object_unref(services);
  KEZ_ASSERT(sip);
  return sip;
}

gchar *configuration_text(KezProvData *self, const char *name)
{
  KEZ_ASSERT(self);
  KezConfiguration *configuration = NULL;
  g_object_get(self, "configuration", &configuration, NULL);
  if (!configuration)
    return NULL;
  gchar *text = NULL;
  g_object_get(configuration, name, &text, NULL);
  g_object_unref(configuration);
  if (text && !text[0])
    g_clear_pointer(&text, g_free);
  return text;
}

} // namespace

gchar *kez_prov_data_get_display_name(KezProvData *self)
{
  gchar *name = configuration_text(self, "display-name");
  if (name)
    return name;
  gchar *uri = kez_prov_data_get_uri(self);
  KEZ_ASSERT(uri);
  std::string user(uri, strcspn(uri, "@"));
  size_t colon = user.rfind(':');
  if (colon != std::string::npos)
    user.erase(0, colon + 1);
  // An address without a user part still names something: keep it whole rather than nothing.
  if (user.empty()) {
    user = uri;
  }
  g_free(uri);
  return g_strdup(user.c_str());
}

gchar *kez_prov_data_get_multiway_uri(KezProvData *self)
{
  return configuration_text(self, "multi-way-conference");
}

gchar *kez_prov_data_get_findme_uri(KezProvData *self)
{
  return configuration_text(self, "find-me-uri");
}

gchar *kez_prov_data_get_uri(KezProvData *self)
{
  KEZ_ASSERT(self);
  KezSip *sip = take_sip(self);
  gchar *uri = NULL;
  g_object_get(sip, "sign-on-uri", &uri, NULL);
  g_object_unref(sip);
  return uri;
}
