/* KezConfiguration: a signed-in user's configuration, merged from provisioning, the user's
 * own settings and a built-in default. */
#include "kezconfiguration.h"

#include <initializer_list>

#include "kezassert.h"

namespace
{

// Taken from provisioning first, then the user, then the default.
const char *const kProvisionedFirst[] = {
    "max-out-bandwidth",    "max-in-bandwidth", "resolution-preferences",
    "selfview-when-idle",   "auto-answer",      "display-name",
    "multi-way-conference", "find-me-uri",      "media-port-range-start",
    "media-port-range-end",
};
// Taken from the user first, then provisioning, then the default.
const char *const kUserFirst[] = {
    "auto-start-at-logon", "auto-sign-in", "mtu", "vevo", "simulcast", "multistream",
};

gint get_int(KezConfiguration *c, const char *name)
{
  gint v = 0;
  g_object_get(c, name, &v, NULL);
  return v;
}

gchar *get_string(KezConfiguration *c, const char *name)
{
  gchar *v = NULL;
  g_object_get(c, name, &v, NULL);
  return v;
}

bool is_string(KezConfiguration *c, const char *name)
{
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(c), name);
  return G_PARAM_SPEC_VALUE_TYPE(pspec) == G_TYPE_STRING;
}

// A number is unset when 0, a text when missing or empty.
bool is_set(KezConfiguration *c, const char *name)
{
  if (!is_string(c, name))
    return get_int(c, name) != 0;
  gchar *s = get_string(c, name);
  bool set = s && s[0];
  g_free(s);
  return set;
}

void copy_property(KezConfiguration *to, KezConfiguration *from, const char *name)
{
  GValue v = G_VALUE_INIT;
  g_object_get_property(G_OBJECT(from), name, &v);
  g_object_set_property(G_OBJECT(to), name, &v);
  g_value_unset(&v);
}

void fill_unset(KezConfiguration *target, const char *const *names, size_t n,
                KezConfiguration *first, KezConfiguration *second, KezConfiguration *third)
{
  for (KezConfiguration *source : {first, second, third})
    for (size_t i = 0; i < n; i++)
      if (!is_set(target, names[i]))
        copy_property(target, source, names[i]);
}

// The smaller of two limits when that is a limit at all, else the larger.
gint restrictive(gint a, gint b)
{
  gint low = MIN(a, b);
  return low != 0 ? low : MAX(a, b);
}

bool says(const gchar *a, const gchar *b, const char *level)
{
  return g_ascii_strcasecmp(a, level) == 0 || g_ascii_strcasecmp(b, level) == 0;
}

} // namespace

KezConfiguration *kez_configuration_create_empty(void)
{
  KezConfiguration *c = kez_configuration_new();
  guint n = 0;
  GParamSpec **pspecs = g_object_class_list_properties(G_OBJECT_GET_CLASS(c), &n);
  for (guint i = 0; i < n; i++) {
    if (G_PARAM_SPEC_VALUE_TYPE(pspecs[i]) == G_TYPE_STRING)
      g_object_set(c, pspecs[i]->name, "", NULL);
    else
      g_object_set(c, pspecs[i]->name, 0, NULL);
  }
  g_free(pspecs);
  return c;
}

KezConfiguration *kez_configuration_create_default(void)
{
  KezConfiguration *c = kez_configuration_new();
  g_object_set(c, "max-out-bandwidth", 384, "max-in-bandwidth", 512, NULL);
  return c;
}

KezConfiguration *kez_configuration_clone(KezConfiguration *self)
{
  KEZ_ASSERT(self);
  KezConfiguration *c = kez_configuration_new();
  guint n = 0;
  GParamSpec **pspecs = g_object_class_list_properties(G_OBJECT_GET_CLASS(self), &n);
  for (guint i = 0; i < n; i++)
    copy_property(c, self, pspecs[i]->name);
  g_free(pspecs);
  return c;
}

KezConfiguration *kez_configuration_merge(KezConfiguration *provisioned, KezConfiguration *user,
                                          KezConfiguration *defaults)
{
  KezConfiguration *p =
      provisioned ? KEZ_CONFIGURATION(g_object_ref(provisioned)) : kez_configuration_create_empty();
  KezConfiguration *u =
      user ? KEZ_CONFIGURATION(g_object_ref(user)) : kez_configuration_create_empty();
  KezConfiguration *d =
      defaults ? KEZ_CONFIGURATION(g_object_ref(defaults)) : kez_configuration_create_default();
  KezConfiguration *t = kez_configuration_create_empty();

  gchar *p_res = get_string(p, "resolution-preferences");
  gchar *u_res = get_string(u, "resolution-preferences");
  KEZ_ASSERT(p_res);
  KEZ_ASSERT(u_res);

  for (const char *name : {"max-out-bandwidth", "max-in-bandwidth"})
    g_object_set(t, name, restrictive(get_int(p, name), get_int(u, name)), NULL);

  const char *resolution = says(p_res, u_res, "Low")      ? "Low"
                           : says(p_res, u_res, "Medium") ? "Medium"
                           : says(p_res, u_res, "High")   ? "High"
                                                          : "";
  g_object_set(t, "resolution-preferences", resolution, NULL);
  g_free(p_res);
  g_free(u_res);

  KezConfiguration *range =
      get_int(p, "media-port-range-start") < get_int(p, "media-port-range-end") ? p : d;
  copy_property(t, range, "media-port-range-start");
  copy_property(t, range, "media-port-range-end");

  fill_unset(t, kProvisionedFirst, G_N_ELEMENTS(kProvisionedFirst), p, u, d);
  fill_unset(t, kUserFirst, G_N_ELEMENTS(kUserFirst), u, p, d);

  g_object_unref(p);
  g_object_unref(u);
  g_object_unref(d);
  return t;
}
