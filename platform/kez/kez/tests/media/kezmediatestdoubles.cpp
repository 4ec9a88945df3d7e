/* Recording stand-ins of the data handler, element-added listener and media-flow listener. */
#include "kezmediatestdoubles.h"

#include <gst/gst.h>

namespace
{

// Runs the record's hook, counts the buffer, and answers with pass_buffers as it stands under the
// lock, so a test can change the answer between buffers.
gboolean on_buffer(KezDataHandler *handler, KezPadWrapper *, KezMiniObjectWrapper *)
{
  KezTestRecord *r = KEZ_TEST_RECORDER(handler)->record;
  // The hook runs before the lock is taken because std::mutex is not recursive: a hook that locks
  // the record itself would otherwise deadlock. The count is raised afterwards, so during the
  // first buffer the hook still sees buffers == 0.
  if (r->on_buffer)
    r->on_buffer();
  std::lock_guard lock(r->mutex);
  r->buffers++;
  return r->pass_buffers;
}

gboolean on_event(KezDataHandler *handler, KezPadWrapper *, KezMiniObjectWrapper *)
{
  KezTestRecord *r = KEZ_TEST_RECORDER(handler)->record;
  std::lock_guard lock(r->mutex);
  r->events++;
  return r->pass_events;
}

void on_element_added(KezElementAddedListener *listener, KezElementWrapper *wrapper)
{
  KezTestRecord *r = KEZ_TEST_RECORDER(listener)->record;
  // The reference from the getter is held until the name has been copied into the list, then
  // dropped below.
  GstObject *element = GST_OBJECT(kez_element_wrapper_get_element(wrapper));
  std::lock_guard lock(r->mutex);
  r->added.push_back(GST_OBJECT_NAME(element));
  gst_object_unref(element);
}

// Joins its parts into one entry: "silence", "audio" and "main" become "silence audio/main". Both
// strings must be non-null, as they are appended as C strings.
void flow(KezMediaFlowListener *listener, const char *what, const gchar *media_type,
          const gchar *label)
{
  KezTestRecord *r = KEZ_TEST_RECORDER(listener)->record;
  std::lock_guard lock(r->mutex);
  r->flow.push_back(std::string(what) + " " + media_type + "/" + label);
}

void on_silence_detected(KezMediaFlowListener *l, const gchar *media_type, const gchar *label)
{
  flow(l, "silence", media_type, label);
}

void on_silence_broken(KezMediaFlowListener *l, const gchar *media_type, const gchar *label)
{
  flow(l, "broken", media_type, label);
}

void on_update_dtmf_code(KezMediaFlowListener *listener, gint code)
{
  KezTestRecord *r = KEZ_TEST_RECORDER(listener)->record;
  std::lock_guard lock(r->mutex);
  // DTMF codes share the list with the silence entries, so a test can check the order between the
  // two kinds.
  r->flow.push_back("dtmf " + std::to_string(code));
}

void data_handler_init(KezDataHandlerInterface *iface)
{
  iface->on_buffer = on_buffer;
  iface->on_event = on_event;
}

void element_added_init(KezElementAddedListenerInterface *iface)
{
  iface->on_element_added = on_element_added;
}

void media_flow_init(KezMediaFlowListenerInterface *iface)
{
  iface->on_silence_detected = on_silence_detected;
  iface->on_silence_broken = on_silence_broken;
  iface->on_update_dtmf_code = on_update_dtmf_code;
}

} // namespace

// One object implements all three interfaces, so the same recorder can serve in each role, and
// every callback reaches the same record by casting its interface pointer back.
G_DEFINE_FINAL_TYPE_WITH_CODE(KezTestRecorder, kez_test_recorder, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(kez_data_handler_get_type(), data_handler_init)
                                  G_IMPLEMENT_INTERFACE(kez_element_added_listener_get_type(),
                                                        element_added_init)
                                      G_IMPLEMENT_INTERFACE(kez_media_flow_listener_get_type(),
                                                            media_flow_init))

static void kez_test_recorder_finalize(GObject *object)
{
  // GObject frees only the instance memory, so the C++ record needs its own delete, before the
  // parent's finalize.
  delete KEZ_TEST_RECORDER(object)->record;
  G_OBJECT_CLASS(kez_test_recorder_parent_class)->finalize(object);
}

static void kez_test_recorder_class_init(KezTestRecorderClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = kez_test_recorder_finalize;
}

static void kez_test_recorder_init(KezTestRecorder *self)
{
  // GObject allocates the instance without running C++ constructors; a separate new gives the
  // mutex, strings and vectors a proper start.
  self->record = new KezTestRecord;
}

// The caller owns the returned reference. Dropping the last one deletes the record, so results
// must be read before that.
KezTestRecorder *kez_test_recorder_new(void)
{
  return KEZ_TEST_RECORDER(g_object_new(KEZ_TEST_TYPE_RECORDER, NULL));
}
