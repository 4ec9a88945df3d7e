// Info presenter: while the call-information panel is open it listens to the active call's
// configuration and statistics and hands them to the panel as plain records.

#include "zuna-info-presenter.h"

#include "kezaccumulatedstats.h"
#include "kezmediasessioninfo.h"
#include "kezrtpremotereceivestats.h"
#include "kezvideoformat.h"
#include "zuna-presenter-private.h"
#include "zunaui-threads.h"

#include <cmath>

// Feeds the call-information panel from one call's listener events. Show opens the panel and joins
// the active call as a listener; hide leaves that call and closes the panel. In between, the three
// event handlers move to the GUI thread, ask panel() whether the view is open, copy framework
// properties into zeroed records and give those to the view. The strings in the records are freed
// right after, so the view must copy what it keeps. The conference presenter must be set before
// show or hide.
struct _ZunaInfoPresenterPrivate {
  ZunaInfoView *view; // made on first use
  ZunaViewFactory *view_factory;
  ClutterActor *container;                       // the stage; not referenced
  ZunaConferencePresenter *conference_presenter; // not referenced
  gboolean visible;
  // The call listened to (one reference): the active call may change before the panel closes,
  // and the listener must leave the call it joined.
  KezConference *listened;
};

// Declared early because the type macro below names it before its definition.
static void info_presenter_iface_init(ZunaInterfaceInfoPresenterInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunaInfoPresenter, zuna_info_presenter, KEZ_TYPE_CONFERENCE_INFO_LISTENER,
                        G_ADD_PRIVATE(ZunaInfoPresenter)
                            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_INFO_PRESENTER,
                                                  info_presenter_iface_init))

