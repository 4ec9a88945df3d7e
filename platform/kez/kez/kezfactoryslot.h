// Object slots of the factories: read, set and made on first request under the factory's
// mutex, references taken and dropped outside of it where that is safe. Also what every factory
// provides the same way: the media factories, and the objects working through the call agent.
#pragma once

#include "kezcallagentphonebooksearcher.h"
#include "kezcallagentpresencebackend.h"
#include "kezdefaultgrabberfactory.h"
#include "kezfactory.h"
#include "kezgrabberfactory.h"
#include "kezrendererfactory.h"

#include <glib-object.h>

namespace kez_factory_slot
{

template <typename T> T *ref_or_null(T *object)
{
  return object ? (T *)g_object_ref(object) : NULL;
}

// The slot's object, with a reference for the caller; null when there is none.
template <typename T> T *get(GMutex *mutex, T **slot)
{
  g_mutex_lock(mutex);
  T *o = ref_or_null(*slot);
  g_mutex_unlock(mutex);
  return o;
}

// The old value is released after the lock: its dispose may call back into the factory.
template <typename T> void set(GMutex *mutex, T **slot, T *value)
{
  if (value)
    g_object_ref(value);
  g_mutex_lock(mutex);
  T *old = *slot;
  *slot = value;
  g_mutex_unlock(mutex);
  if (old)
    g_object_unref(old);
}

// Marks the factory closed under its lock; the first time only, take runs there too, to take
// references to what is to be stopped outside of it.
template <typename Take> void close_once(GMutex *mutex, gboolean *closed, Take take)
{
  g_mutex_lock(mutex);
  gboolean was = *closed;
  *closed = TRUE;
  if (!was)
    take();
  g_mutex_unlock(mutex);
}

// The call agent taken by close_once stopped, and its reference dropped.
inline void stop_call_agent(KezCallAgent *agent)
{
  if (agent) {
    kez_call_agent_stop(agent);
    g_object_unref(agent);
  }
}

// Empties the slots under the lock and releases their objects after it, in the order given.
template <typename... T> void release_in_order(GMutex *mutex, T **...slots)
{
  g_mutex_lock(mutex);
  GObject *order[] = {(GObject *)*slots...};
  ((*slots = NULL), ...);
  g_mutex_unlock(mutex);
  for (GObject *o : order)
    if (o)
      g_object_unref(o);
}

// Made on the first request when the driving program set none; under the lock, so two
// threads asking at once get the same one.
template <typename T, typename Make> T *take_or_make(GMutex *mutex, T **slot, Make make)
{
  g_mutex_lock(mutex);
  if (!*slot)
    *slot = make();
  T *o = ref_or_null(*slot);
  g_mutex_unlock(mutex);
  return o;
}

// The renderer and grabber factories of a factory whose private part PrivOf gives: set by the
// driving program, or made on the first request by Make.
template <auto PrivOf, GObject *(*Make)()> KezRendererFactory *renderer_factory(KezFactory *self)
{
  auto *priv = PrivOf(self);
  return (KezRendererFactory *)take_or_make(&priv->mutex, &priv->renderer_factory, Make);
}

template <auto PrivOf, GObject *(*Make)()> KezGrabberFactory *grabber_factory(KezFactory *self)
{
  auto *priv = PrivOf(self);
  return (KezGrabberFactory *)take_or_make(&priv->mutex, &priv->grabber_factory, Make);
}

template <auto PrivOf> void set_renderer_factory(KezFactory *self, KezRendererFactory *factory)
{
  auto *priv = PrivOf(self);
  set(&priv->mutex, &priv->renderer_factory, (GObject *)factory);
}

template <auto PrivOf> void set_grabber_factory(KezFactory *self, KezGrabberFactory *factory)
{
  auto *priv = PrivOf(self);
  set(&priv->mutex, &priv->grabber_factory, (GObject *)factory);
}

// The default grabber factory; one not using devices gives test sources, never the machine's
// camera or microphone.
template <gboolean UseDevices> GObject *default_grabber_factory()
{
  KezDefaultGrabberFactory *factory = kez_default_grabber_factory_new();
  g_object_set(factory, "use-devices", UseDevices, NULL);
  return G_OBJECT(factory);
}

// The directory search and the presence module, new for every request, work through the call
// agent ProvideAgent gives.
template <KezCallAgent *(*ProvideAgent)(KezFactory *)>
KezPhonebookSearcher *phonebook(KezFactory *self)
{
  KezCallAgent *agent = ProvideAgent(self);
  auto *searcher = KEZ_PHONEBOOK_SEARCHER(kez_call_agent_phonebook_searcher_new(agent));
  g_object_unref(agent);
  return searcher;
}

template <KezCallAgent *(*ProvideAgent)(KezFactory *)>
KezPresenceBackend *presence_module(KezFactory *self)
{
  KezCallAgent *agent = ProvideAgent(self);
  auto *presence = KEZ_PRESENCE_BACKEND(kez_call_agent_presence_backend_new(agent));
  g_object_unref(agent);
  return presence;
}

// The interface entries every factory fills the same way, from its private part, its call
// agent and the makers of its media factories.
template <auto PrivOf, KezCallAgent *(*ProvideAgent)(KezFactory *), GObject *(*MakeRenderer)(),
          GObject *(*MakeGrabber)()>
void fill_shared_iface(KezFactoryInterface *iface)
{
  iface->provide_call_agent = ProvideAgent;
  iface->get_phonebook = phonebook<ProvideAgent>;
  iface->get_presence_module = presence_module<ProvideAgent>;
  iface->get_renderer_factory = renderer_factory<PrivOf, MakeRenderer>;
  iface->get_grabber_factory = grabber_factory<PrivOf, MakeGrabber>;
  iface->set_renderer_factory = set_renderer_factory<PrivOf>;
  iface->set_grabber_factory = set_grabber_factory<PrivOf>;
}

} // namespace kez_factory_slot
