// Participant presenter: names each participant's video streams on the stage and marks the
// simulcast ones, whenever the framework adds a participant or updates its details.

#include "zuna-participant-presenter.h"

#include "kezconference.h"
#include "kezconferencestreammanager.h"
#include "kezmediastreamid.h"
#include "kezparticipant.h"
#include "kezsimulcastvideostreaminfo.h"
#include "zuna-stream-manager.h"
#include "zunaui-threads.h"
#include "zunaui-video-stream.h"

// Carries participant details from the framework to the stage. An added or updated participant
// arrives in one shared handler, which moves to the GUI thread if needed, reads the name and URI,
// and walks the participant's media stream ids. For each id the stream manager knows, the matching
// stage stream receives those details and its simulcast mark. The stream manager is fixed at
// construction and held until dispose.
struct _ZunaParticipantPresenterPrivate {
  ZunaStreamManager *stream_manager; // the stage's streams by stream id; one reference
};

G_DEFINE_TYPE_WITH_PRIVATE(ZunaParticipantPresenter, zuna_participant_presenter,
                           KEZ_TYPE_CONFERENCE_PARTICIPANT_LISTENER)

namespace
{

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_STREAM_MANAGER };

// What one walk over the stream ids needs. It owns nothing: describe_participant holds the strings
// and references and frees them once the walk is over, so no pointer from here may be kept.
struct Describe {
  ZunaStreamManager *streams;
  KezConferenceStreamManager *framework; // may be NULL
  const gchar *name;
  const gchar *uri;
};

void describe_stream(gpointer data, gpointer user_data)
{
  auto *describe = static_cast<Describe *>(user_data);
  gint id = 0;
  g_object_get(data, "id", &id, NULL);
  // Both this lookup and the stream info lookup below hand over a reference, which is dropped
  // before returning.
  ZunauiVideoStream *stream = zuna_stream_manager_get_stream(describe->streams, id);
  if (!stream)
    return; // not a video stream on the stage
  zunaui_video_stream_set_participant(stream, describe->name, describe->uri);
  KezStreamInfo *info = describe->framework
                            ? kez_conference_stream_manager_get_stream_info(describe->framework, id)
                            : NULL;
  // Without a framework stream manager, or without info for this id, the stream is marked as not
  // simulcast, which also clears an earlier mark.
  zunaui_video_stream_set_simulcast(stream, info && KEZ_IS_SIMULCAST_VIDEO_STREAM_INFO(info));
  if (info)
    g_object_unref(info);
  g_object_unref(stream);
}

// Participant events are queued on the GUI thread's dispatcher; one drained on another thread
// moves to the GUI thread, where the stage's streams live.
void describe_participant(KezConferenceParticipantListener *listener, KezConference *conference,
                          KezParticipant *participant)
{
  // A false result means the call was passed on to the GUI thread, so this run must stop. The
  // arguments travel as type and value pairs closed by G_TYPE_INVALID, and must stay in step with
  // this function's parameters.
  if (!zunaui_threads_invoke_unless_owner(G_CALLBACK(describe_participant), G_TYPE_OBJECT, listener,
                                          G_TYPE_OBJECT, conference, G_TYPE_OBJECT, participant,
                                          G_TYPE_INVALID))
    return;
  ZunaParticipantPresenterPrivate *priv = ZUNA_PARTICIPANT_PRESENTER(listener)->priv;
  // The stream manager is NULL once dispose has run, so an event that arrives late does nothing.
  if (!participant || !priv->stream_manager)
    return;
  gchar *name = NULL, *uri = NULL;
  // g_object_get returns copies of both strings, freed at the end. Either may be NULL.
  g_object_get(participant, "name", &name, "uri", &uri, NULL);
  Describe describe = {priv->stream_manager,
                       conference ? kez_conference_get_stream_manager(conference) : NULL, name,
                       uri};
  KezMediaStreamIdList *ids = kez_participant_get_media_streams(participant);
  // A participant without a stream list changes nothing on the stage, but the cleanup below must
  // still run.
  if (ids) {
    kez_media_stream_id_list_for_each(ids, describe_stream, &describe);
    g_object_unref(ids);
  }
  if (describe.framework)
    g_object_unref(describe.framework);
  g_free(name);
  g_free(uri);
}

} // namespace

static void zuna_participant_presenter_set_property(GObject *object, guint id, const GValue *value,
                                                    GParamSpec *pspec)
{
  ZunaParticipantPresenterPrivate *priv = ZUNA_PARTICIPANT_PRESENTER(object)->priv;
  switch (id) {
  case PROP_STREAM_MANAGER:
    // The property is construct-only, so it is set once and no earlier reference can be
    // overwritten.
    g_assert(priv->stream_manager == NULL);
    // Takes the reference that dispose gives back.
    priv->stream_manager = static_cast<ZunaStreamManager *>(g_value_dup_object(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_participant_presenter_get_property(GObject *object, guint id, GValue *value,
                                                    GParamSpec *pspec)
{
  switch (id) {
  case PROP_STREAM_MANAGER:
    g_value_set_object(value, ZUNA_PARTICIPANT_PRESENTER(object)->priv->stream_manager);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_participant_presenter_dispose(GObject *object)
{
  g_clear_object(&ZUNA_PARTICIPANT_PRESENTER(object)->priv->stream_manager);
  G_OBJECT_CLASS(zuna_participant_presenter_parent_class)->dispose(object);
}

static void zuna_participant_presenter_class_init(ZunaParticipantPresenterClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zuna_participant_presenter_set_property;
  object_class->get_property = zuna_participant_presenter_get_property;
  object_class->dispose = zuna_participant_presenter_dispose;
  g_object_class_install_property(
      object_class, PROP_STREAM_MANAGER,
      g_param_spec_object(
          "stream-manager", "Stream manager", "Stream manager to query stream from",
          ZUNA_TYPE_STREAM_MANAGER,
          GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
  KezConferenceParticipantListenerClass *listener_class =
      KEZ_CONFERENCE_PARTICIPANT_LISTENER_CLASS(klass);
  // An update runs the same code as an addition, so each event describes all of the participant's
  // streams afresh and replaces what they held.
  listener_class->on_participant_added = describe_participant;
  listener_class->on_participant_info_updated = describe_participant;
}

static void zuna_participant_presenter_init(ZunaParticipantPresenter *self)
{
  // Must be in place before construction properties are applied, since set_property reads priv.
  self->priv = static_cast<ZunaParticipantPresenterPrivate *>(
      zuna_participant_presenter_get_instance_private(self));
}

ZunaParticipantPresenter *zuna_participant_presenter_new(ZunaStreamManager *stream_manager,
                                                         KezDispatcher *dispatcher)
{
  // The dispatcher is a property of the parent listener class; passing it here means the listener
  // is never handed out without it.
  return static_cast<ZunaParticipantPresenter *>(g_object_new(ZUNA_TYPE_PARTICIPANT_PRESENTER,
                                                              "stream-manager", stream_manager,
                                                              "dispatcher", dispatcher, NULL));
}
