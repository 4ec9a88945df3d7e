/*
 * Builds one side of a simulated call for the tests, counts the media that reaches it and records
 * its events as text. A Party equips a stub factory with wrapping renderer and grabber factories
 * before it creates its persona, then hangs a status recorder and a conference listener on it.
 * Callbacks find their Party through object data and add lines to its Events, where a test waits
 * for them by substring. Logging has to be switched on before a Party is built for its events to
 * be echoed. Destruction closes the persona first, then detaches the listeners, then drops the
 * references.
 */
#include "kezcallparty.h"

#include <gst/app/gstappsrc.h>

#include <chrono>
#include <thread>

#include "kezautoacceptconferencelistener.h"
#include "kezdispatcherthread.h"
#include "kezfeccrenderer.h"
#include "kezgrabberfactory.h"
#include "kezloginrecorder.h"
#include "kezlogger.h"
#include "kezlogrecord.h"
#include "kezpersonafakes.h"
#include "kezrendererfactory.h"
#include "kezstubfactory.h"
#include "kezstubtestvalues.h"
#include "kezteststubrenderer.h"
#include "kezvsdebugappender.h"

namespace kezcalls
{
namespace
{

// Gives NULL once the destructor has cleared the key, so callers test the result. The pointer is
// borrowed and holds nothing alive.
Party *party_of(gpointer object)
{
  return static_cast<Party *>(g_object_get_data(G_OBJECT(object), "kezcalls-party"));
}

// Joins the call's debug name and the event into one line, such as "A1 started", which is the text
// tests wait for. An event that arrives after the party was detached is dropped.
void record(gpointer listener, GObject *conference, const std::string &what)
{
  Party *p = party_of(listener);
  if (p)
    p->events.add(Party::name_of(KEZ_CONFERENCE(conference)) + " " + what);
}

// ---- status recorder ----

struct StatusRecorder {
  // Has to stay the first member, since GObject treats a pointer to the instance as a pointer to
  // its parent.
  KezConferenceStatusListener parent;
};
struct StatusRecorderClass {
  KezConferenceStatusListenerClass parent;
};

// Registers the type on first use. g_once_init_enter lets one thread through and holds the others
// back until g_once_init_leave stores the type, so the static name is registered once even when
// parties are built in parallel.
GType status_recorder_get_type()
{
  // Must start at zero, which is how g_once_init_enter tells that the type is still to be made.
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    // Zeroed so that the hooks not set below are NULL, which GObject takes as absent.
    GTypeInfo info = {};
    info.class_size = sizeof(StatusRecorderClass);
    info.instance_size = sizeof(StatusRecorder);
    // The lambdas capture nothing, as only such lambdas convert to the plain function pointers of
    // a class structure. Whatever a callback needs therefore comes through the listener's object
    // data.
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceStatusListenerClass *>(klass);
      k->on_conference_starting = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "starting");
      };
      k->on_conference_ringing = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "ringing");
      };
      k->on_conference_started = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "started");
      };
      k->on_send_media_started = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "send-media-started");
      };
      k->on_conference_incoming_hold = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "incoming-hold");
      };
      k->on_conference_outgoing_hold = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "outgoing-hold");
      };
      k->on_conference_incoming_resume = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "incoming-resume");
      };
      k->on_conference_outgoing_resume = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "outgoing-resume");
      };
      // The reason follows the word, so reason 3 gives "A1 ended 3". Waiting for "A1 ended"
      // accepts whichever reason came.
      k->on_conference_ended = [](KezConferenceStatusListener *l, auto c, gint reason,
                                  const gchar *) {
        record(l, G_OBJECT(c), "ended " + std::to_string(reason));
      };
      k->on_conference_refer_status = [](KezConferenceStatusListener *l, auto c, gint status) {
        record(l, G_OBJECT(c), "refer-status " + std::to_string(status));
      };
      // The call that replaces a transferred one is followed too.
      k->on_incoming_transfer = [](KezConferenceStatusListener *l, auto c, auto fresh) {
        // Attached before the line is recorded, so a waiter that has seen the line knows the new
        // call is already being followed.
        kez_conference_add_status_listener(KEZ_CONFERENCE(fresh), l);
        record(l, G_OBJECT(c), "incoming-transfer " + Party::name_of(KEZ_CONFERENCE(fresh)));
      };
      k->on_send_presentation_started = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "presentation-started");
      };
      k->on_send_presentation_stopped = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "presentation-stopped");
      };
      k->on_send_presentation_denied = [](KezConferenceStatusListener *l, auto c) {
        record(l, G_OBJECT(c), "presentation-denied");
      };
      // A gboolean is an integer, so the line ends in a number: "fecc-enable 1" for TRUE and
      // "fecc-enable 0" for FALSE.
      k->on_fecc_enable = [](KezConferenceStatusListener *l, auto c, gboolean enabled) {
        record(l, G_OBJECT(c), "fecc-enable " + std::to_string(enabled));
      };
    };
    g_once_init_leave(&type,
                      g_type_register_static(KEZ_TYPE_CONFERENCE_STATUS_LISTENER,
                                             "KezCallsStatusRecorder", &info, GTypeFlags(0)));
  }
  return type;
}

