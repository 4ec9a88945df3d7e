/* KezPbContact: a person with a list of contact methods. */
#include "kezpbcontact.h"

#include <algorithm>

#include "kezassert.h"
#include "kezpbcontact.priv.h"

void kez_pb_contact_finalize_hook(KezPbContact *self)
{
  for (KezContactMethod *m : self->priv->methods)
    g_object_unref(m);
  self->priv->methods.clear();
}

gint kez_pb_contact_get_contact_methods_size(KezPbContact *contact)
{
  KEZ_ASSERT(contact);
  return (gint)contact->priv->methods.size();
}

KezContactMethod *kez_pb_contact_get_contact_method(KezPbContact *contact, gint index)
{
  KEZ_ASSERT(contact);
  auto &methods = contact->priv->methods;
  if (index < 0 || (size_t)index >= methods.size())
    return NULL;
  return KEZ_CONTACT_METHOD(g_object_ref(methods[index]));
}

void kez_pb_contact_add_contact_method(KezPbContact *contact, KezContactMethod *method)
{
  KEZ_ASSERT(contact);
  KEZ_ASSERT(method);
  contact->priv->methods.push_back(KEZ_CONTACT_METHOD(g_object_ref(method)));
}

void kez_pb_contact_trim_contact_methods(KezPbContact *contact)
{
  KEZ_ASSERT(contact);
  auto &methods = contact->priv->methods;
  for (KezContactMethod *m : methods)
    kez_contact_method_strip_whitespace(m);

  // Non-preferred methods of other protocols than SIP go, unless a method has no protocol at
  // all (then nothing can be judged) or every method would go.
  std::vector<bool> drop(methods.size(), false);
  size_t dropped = 0;
  for (size_t i = 0; i < methods.size(); i++) {
    gchar *name = kez_contact_method_get_protocol_name(methods[i]);
    if (!name) {
      std::fill(drop.begin(), drop.end(), false);
      dropped = 0;
      break;
    }
    gboolean preferred = FALSE;
    g_object_get(methods[i], "preferred", &preferred, NULL);
    if (!preferred && g_ascii_strcasecmp(name, "sip") != 0) {
      drop[i] = true;
      dropped++;
    }
    g_free(name);
  }
  if (dropped > 0 && dropped < methods.size()) {
    std::vector<KezContactMethod *> kept;
    for (size_t i = 0; i < methods.size(); i++) {
      if (drop[i])
        g_object_unref(methods[i]);
      else
        kept.push_back(methods[i]);
    }
    methods.swap(kept);
  }

  // The first of a set of duplicates stays.
  for (size_t i = 0; i + 1 < methods.size(); i++) {
    for (size_t j = methods.size() - 1; j > i; j--) {
      if (kez_contact_method_duplicate_equal(methods[i], methods[j])) {
        g_object_unref(methods[j]);
        methods.erase(methods.begin() + j);
      }
    }
  }

  std::stable_sort(methods.begin(), methods.end(), [](KezContactMethod *a, KezContactMethod *b) {
    return kez_contact_method_sort_compare(a, b) < 0;
  });
}