namespace
{

// Readers of the framework's records; NULL-safe, strings newly allocated.
gint int_of(gpointer object, const char *property)
{
  // g_object_get writes through the pointer in the property's own type, so this reader suits
  // int-sized properties and float_of the float ones. A NULL object leaves 0, which the panel
  // cannot tell from a real zero.
  gint value = 0;
  if (object)
    g_object_get(object, property, &value, NULL);
  return value;
}

gfloat float_of(gpointer object, const char *property)
{
  gfloat value = 0;
  if (object)
    g_object_get(object, property, &value, NULL);
  return value;
}

// The caller frees the result with g_free, which accepts the NULL that a missing object or an
// unset string gives.
gchar *string_of(gpointer object, const char *property)
{
  gchar *value = NULL;
  if (object)
    g_object_get(object, property, &value, NULL);
  return value;
}

// g_object_get adds a reference to the object it returns, so the caller must unref a result that
// is not NULL.
gpointer object_of(gpointer object, const char *property)
{
  gpointer value = NULL;
  if (object)
    g_object_get(object, property, &value, NULL);
  return value;
}

// A media session's kind as the panel names it.
struct SessionType {
  // Reads the strings through the record's "type" object. They are copies, so the type can be
  // released at once while they live as long as this struct. Without a type both stay NULL.
  explicit SessionType(gpointer record)
  {
    gpointer type = object_of(record, "type");
    media_type = string_of(type, "media-type");
    label = string_of(type, "label");
    if (type)
      g_object_unref(type);
  }
  ~SessionType()
  {
    g_free(media_type);
    g_free(label);
  }
  // A copy would share the two strings, and both destructors would free them.
  SessionType(const SessionType &) = delete;
  SessionType &operator=(const SessionType &) = delete;
  gchar *media_type = NULL;
  gchar *label = NULL;
};

struct FrameSize {
  // A missing format, for instance in a direction that has none, gives 0 by 0.
  FrameSize(gpointer record, const char *property)
  {
    gpointer format = object_of(record, property);
    width = int_of(format, "width");
    height = int_of(format, "height");
    if (format)
      g_object_unref(format);
  }
  gint width;
  gint height;
};

gint rounded(gfloat value)
{
  return static_cast<gint>(std::lround(value));
}

void show_video_channel(ZunaInfoView *view, KezMediaSessionInfo *session)
{
  SessionType type(session);
  gchar *encoder = string_of(session, "encoder-name");
  gchar *decoder = string_of(session, "decoder-name");
  gboolean sending = FALSE, receiving = FALSE;
  // This reads the session directly, without the NULL check of the helpers, so the session must
  // not be NULL.
  g_object_get(session, "sending", &sending, "receiving", &receiving, NULL);
  FrameSize sent(session, "send-video-format");
  FrameSize received(session, "recv-video-format");
  ZunaInfoVideoChannel channel = {};
  // Borrowed from `type`, which must stay in scope until the view has been called.
  channel.media_type = type.media_type;
  channel.label = type.label;
  channel.sending = sending;
  channel.receiving = receiving;
  channel.encoder_name = encoder;
  channel.decoder_name = decoder;
  channel.current_send_rate = int_of(session, "current-send-rate");
  channel.send_width = sent.width;
  channel.send_height = sent.height;
  channel.receive_width = received.width;
  channel.receive_height = received.height;
  channel.receive_frame_rate = rounded(float_of(session, "recv-frame-rate"));
  channel.send_frame_rate = rounded(float_of(session, "send-frame-rate"));
  zuna_info_view_show_video_channel(view, channel);
  // Released after the view call, since the record points at these strings.
  g_free(encoder);
  g_free(decoder);
}

// The panel, when events may reach it: the framework queues them on the GUI thread's
// dispatcher; one drained on another thread is moved to the GUI thread first.
ZunaInfoView *panel(ZunaInfoPresenter *self)
{
  // The view outlives a hide, so its pointer alone does not tell whether the panel is open. An
  // event that was still queued when the panel closed gets NULL here and is dropped by its
  // handler.
  return self->priv->visible ? self->priv->view : NULL;
}

void on_configuration_changed(KezConferenceInfoListener *listener, KezConferenceInfo *info)
{
  // False means the event was passed to the GUI thread and this function will run again there, so
  // this run must end before it touches the view.
  if (!zunaui_threads_invoke_unless_owner(G_CALLBACK(on_configuration_changed), G_TYPE_OBJECT,
                                          listener, G_TYPE_OBJECT, info, G_TYPE_INVALID))
    return;
  ZunaInfoView *view = panel(ZUNA_INFO_PRESENTER(listener));
  if (!view || !info)
    return;
  auto *sessions = static_cast<KezMediaSessionInfoList *>(object_of(info, "sessions"));
  gint count = sessions ? kez_media_session_info_list_size(sessions) : 0;
  // The bandwidth record has one crypto suite per direction, and they are taken from the first
  // session. With no sessions `first` is NULL, the suites become NULL and the rates are still
  // shown.
  KezMediaSessionInfo *first = count > 0 ? kez_media_session_info_list_get_at(sessions, 0) : NULL;
  gchar *send_suite = string_of(first, "send-crypto-suite");
  gchar *receive_suite = string_of(first, "recv-crypto-suite");
  ZunaInfoBandwidth bandwidth = {};
  bandwidth.max_send_rate = int_of(info, "max-allowed-send-rate");
  bandwidth.max_receive_rate = int_of(info, "max-allowed-recv-rate");
  bandwidth.signalled_send_rate = int_of(info, "signaled-send-rate");
  bandwidth.signalled_receive_rate = int_of(info, "signaled-recv-rate");
  bandwidth.current_send_rate = int_of(info, "current-send-rate");
  bandwidth.send_crypto_suite = send_suite;
  bandwidth.receive_crypto_suite = receive_suite;
  zuna_info_view_show_bandwidth(view, bandwidth);
  g_free(send_suite);
  g_free(receive_suite);
  if (first)
    g_object_unref(first);
  // Session 0 is fetched again here with a reference of its own, as the one above has been
  // released. A list of 3 sessions gives one bandwidth record and then 3 channel records. Kinds
  // are not filtered; the media type goes along in the record.
  for (gint i = 0; i < count; i++) {
    KezMediaSessionInfo *session = kez_media_session_info_list_get_at(sessions, i);
    show_video_channel(view, session);
    g_object_unref(session);
  }
  // The list was returned with a reference by object_of. When it is NULL, count is 0 and the loop
  // has not run.
  if (sessions)
    g_object_unref(sessions);
}

void on_local_stats(KezConferenceInfoListener *listener, KezAccumulatedStatsList *list)
{
  if (!zunaui_threads_invoke_unless_owner(G_CALLBACK(on_local_stats), G_TYPE_OBJECT, listener,
                                          G_TYPE_OBJECT, list, G_TYPE_INVALID))
    return;
  ZunaInfoView *view = panel(ZUNA_INFO_PRESENTER(listener));
  if (!view || !list)
    return;
  gint count = kez_accumulated_stats_list_size(list);
  for (gint i = 0; i < count; i++) {
    KezAccumulatedStats *stats = kez_accumulated_stats_list_get_at(list, i);
    // Made anew in each round and destroyed at its end, so the row's strings last just long enough
    // for the view call.
    SessionType type(stats);
    ZunaInfoSessionStatistics row = {};
    row.media_type = type.media_type;
    row.label = type.label;
    row.current_send_bitrate = int_of(stats, "current-send-bitrate");
    row.packets_received = int_of(stats, "packets-received");
    row.current_receive_bitrate = int_of(stats, "current-receive-bitrate");
    row.packets_lost = int_of(stats, "packets-lost");
    // The record takes whole numbers, so a fraction below 0.5 shows as 0.
    row.current_fraction_lost = rounded(float_of(stats, "current-fraction-lost"));
    row.post_fec_packets_received = int_of(stats, "post-fec-packets-received");
    row.post_fec_packets_lost = int_of(stats, "post-fec-packets-lost");
    row.post_fec_current_fraction_lost = rounded(float_of(stats, "post-fec-current-fraction-lost"));
    row.jitter = int_of(stats, "jitter");
    zuna_info_view_show_session_statistics(view, row);
    g_object_unref(stats);
  }
}

void on_remote_stats(KezConferenceInfoListener *listener, KezRtpRemoteReceiveStats *stats,
                     KezMediaSessionType *session_type)
{
  if (!zunaui_threads_invoke_unless_owner(G_CALLBACK(on_remote_stats), G_TYPE_OBJECT, listener,
                                          G_TYPE_OBJECT, stats, G_TYPE_OBJECT, session_type,
                                          G_TYPE_INVALID))
    return;
  ZunaInfoView *view = panel(ZUNA_INFO_PRESENTER(listener));
  if (!view || !stats)
    return;
  // Here the event brings the type object itself, not a record with a "type" property, so
  // SessionType does not fit and the strings are read directly. A NULL type leaves both NULL and
  // the row is still shown.
  gchar *media_type = string_of(session_type, "media-type");
  gchar *label = string_of(session_type, "label");
  ZunaInfoStreamStatistics row = {};
  row.media_type = media_type;
  row.label = label;
  row.packets_received = int_of(stats, "packets-received");
  row.packets_lost = int_of(stats, "packets-lost");
  row.fraction_lost = int_of(stats, "fraction-lost");
  row.jitter = int_of(stats, "jitter");
  zuna_info_view_show_stream_statistics(view, row);
  g_free(media_type);
  g_free(label);
}

void stop_listening(ZunaInfoPresenter *self)
{
  ZunaInfoPresenterPrivate *priv = self->priv;
  // Happens when the panel was opened with no active call: there is nothing to leave, and hide
  // goes on to close the panel.
  if (!priv->listened) {
    g_warning("Tried to stop conference info listener but conference was NULL");
    return;
  }
  // Leaves the call that was joined, which need not be the active one any more. The reference is
  // dropped afterwards, so the call is still alive during the removal.
  kez_conference_remove_conference_info_listener(priv->listened,
                                                 KEZ_CONFERENCE_INFO_LISTENER(self));
  g_clear_object(&priv->listened);
}

// Closing from the panel takes the same path as a hide from outside, so the listener is removed in
// both cases.
void on_close(ZunaInterfaceInfoPresenter *iface)
{
  zuna_info_presenter_hide(ZUNA_INFO_PRESENTER(iface));
}

} // namespace