// ---- conference listeners ----

void remember_incoming(KezConferenceListener *l, GObject *conference)
{
  // Without a party there is neither a list nor a recorder to use, so a call arriving this late is
  // left unrecorded.
  Party *p = party_of(l);
  if (!p)
    return;
  {
    // Listed before it is announced: a waiter that saw the line finds the call.
    std::lock_guard<std::mutex> guard(p->incoming_lock);
    auto *list = static_cast<GPtrArray *>(g_object_get_data(G_OBJECT(l), "kezcalls-incoming"));
    // The list holds its own reference, which the array's free function drops, so a call stays
    // valid for incoming() even after the framework lets go of it.
    g_ptr_array_add(list, g_object_ref(conference));
  }
  // Attached before the call is announced, and in the auto-accepting case before the parent class
  // answers, so the states that follow the answer are not missed.
  kez_conference_add_status_listener(KEZ_CONFERENCE(conference),
                                     KEZ_CONFERENCE_STATUS_LISTENER(p->status_recorder));
  p->events.add("incoming " + Party::name_of(KEZ_CONFERENCE(conference)));
}

// Records an incoming call and then leaves the answering to the auto-accepting parent class.
struct AutoListener {
  KezAutoAcceptConferenceListener parent;
};
struct AutoListenerClass {
  KezAutoAcceptConferenceListenerClass parent;
};

GType auto_listener_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(AutoListenerClass);
    info.instance_size = sizeof(AutoListener);
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceListenerClass *>(klass);
      // Overriding the handler replaces the inherited one, so it is called explicitly at the end.
      // Recording comes first, which puts the "incoming" line ahead of whatever accepting the call
      // sets off.
      k->on_incoming_conference = [](KezConferenceListener *l, auto c) {
        remember_incoming(l, G_OBJECT(c));
        // The parent's class structure is certain to exist here, because the class of a live
        // instance keeps its parent class loaded.
        auto *parent = static_cast<KezConferenceListenerClass *>(
            g_type_class_peek(KEZ_TYPE_AUTO_ACCEPT_CONFERENCE_LISTENER));
        parent->on_incoming_conference(l, c);
      };
    };
    g_once_init_leave(&type, g_type_register_static(KEZ_TYPE_AUTO_ACCEPT_CONFERENCE_LISTENER,
                                                    "KezCallsAutoListener", &info, GTypeFlags(0)));
  }
  return type;
}

// Derives from the plain conference listener and only records the call. A test that wants it
// answered takes it from incoming() and acts on it.
struct NeverListener {
  KezConferenceListener parent;
};
struct NeverListenerClass {
  KezConferenceListenerClass parent;
};

GType never_listener_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(NeverListenerClass);
    info.instance_size = sizeof(NeverListener);
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceListenerClass *>(klass);
      k->on_incoming_conference = [](KezConferenceListener *l, auto c) {
        remember_incoming(l, G_OBJECT(c));
      };
    };
    g_once_init_leave(&type, g_type_register_static(KEZ_TYPE_CONFERENCE_LISTENER,
                                                    "KezCallsNeverListener", &info, GTypeFlags(0)));
  }
  return type;
}

// ---- counting renderers ----

struct CountingRenderer {
  GObject parent;
  // Owned: the factory hands over the reference it got from create, and finalize drops it.
  KezRenderer *inner;
  // Borrowed from whoever made the factory, so it has to outlive every renderer and every probe
  // still attached.
  Counter *counter;
  bool video;
  // Index into the counter's video_by_origin, from 0 to 3, worked out when the factory creates the
  // renderer.
  int origin;
};
struct CountingRendererClass {
  GObjectClass parent;
};

// Runs on the streaming thread that pushes into the pad, so on_buffer must be ready to be called
// from there. The data is only looked at: returning OK lets it travel on to the sink.
GstPadProbeReturn count_buffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *r = static_cast<CountingRenderer *>(data);
  long n = 1;
  // A push may carry one buffer or a whole list. A list of 3 adds 3 to the count and calls
  // on_buffer three times, so totals do not depend on how the sender grouped its buffers.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    n = gst_buffer_list_length(list);
    // The callback is tested in the loop condition: when none is set the loop ends at once, yet n
    // already holds the length and the buffers are still counted.
    for (guint i = 0; r->counter->on_buffer && i < n; i++)
      r->counter->on_buffer(r->video, r->origin, gst_buffer_list_get(list, i));
  } else if (r->counter->on_buffer) {
    r->counter->on_buffer(r->video, r->origin, GST_PAD_PROBE_INFO_BUFFER(info));
  }
  (r->video ? r->counter->video : r->counter->audio) += n;
  // Audio is counted as one total, while video is also split by origin so that a test can tell the
  // streams apart.
  if (r->video)
    r->counter->video_by_origin[r->origin] += n;
  return GST_PAD_PROBE_OK;
}