static void info_presenter_iface_init(ZunaInterfaceInfoPresenterInterface *iface)
{
  iface->close = on_close;
}

static void zuna_info_presenter_dispose(GObject *object)
{
  ZunaInfoPresenter *self = ZUNA_INFO_PRESENTER(object);
  ZunaInfoPresenterPrivate *priv = self->priv;
  // Checked first because stop_listening warns when there is no call, and here that is a normal
  // state.
  if (priv->listened)
    stop_listening(self);
  g_clear_object(&priv->view);
  g_clear_object(&priv->view_factory);
  G_OBJECT_CLASS(zuna_info_presenter_parent_class)->dispose(object);
}

static void zuna_info_presenter_class_init(ZunaInfoPresenterClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = zuna_info_presenter_dispose;
  KezConferenceInfoListenerClass *listener_class = KEZ_CONFERENCE_INFO_LISTENER_CLASS(klass);
  // Filling the parent's slots is what brings the framework's events to the handlers above.
  listener_class->on_configuration_changed = on_configuration_changed;
  listener_class->on_local_stats = on_local_stats;
  listener_class->on_remote_stats = on_remote_stats;
}

static void zuna_info_presenter_init(ZunaInfoPresenter *self)
{
  self->priv =
      static_cast<ZunaInfoPresenterPrivate *>(zuna_info_presenter_get_instance_private(self));
}