// Makes a plain GObject that implements the renderer interface by passing calls to the inner
// renderer and adding a counting probe to the pad it returns.
GType counting_renderer_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(CountingRendererClass);
    info.instance_size = sizeof(CountingRenderer);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        g_clear_object(&reinterpret_cast<CountingRenderer *>(o)->inner);
        // Chains up through the instance's own class, which is right as long as no type derives
        // from this one. For a subclass the parent found here would be this class again, and
        // finalize would call itself without end.
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t =
        g_type_register_static(G_TYPE_OBJECT, "KezCallsCountingRenderer", &info, GTypeFlags(0));
    GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezRendererInterface *>(g_iface);
          i->add_play_and_get_sinkpad = [](KezRenderer *self, KezElementWrapper *parent) {
            auto *r = reinterpret_cast<CountingRenderer *>(self);
            // The inner renderer builds the real branch. A NULL result goes back to the caller
            // unchanged, with no probe set.
            KezPadWrapper *wrapper = kez_renderer_add_play_and_get_sinkpad(r->inner, parent);
            if (wrapper) {
              auto *pad = static_cast<GstPad *>(kez_pad_wrapper_get_pad(wrapper));
              if (pad) {
                // The renderer outlives its probe: stop removes the fakesink first.
                gst_pad_add_probe(
                    pad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    count_buffer, g_object_ref(r), g_object_unref);
                // Gives back the reference that came with the pad. The branch itself keeps the pad
                // alive, and the probe goes with it.
                gst_object_unref(pad);
              }
            }
            return wrapper;
          };
          i->stop = [](KezRenderer *self) {
            kez_renderer_stop(reinterpret_cast<CountingRenderer *>(self)->inner);
          };
        },
        NULL, NULL};
    // Added before g_once_init_leave publishes the type, so no other thread can create an instance
    // that still lacks the interface.
    g_type_add_interface_static(t, KEZ_TYPE_RENDERER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

struct CountingFactory {
  GObject parent;
  KezRendererFactory *inner;
  Counter *counter;
};
struct CountingFactoryClass {
  GObjectClass parent;
};

// Wraps each renderer that the inner factory creates, so media is counted whatever factory the
// test supplied. Device calls pass straight through.
GType counting_factory_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(CountingFactoryClass);
    info.instance_size = sizeof(CountingFactory);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        g_clear_object(&reinterpret_cast<CountingFactory *>(o)->inner);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t =
        g_type_register_static(G_TYPE_OBJECT, "KezCallsCountingFactory", &info, GTypeFlags(0));
    GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezRendererFactoryInterface *>(g_iface);
          i->create = [](KezRendererFactory *self, KezRendererInfo *info) -> KezRenderer * {
            auto *f = reinterpret_cast<CountingFactory *>(self);
            // The far-end camera stream goes to the product's own H.224 sink, as in the
            // program, so that the two sides' services hear each other.
            if (kez_renderer_info_is_media_type(info, "application")) {
              // Application streams return here, so they are neither wrapped nor counted, and the
              // inner factory is not asked for them.
              gchar *name = kez_renderer_info_make_name(info, "renderer");
              KezRenderer *fecc = KEZ_RENDERER(kez_fecc_renderer_new(name, info));
              g_free(name);
              return fecc;
            }
            KezRenderer *inner = kez_renderer_factory_create(f->inner, info);
            if (!inner)
              return NULL;
            auto *r =
                static_cast<CountingRenderer *>(g_object_new(counting_renderer_get_type(), NULL));
            // GObject hands out zeroed memory and there is no constructor, so the fields are
            // filled in here, before anyone else sees the renderer. The reference to inner moves
            // into it.
            r->inner = inner;
            r->counter = f->counter;
            r->video = kez_renderer_info_is_media_type(info, "video");
            gint origin = 0, session_type = 0;
            g_object_get(info, "origin", &origin, "session-type", &session_type, NULL);
            // Packs two yes-or-no facts into one index: a nonzero origin adds 2 and a nonzero
            // session type adds 1. Origin 1 with session type 0 gives 2, and both nonzero give 3.
            // Testing for nonzero instead of using the values keeps the index within 0 to 3.
            r->origin = (origin ? 2 : 0) + (session_type ? 1 : 0);
            return KEZ_RENDERER(r);
          };
          i->list_devices = [](KezRendererFactory *self, const gchar *type, const gchar *label) {
            return kez_renderer_factory_list_devices(
                reinterpret_cast<CountingFactory *>(self)->inner, type, label);
          };
          i->set_media_device = [](KezRendererFactory *self, const gchar *type, const gchar *label,
                                   const gchar *device) {
            kez_renderer_factory_set_media_device(reinterpret_cast<CountingFactory *>(self)->inner,
                                                  type, label, device);
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_RENDERER_FACTORY, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

// Milliseconds since the first call, for lines of the log and of the events alike.
double log_clock_ms()
{
  // Set by the first caller, and C++ makes that initialisation safe between threads. The clock
  // counts microseconds, so a difference of 2500 comes out as 2.5.
  static const gint64 start = g_get_monotonic_time();
  return (g_get_monotonic_time() - start) / 1000.0;
}

// Set once the appender is installed and read by the Party constructor, so a party built earlier
// stays silent.
bool logs_shown = false;

// One line per record on standard error, with the time and the writing thread.
GType stderr_appender_get_type()
{
  // Adds no fields of its own, so the sizes below are those of GObject itself. All it brings is
  // the write function of the appender interface.
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(GObject);
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezCallsStderrAppender", &info, GTypeFlags(0));
    static const GInterfaceInfo iface = {[](gpointer g_iface, gpointer) {
                                           static_cast<KezLogAppenderInterface *>(g_iface)->write =
                                               [](KezLogAppender *, KezLogRecord *record) {
                                                 gchar *line = kez_vs_debug_appender_format(record);
                                                 // The format ends without a newline, so the record's
                                                 // text is printed just as the formatter returned it.
                                                 fprintf(stderr, "%10.1f %p %s", log_clock_ms(),
                                                         (void *)g_thread_self(), line);
                                                 g_free(line);
                                               };
                                         },
                                         NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_LOG_APPENDER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

// Called by Events::add while that object's lock is held. It must not call back into the same
// Events, whose mutex is not recursive.
void echo_event(const std::string &party, const std::string &line)
{
  fprintf(stderr, "%10.1f EVENT %s: %s\n", log_clock_ms(), party.c_str(), line.c_str());
}

// ---- a far end whose camera announces its capabilities ----

// A Q.922 and H.224 header for the management entity, then the extra-capabilities response of
// the camera-control client: broadcast, 15 presets, source 1 with motion video that pans,
// tilts and zooms.
const guint8 kCameraCaps[] = {0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0xC0, 0x02, 0x00, 0x01, 0x1F, 0x14, 0xE0};

// Wraps the inner grabber and runs a thread that keeps sending the capabilities message through
// its source element. The lock guards stopping, appsrc and announcer, which the framework's calls
// and the thread share.
struct CameraGrabber {
  GObject parent;
  KezGrabber *inner;
  // Held by pointer because GObject zero-fills an instance and runs no C++ constructors.
  // instance_init creates both objects and finalize deletes them.
  std::mutex *lock;
  std::condition_variable *wake;
  bool stopping;
  // An owned reference, replaced when the branch is rebuilt and dropped by camera_stop.
  GstElement *appsrc;
  // NULL while no thread is running, which is how a repeated start or stop is recognised.
  std::thread *announcer;
};
struct CameraGrabberClass {
  GObjectClass parent;
};

// Ends the announcer and releases the source. It may run twice, as happens when finalize follows
// stop_and_unlink: the second time both pointers are NULL and nothing is left to do.
void camera_stop(CameraGrabber *g)
{
  std::thread *announcer = nullptr;
  {
    std::lock_guard<std::mutex> guard(*g->lock);
    g->stopping = true;
    // The thread pointer is taken out under the lock, so when two callers stop at once only one of
    // them joins and deletes the thread.
    announcer = g->announcer;
    g->announcer = nullptr;
  }
  // Wakes the thread from its pause; otherwise the join could wait for the rest of the 200 ms.
  g->wake->notify_all();
  if (announcer) {
    // Joined with the lock released: the thread needs the lock to return from its wait and see
    // stopping, so joining while holding it would never finish.
    announcer->join();
    delete announcer;
  }
  // Only now can the source go, since the thread that pushed into it has ended.
  std::lock_guard<std::mutex> guard(*g->lock);
  if (g->appsrc)
    gst_object_unref(g->appsrc);
  g->appsrc = nullptr;
}

GType camera_grabber_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(CameraGrabberClass);
    info.instance_size = sizeof(CameraGrabber);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        auto *g = reinterpret_cast<CameraGrabber *>(o);
        // Comes first, because the thread uses the lock, the condition variable and the object
        // itself, all of which are about to be freed.
        camera_stop(g);
        g_clear_object(&g->inner);
        delete g->lock;
        delete g->wake;
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    info.instance_init = [](GTypeInstance *instance, gpointer) {
      auto *g = reinterpret_cast<CameraGrabber *>(instance);
      g->lock = new std::mutex;
      g->wake = new std::condition_variable;
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezCallsCameraGrabber", &info, GTypeFlags(0));
    GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezGrabberInterface *>(g_iface);
          i->add_play_link_and_get_srcpad = [](KezGrabber *self, KezElementWrapper *parent,
                                               KezGrabberDescriptor *descriptor,
                                               KezPadWrapper *peer) -> KezPadWrapper * {
            auto *g = reinterpret_cast<CameraGrabber *>(self);
            // The inner grabber builds the source. The pad it returns leads to the element that
            // the announcer will push into.
            KezPadWrapper *src =
                kez_grabber_add_play_link_and_get_srcpad(g->inner, parent, descriptor, peer);
            GstPad *pad = src ? static_cast<GstPad *>(kez_pad_wrapper_get_pad(src)) : NULL;
            GstElement *appsrc = pad ? gst_pad_get_parent_element(pad) : NULL;
            if (pad)
              gst_object_unref(pad);
            // Without a source element there is nothing to push into, so the inner result, which
            // may be NULL, is returned and no thread starts.
            if (!appsrc)
              return src;
            std::lock_guard<std::mutex> guard(*g->lock);
            // On a rebuild without a stop in between, the old source is exchanged under the lock.
            // A running announcer reads appsrc afresh each round and carries on with the new one.
            if (g->appsrc)
              gst_object_unref(g->appsrc);
            g->appsrc = appsrc;
            g->stopping = false;
            // At most one announcer runs per grabber. It holds a bare pointer to the grabber,
            // which is sound because finalize joins it before anything is freed.
            if (!g->announcer)
              g->announcer = new std::thread([g] {
                // The starting call still holds the lock, so the first message goes out only after
                // that call is leaving with everything set.
                std::unique_lock<std::mutex> lock(*g->lock);
                while (!g->stopping) {
                  GstBuffer *buffer = gst_buffer_new_allocate(NULL, sizeof kCameraCaps, NULL);
                  gst_buffer_fill(buffer, 0, kCameraCaps, sizeof kCameraCaps);
                  // The push takes ownership of the buffer, which is why a new one is allocated
                  // each round and none is released here. The source has to be an appsrc for the
                  // cast to hold.
                  gst_app_src_push_buffer(GST_APP_SRC(g->appsrc), buffer);
                  // Releases the lock while waiting, which lets camera_stop in. The message
                  // repeats about five times a second, so a far end that starts listening late
                  // still receives it; an early wake-up merely sends one sooner.
                  g->wake->wait_for(lock, std::chrono::milliseconds(200));
                }
              });
            return src;
          };
          i->update_descriptor = [](KezGrabber *self, KezGrabberDescriptor *descriptor) {
            return kez_grabber_update_descriptor(reinterpret_cast<CameraGrabber *>(self)->inner,
                                                 descriptor);
          };
          i->stop_and_unlink = [](KezGrabber *self, KezPadWrapper *peer) {
            auto *g = reinterpret_cast<CameraGrabber *>(self);
            // The announcer is stopped before the inner grabber takes its branch apart, so nothing
            // is pushed into a source being removed.
            camera_stop(g);
            kez_grabber_stop_and_unlink(g->inner, peer);
          };
          i->get_configured_grabber_type = [](KezGrabber *self) {
            return kez_grabber_get_configured_grabber_type(
                reinterpret_cast<CameraGrabber *>(self)->inner);
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_GRABBER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

struct CameraFactory {
  GObject parent;
  KezGrabberFactory *inner;
};
struct CameraFactoryClass {
  GObjectClass parent;
};

GType camera_factory_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(CameraFactoryClass);
    info.instance_size = sizeof(CameraFactory);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        g_clear_object(&reinterpret_cast<CameraFactory *>(o)->inner);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezCallsCameraFactory", &info, GTypeFlags(0));
    GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezGrabberFactoryInterface *>(g_iface);
          i->create = [](KezGrabberFactory *self, gint type) -> KezGrabber * {
            auto *f = reinterpret_cast<CameraFactory *>(self);
            KezGrabber *inner = kez_grabber_factory_create(f->inner, type);
            // Only the far-end camera control grabber is wrapped. Other types, and a NULL from the
            // inner factory, are returned as they came.
            if (!inner || type != KEZ_GRABBER_TYPE_FECC)
              return inner;
            auto *g = static_cast<CameraGrabber *>(g_object_new(camera_grabber_get_type(), NULL));
            g->inner = inner;
            return KEZ_GRABBER(g);
          };
          i->list_devices = [](KezGrabberFactory *self, gint type) {
            return kez_grabber_factory_list_devices(reinterpret_cast<CameraFactory *>(self)->inner,
                                                    type);
          };
          i->set_media_device = [](KezGrabberFactory *self, gint type, const gchar *device) {
            kez_grabber_factory_set_media_device(reinterpret_cast<CameraFactory *>(self)->inner,
                                                 type, device);
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_GRABBER_FACTORY, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

// ---- a camera that shows a chosen test pattern ----

// The simulated back end's camera is a videotestsrc named "camera_src" inside the grabber's
// bin; the wrapper sets its pattern each time the camera is (re)built.
struct PatternGrabber {
  GObject parent;
  KezGrabber *inner;
  // The grabber's own copy, freed in finalize, so it does not depend on the factory staying alive.
  gchar *pattern;
};
struct PatternGrabberClass {
  GObjectClass parent;
};

// Sets the pattern from its text form, as a pipeline description would. It quietly does nothing
// when the bin, the source or the property is absent.
void apply_pattern(PatternGrabber *g, KezElementWrapper *parent)
{
  GstElement *bin = parent ? GST_ELEMENT(kez_element_wrapper_get_element(parent)) : NULL;
  if (!bin)
    return;
  // Searches nested bins as well and returns a new reference, hence the unref below.
  GstElement *src = GST_IS_BIN(bin) ? gst_bin_get_by_name(GST_BIN(bin), "camera_src") : NULL;
  // A source of that name need not be a videotestsrc, so the property is looked up before it is
  // set.
  if (src && g_object_class_find_property(G_OBJECT_GET_CLASS(src), "pattern"))
    gst_util_set_object_arg(G_OBJECT(src), "pattern", g->pattern);
  if (src)
    gst_object_unref(src);
  gst_object_unref(bin);
}

GType pattern_grabber_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(PatternGrabberClass);
    info.instance_size = sizeof(PatternGrabber);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        auto *g = reinterpret_cast<PatternGrabber *>(o);
        g_clear_object(&g->inner);
        g_free(g->pattern);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezCallsPatternGrabber", &info, GTypeFlags(0));
    GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezGrabberInterface *>(g_iface);
          i->add_play_link_and_get_srcpad = [](KezGrabber *self, KezElementWrapper *parent,
                                               KezGrabberDescriptor *descriptor,
                                               KezPadWrapper *peer) -> KezPadWrapper * {
            auto *g = reinterpret_cast<PatternGrabber *>(self);
            KezPadWrapper *src =
                kez_grabber_add_play_link_and_get_srcpad(g->inner, parent, descriptor, peer);
            // Done after the inner call, because the source exists in the bin only once the inner
            // grabber has built it. A failed build is passed on untouched.
            if (src)
              apply_pattern(g, parent);
            return src;
          };
          i->update_descriptor = [](KezGrabber *self, KezGrabberDescriptor *descriptor) {
            return kez_grabber_update_descriptor(reinterpret_cast<PatternGrabber *>(self)->inner,
                                                 descriptor);
          };
          i->stop_and_unlink = [](KezGrabber *self, KezPadWrapper *peer) {
            kez_grabber_stop_and_unlink(reinterpret_cast<PatternGrabber *>(self)->inner, peer);
          };
          i->get_configured_grabber_type = [](KezGrabber *self) {
            return kez_grabber_get_configured_grabber_type(
                reinterpret_cast<PatternGrabber *>(self)->inner);
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_GRABBER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

struct PatternFactory {
  GObject parent;
  KezGrabberFactory *inner;
  gchar *pattern;
};
struct PatternFactoryClass {
  GObjectClass parent;
};

GType pattern_factory_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(PatternFactoryClass);
    info.instance_size = sizeof(PatternFactory);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        auto *f = reinterpret_cast<PatternFactory *>(o);
        g_clear_object(&f->inner);
        g_free(f->pattern);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezCallsPatternFactory", &info, GTypeFlags(0));
    GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezGrabberFactoryInterface *>(g_iface);
          i->create = [](KezGrabberFactory *self, gint type) -> KezGrabber * {
            auto *f = reinterpret_cast<PatternFactory *>(self);
            KezGrabber *inner = kez_grabber_factory_create(f->inner, type);
            // Only camera grabbers get the pattern. Other types pass through, including one
            // already wrapped by a CameraFactory underneath.
            if (!inner || type != KEZ_GRABBER_TYPE_CAMERA)
              return inner;
            auto *g = static_cast<PatternGrabber *>(g_object_new(pattern_grabber_get_type(), NULL));
            g->inner = inner;
            g->pattern = g_strdup(f->pattern);
            return KEZ_GRABBER(g);
          };
          i->list_devices = [](KezGrabberFactory *self, gint type) {
            return kez_grabber_factory_list_devices(reinterpret_cast<PatternFactory *>(self)->inner,
                                                    type);
          };
          i->set_media_device = [](KezGrabberFactory *self, gint type, const gchar *device) {
            kez_grabber_factory_set_media_device(reinterpret_cast<PatternFactory *>(self)->inner,
                                                 type, device);
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_GRABBER_FACTORY, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

} // namespace

// Does nothing when KEZCALLS_LOG is unset or empty. Each successful call adds another appender, so
// one call per process is enough; a second would print each record twice.
void show_logs_when_asked()
{
  const char *wanted = g_getenv("KEZCALLS_LOG");
  if (!wanted || !*wanted)
    return;
  const std::string level_name = wanted;
  // Only "warning" and "info" narrow the output. Any other text, such as "1", selects debug.
  const gint level = level_name == "warning" ? KEZ_LOG_RECORD_WARNING
                     : level_name == "info"  ? KEZ_LOG_RECORD_INFO
                                             : KEZ_LOG_RECORD_DEBUG;
  KezLogger *logger = kez_logger_the_logger();
  if (!logger)
    return;
  // Kept for the whole process: records come from threads that outlive every test.
  auto *appender = KEZ_LOG_APPENDER(g_object_new(stderr_appender_get_type(), NULL));
  kez_logger_add_appender(logger, appender);
  g_object_unref(appender);
  kez_logger_set_default_interest(logger, level);
  g_object_unref(logger);
  logs_shown = true;
}

// ---- Events ----

void Events::add(const std::string &line)
{
  // Held across the echo too, so the echoed lines of one party appear in the order they were
  // stored.
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(line);
  if (echo)
    echo(party, line);
  // Wakes every waiter, as each may be looking for different text; waking just one could pick a
  // thread that this line does not concern.
  changed_.notify_all();
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on adding
// lines.
std::vector<std::string> Events::lines()
{
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

// Searches everything recorded so far, so a line that came before the call counts at once, and
// waiting again for the same text returns immediately. The match is by substring: "ended 1" is
// also found in "A1 ended 12". Gives false when the time runs out.
bool Events::wait(const std::string &needle, double seconds)
{
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
    for (const auto &l : lines_)
      if (l.find(needle) != std::string::npos)
        return true;
    return false;
  });
}

std::vector<std::string> Events::matching(const std::string &needle)
{
  std::vector<std::string> out;
  // Works on a snapshot, so the lock is not held during the search and later lines are not
  // included.
  for (const auto &l : lines())
    if (l.find(needle) != std::string::npos)
      out.push_back(l);
  return out;
}

// Takes its own reference to inner, leaving the caller's in place, and returns a new reference
// that the caller must drop. The counter is merely pointed to and has to outlive the factory and
// its renderers.
KezRendererFactory *counting_renderer_factory_new(KezRendererFactory *inner, Counter *counter)
{
  auto *counting = static_cast<CountingFactory *>(g_object_new(counting_factory_get_type(), NULL));
  counting->inner = KEZ_RENDERER_FACTORY(g_object_ref(inner));
  counting->counter = counter;
  return KEZ_RENDERER_FACTORY(counting);
}

// ---- Party ----

Party::Party(const std::string &user_, Answer answer, Camera camera, KezRendererFactory *renderers,
             const std::string &pattern)
    : user(user_)
{
  // The domain is a string literal joined at compile time, so "sim-a" becomes "sim-a@" followed by
  // the test domain.
  uri = user + "@" KEZ_STUB_TEST_PROXY_DOMAIN;
  events.party = user;
  if (logs_shown)
    events.echo = echo_event;
  KezProvData *data = kezfake::prov_data_for(uri);
  KezProvisioning *prov = kezfake::provisioning_new(data);
  g_object_unref(data);
  prov_ = G_OBJECT(prov);
  KezStubFactory *stub = kez_stub_factory_new(NULL, NULL);
  // Both branches yield one owned reference, so the single unref below fits either case and a
  // factory supplied by the test remains the test's own.
  KezRendererFactory *inner = renderers ? KEZ_RENDERER_FACTORY(g_object_ref(renderers))
                                        : KEZ_RENDERER_FACTORY(kez_test_renderer_factory_new());
  KezRendererFactory *counting = counting_renderer_factory_new(inner, &counter);
  g_object_unref(inner);
  kez_factory_set_renderer_factory(KEZ_FACTORY(stub), counting);
  g_object_unref(counting);
  if (camera == Camera::Announced) {
    auto *cameras = static_cast<CameraFactory *>(g_object_new(camera_factory_get_type(), NULL));
    // The factory already in place becomes the inner one, its reference moving into the wrapper,
    // and the wrapper then takes its place in the stub.
    cameras->inner = kez_factory_get_grabber_factory(KEZ_FACTORY(stub));
    kez_factory_set_grabber_factory(KEZ_FACTORY(stub), KEZ_GRABBER_FACTORY(cameras));
    g_object_unref(cameras);
  }
  if (!pattern.empty()) {
    auto *cameras = static_cast<PatternFactory *>(g_object_new(pattern_factory_get_type(), NULL));
    // Wraps whatever is installed by now. With an announced camera as well, requests go from
    // PatternFactory to CameraFactory to the stub's own factory, and each wraps only its own
    // grabber type.
    cameras->inner = kez_factory_get_grabber_factory(KEZ_FACTORY(stub));
    cameras->pattern = g_strdup(pattern.c_str());
    kez_factory_set_grabber_factory(KEZ_FACTORY(stub), KEZ_GRABBER_FACTORY(cameras));
    g_object_unref(cameras);
  }
  // Made once the stub has all its wrappers, so the persona created from it below works with them
  // from the start.
  factory_ = G_OBJECT(kezfake::factory_new(KEZ_FACTORY(stub), prov));
  g_object_unref(stub);
  persona = kez_persona_new(KEZ_FACTORY(factory_));
  login = kezfake::login_recorder_new();
  g_object_set(persona, "login-listener", login, NULL);
  manager = kez_persona_get_conference_manager(persona);

  dispatcher_ = G_OBJECT(kez_dispatcher_thread_new());
  // Status lines are delivered through a dispatcher of the party's own, whereas the conference
  // listener below shares the manager's.
  status_recorder =
      G_OBJECT(g_object_new(status_recorder_get_type(), "dispatcher", dispatcher_, NULL));
  g_object_set_data(status_recorder, "kezcalls-party", this);

  // Starts as NULL and is tested before the unref, because the property may be unset. When it is
  // set, g_object_get adds a reference that has to be dropped.
  KezDispatcher *manager_dispatcher = NULL;
  g_object_get(manager, "dispatcher", &manager_dispatcher, NULL);
  if (answer == Answer::Auto)
    conference_listener = G_OBJECT(g_object_new(auto_listener_get_type(), "conference-manager",
                                                manager, "dispatcher", manager_dispatcher, NULL));
  else
    conference_listener =
        G_OBJECT(g_object_new(never_listener_get_type(), "dispatcher", manager_dispatcher, NULL));
  if (manager_dispatcher)
    g_object_unref(manager_dispatcher);
  // The party and the list are both attached before the persona learns of the listener, so the
  // first incoming call already finds them.
  g_object_set_data(conference_listener, "kezcalls-party", this);
  // Two clean-up functions work together: removing the data drops the array, and the array then
  // drops its reference to each call.
  g_object_set_data_full(conference_listener, "kezcalls-incoming",
                         g_ptr_array_new_with_free_func(g_object_unref),
                         (GDestroyNotify)g_ptr_array_unref);
  kez_persona_set_conference_listener(persona, KEZ_CONFERENCE_LISTENER(conference_listener));
}

Party::~Party()
{
  // Signs out only when the test has not done so and the persona is still started, so a test that
  // failed early can be torn down too.
  if (!signed_out_ && kez_persona_get_state(persona) == KEZ_PERSONA_STARTED)
    sign_out();
  kez_persona_close(persona);
  kez_persona_ensure_task_manager_join(persona);
  // Late events find no party any more.
  g_object_set_data(status_recorder, "kezcalls-party", NULL);
  g_object_set_data(conference_listener, "kezcalls-party", NULL);
  {
    // The same lock guards adding and reading. Clearing the key frees the array and releases the
    // calls in it, and incoming() then returns an empty result.
    std::lock_guard<std::mutex> guard(incoming_lock);
    g_object_set_data(conference_listener, "kezcalls-incoming", NULL);
  }
  // The dispatcher is closed before the recorder that delivers through it is released.
  kez_dispatcher_thread_close(KEZ_DISPATCHER_THREAD(dispatcher_));
  g_object_unref(manager);
  g_object_unref(persona);
  g_object_unref(conference_listener);
  g_object_unref(status_recorder);
  g_object_unref(dispatcher_);
  g_object_unref(login);
  g_object_unref(factory_);
  g_object_unref(prov_);
}

// Starts the persona and blocks until the login recorder reports "success" or the time is up;
// false means it was not seen in time.
bool Party::sign_in(double seconds)
{
  KezBootstrapConfig *boot = kezfake::boot_config_for(user, KEZ_STUB_TEST_PROXY_DOMAIN, "");
  kez_persona_start(persona, boot);
  g_object_unref(boot);
  return kezfake::login_wait(login, "success", seconds);
}

bool Party::sign_out(double seconds)
{
  kez_persona_sign_out(persona);
  // Set before the wait and whatever its outcome, so the destructor does not sign out a second
  // time after a timeout.
  signed_out_ = true;
  return kezfake::login_wait(login, "sign-out", seconds);
}

// A bare name gets the test domain, so "sim-b" becomes "sim-b@" plus that domain, while an address
// that contains an @ is used as given. Returns NULL when no conference is made; otherwise the
// caller owns the reference and must drop it.
KezConference *Party::call(const std::string &address, bool late)
{
  const std::string to =
      address.find('@') == std::string::npos ? address + "@" KEZ_STUB_TEST_PROXY_DOMAIN : address;
  KezContact *contact = kez_contact_new(to.c_str());
  KezConference *c = kez_persona_create_conference(persona, contact);
  g_object_unref(contact);
  if (!c)
    return NULL;
  // Attached before the start, so the earliest states of the call are recorded as well.
  kez_conference_add_status_listener(c, KEZ_CONFERENCE_STATUS_LISTENER(status_recorder));
  if (late)
    kez_conference_start_late(c);
  else
    kez_conference_start(c);
  return c;
}

// Returns the calls in the order they arrived, each with a new reference that the caller must
// drop. Calls stay listed after they end, until the party is destroyed.
std::vector<KezConference *> Party::incoming()
{
  std::vector<KezConference *> out;
  std::lock_guard<std::mutex> guard(incoming_lock);
  auto *list =
      static_cast<GPtrArray *>(g_object_get_data(conference_listener, "kezcalls-incoming"));
  for (guint i = 0; list && i < list->len; i++)
    out.push_back(KEZ_CONFERENCE(g_object_ref(g_ptr_array_index(list, i))));
  return out;
}

// Gives "?" when the call has no debug name, so lines built from it are well formed. The property
// is read as a copy, which is freed here.
std::string Party::name_of(KezConference *conference)
{
  gchar *name = NULL;
  g_object_get(conference, "debug-name", &name, NULL);
  std::string out = name ? name : "?";
  g_free(name);
  return out;
}

std::string buffer_report(const Party &party)
{
  return buffer_report(party.counter, party.user);
}

// With 120 audio and 90 video buffers for "sim-a", the text is "sim-a audio buffers 120", then on
// a new line "sim-a video buffers 90" followed by the count of each origin. The counters are read
// one after another, so while media flows the origins may not add up to the total.
std::string buffer_report(const Counter &counter, const std::string &user)
{
  std::string out = user + " audio buffers " + std::to_string(counter.audio.load()) + "\n" + user +
                    " video buffers " + std::to_string(counter.video.load());
  for (const auto &origin : counter.video_by_origin)
    out += " " + std::to_string(origin.load());
  return out + "\n";
}

} // namespace kezcalls