ZunaInfoPresenter *zuna_info_presenter_new(ZunaViewFactory *factory, ClutterActor *container)
{
  g_return_val_if_fail(ZUNA_IS_VIEW_FACTORY(factory), NULL);
  auto *self = static_cast<ZunaInfoPresenter *>(g_object_new(ZUNA_TYPE_INFO_PRESENTER, NULL));
  self->priv->view_factory = ZUNA_VIEW_FACTORY(g_object_ref(factory));
  self->priv->container = container;
  return self;
}

void zuna_info_presenter_set_conference_presenter(ZunaInfoPresenter *self,
                                                  ZunaConferencePresenter *presenter)
{
  g_return_if_fail(ZUNA_IS_INFO_PRESENTER(self));
  self->priv->conference_presenter = presenter;
}

void zuna_info_presenter_show(ZunaInfoPresenter *self)
{
  g_return_if_fail(ZUNA_IS_INFO_PRESENTER(self));
  ZunaInfoPresenterPrivate *priv = self->priv;
  zuna_info_view_show(zuna_presenter::ensure_view(
      priv->view, priv->view_factory, priv->container, zuna_view_factory_create_info_view,
      zuna_info_view_set_presenter, ZUNA_INTERFACE_INFO_PRESENTER(self)));
  // Set before the listener joins, so that an event sent during the joining already finds the
  // panel open.
  priv->visible = TRUE;
  g_assert(priv->conference_presenter);
  // A second show keeps the call joined first, even if another call is active now; it takes a hide
  // and a new show to change over.
  if (priv->listened)
    return; // already listening
  KezConference *conference = zuna_conference_presenter_get_conference(priv->conference_presenter);
  // The panel stays open without data. As `listened` is still NULL, a later show tries again.
  if (!conference) {
    g_warning("Tried to start conference info listener but conference was NULL");
    return;
  }
  // The reference is taken before joining, and stop_listening drops it after leaving.
  priv->listened = KEZ_CONFERENCE(g_object_ref(conference));
  kez_conference_add_conference_info_listener(conference, KEZ_CONFERENCE_INFO_LISTENER(self));
}

void zuna_info_presenter_hide(ZunaInfoPresenter *self)
{
  g_return_if_fail(ZUNA_IS_INFO_PRESENTER(self));
  ZunaInfoPresenterPrivate *priv = self->priv;
  g_assert(priv->conference_presenter);
  // Keeps a repeated hide from warning about a missing call. It also means the view exists below,
  // because `visible` is set after show has made it.
  if (!priv->visible)
    return;
  stop_listening(self);
  zuna_info_view_hide(priv->view);
  priv->visible = FALSE;
}
