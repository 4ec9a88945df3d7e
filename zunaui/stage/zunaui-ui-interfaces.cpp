// The small interfaces through which presenters and managers reach the stage. Each public
// function refuses an unset slot with an assertion naming it.

#include "zunaui-conference-context.h"
#include "zunaui-device-ui.h"
#include "zunaui-video-stream-factory.h"

// Registers five GObject interfaces and routes calls to whichever class implements them. A context
// is given a view and a media UI, reports back through the media UI, and can hand out a
// presentation control; device trouble and the making of video streams have interfaces of their
// own. Each function looks up the interface struct, checks the slot and passes the arguments on
// unchanged. No state is kept between calls, so rules about order, such as attaching before
// detaching, rest with callers and implementers.
G_DEFINE_INTERFACE(ZunauiConferenceContext, zunaui_conference_context, G_TYPE_OBJECT)
G_DEFINE_INTERFACE(ZunauiPresentationControl, zunaui_presentation_control, G_TYPE_OBJECT)
G_DEFINE_INTERFACE(ZunauiConferenceMediaUi, zunaui_conference_media_ui, G_TYPE_OBJECT)
G_DEFINE_INTERFACE(ZunauiDeviceUi, zunaui_device_ui, G_TYPE_OBJECT)
G_DEFINE_INTERFACE(ZunauiVideoStreamFactory, zunaui_video_stream_factory, G_TYPE_OBJECT)

static void zunaui_conference_context_default_init(ZunauiConferenceContextInterface *) {}
// Like its neighbours, sets no defaults, so a slot the implementing class forgets stays NULL and
// trips the assertion in its function instead of being skipped quietly.
static void zunaui_presentation_control_default_init(ZunauiPresentationControlInterface *) {}
static void zunaui_conference_media_ui_default_init(ZunauiConferenceMediaUiInterface *) {}
static void zunaui_device_ui_default_init(ZunauiDeviceUiInterface *) {}
static void zunaui_video_stream_factory_default_init(ZunauiVideoStreamFactoryInterface *) {}

// View and media UI are separate parameters but may be one object seen through two interfaces, as
// when the stage attaches itself. No reference is taken on either here.
void zunaui_conference_context_attach_ui(ZunauiConferenceContext *context, ZunaConferenceView *view,
                                         ZunauiConferenceMediaUi *media_ui)
{
  ZunauiConferenceContextInterface *iface = ZUNAUI_CONFERENCE_CONTEXT_GET_IFACE(context);
  // g_assert aborts the process, so an implementation cannot treat a slot as optional. Building
  // with G_DISABLE_ASSERT removes the check, and an unset slot is then called as a NULL pointer.
  g_assert(iface->attach_ui != NULL);
  iface->attach_ui(context, view, media_ui);
}

// Names no view, so the context has to know from the earlier attach which UI to let go of.
void zunaui_conference_context_detach_ui(ZunauiConferenceContext *context)
{
  ZunauiConferenceContextInterface *iface = ZUNAUI_CONFERENCE_CONTEXT_GET_IFACE(context);
  g_assert(iface->detach_ui != NULL);
  iface->detach_ui(context);
}

// Returns nothing, so the caller cannot tell from this call whether the request was accepted.
void zunaui_conference_context_end_request(ZunauiConferenceContext *context)
{
  ZunauiConferenceContextInterface *iface = ZUNAUI_CONFERENCE_CONTEXT_GET_IFACE(context);
  g_assert(iface->end_request != NULL);
  iface->end_request(context);
}

// Asks the context for a control tied to the given view. The result is passed back exactly as the
// slot returned it, NULL included, and no reference is added, so its ownership is whatever the
// implementation defines.
ZunauiPresentationControl *
zunaui_conference_context_presentation_sources_request(ZunauiConferenceContext *context,
                                                       ZunauiDataViewUi *ui)
{
  ZunauiConferenceContextInterface *iface = ZUNAUI_CONFERENCE_CONTEXT_GET_IFACE(context);
  g_assert(iface->presentation_sources_request != NULL);
  // Our own reference keeps the view alive through the call, whoever else holds it; counting
  // references here would only fail for callers that legitimately share the view.
  g_object_ref(ui);
  // The result is kept in a local so that the view can be released after the slot has finished but
  // before returning.
  ZunauiPresentationControl *control = iface->presentation_sources_request(context, ui);
  // May be the last reference. If the view came in with a count of 1, it stands at 2 during the
  // slot; should the slot cause the caller's reference to be dropped, it falls to 1 and this line
  // finalizes the view. A caller that goes on using the view needs a reference of its own.
  g_object_unref(ui);
  return control;
}

// The window id is not checked here, so a negative or stale one reaches the implementation as it
// is.
void zunaui_presentation_control_start(ZunauiPresentationControl *control, gint window_id)
{
  ZunauiPresentationControlInterface *iface = ZUNAUI_PRESENTATION_CONTROL_GET_IFACE(control);
  g_assert(iface->start != NULL);
  iface->start(control, window_id);
}

void zunaui_presentation_control_stop(ZunauiPresentationControl *control)
{
  ZunauiPresentationControlInterface *iface = ZUNAUI_PRESENTATION_CONTROL_GET_IFACE(control);
  g_assert(iface->stop != NULL);
  iface->stop(control);
}

// No value is set aside here for "no window"; a caller must know what the implementation returns
// when nothing is being presented.
gint zunaui_presentation_control_get_window_id(ZunauiPresentationControl *control)
{
  ZunauiPresentationControlInterface *iface = ZUNAUI_PRESENTATION_CONTROL_GET_IFACE(control);
  g_assert(iface->get_window_id != NULL);
  return iface->get_window_id(control);
}

void zunaui_conference_media_ui_notify_quality(ZunauiConferenceMediaUi *ui, gboolean low)
{
  ZunauiConferenceMediaUiInterface *iface = ZUNAUI_CONFERENCE_MEDIA_UI_GET_IFACE(ui);
  g_assert(iface->notify_quality != NULL);
  iface->notify_quality(ui, low);
}

void zunaui_conference_media_ui_notify_farend_camera_mute(ZunauiConferenceMediaUi *ui,
                                                          gboolean muted)
{
  ZunauiConferenceMediaUiInterface *iface = ZUNAUI_CONFERENCE_MEDIA_UI_GET_IFACE(ui);
  g_assert(iface->notify_farend_camera_mute != NULL);
  iface->notify_farend_camera_mute(ui, muted);
}

// The two flags have the same type, so swapping them compiles without a warning: audio_only comes
// first, downscaled second.
void zunaui_conference_media_ui_notify_farend_audio_only(ZunauiConferenceMediaUi *ui,
                                                         gboolean audio_only, gboolean downscaled)
{
  ZunauiConferenceMediaUiInterface *iface = ZUNAUI_CONFERENCE_MEDIA_UI_GET_IFACE(ui);
  g_assert(iface->notify_farend_audio_only != NULL);
  iface->notify_farend_audio_only(ui, audio_only, downscaled);
}

void zunaui_conference_media_ui_notify_presentation_denied(ZunauiConferenceMediaUi *ui)
{
  ZunauiConferenceMediaUiInterface *iface = ZUNAUI_CONFERENCE_MEDIA_UI_GET_IFACE(ui);
  g_assert(iface->notify_presentation_denied != NULL);
  iface->notify_presentation_denied(ui);
}

void zunaui_device_ui_video_grabber_not_found(ZunauiDeviceUi *ui)
{
  ZunauiDeviceUiInterface *iface = ZUNAUI_DEVICE_UI_GET_IFACE(ui);
  g_assert(iface->video_grabber_not_found != NULL);
  iface->video_grabber_not_found(ui);
}

void zunaui_device_ui_audio_grabber_not_found(ZunauiDeviceUi *ui)
{
  ZunauiDeviceUiInterface *iface = ZUNAUI_DEVICE_UI_GET_IFACE(ui);
  g_assert(iface->audio_grabber_not_found != NULL);
  iface->audio_grabber_not_found(ui);
}

// Only the pointer is forwarded and nothing is copied, so the details must stay valid at least
// until the call returns. The same holds for the two error functions that follow.
void zunaui_device_ui_video_grabber_busy(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details)
{
  ZunauiDeviceUiInterface *iface = ZUNAUI_DEVICE_UI_GET_IFACE(ui);
  g_assert(iface->video_grabber_busy != NULL);
  iface->video_grabber_busy(ui, details);
}

void zunaui_device_ui_video_grabber_error(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details)
{
  ZunauiDeviceUiInterface *iface = ZUNAUI_DEVICE_UI_GET_IFACE(ui);
  g_assert(iface->video_grabber_error != NULL);
  iface->video_grabber_error(ui, details);
}

void zunaui_device_ui_audio_grabber_error(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details)
{
  ZunauiDeviceUiInterface *iface = ZUNAUI_DEVICE_UI_GET_IFACE(ui);
  g_assert(iface->audio_grabber_error != NULL);
  iface->audio_grabber_error(ui, details);
}

// Takes a plain device number where the busy and error calls take a details struct, so an
// implementation that wants to clear an earlier message has to match the two itself.
void zunaui_device_ui_video_grabber_restored(ZunauiDeviceUi *ui, gint device)
{
  ZunauiDeviceUiInterface *iface = ZUNAUI_DEVICE_UI_GET_IFACE(ui);
  g_assert(iface->video_grabber_restored != NULL);
  iface->video_grabber_restored(ui, device);
}

void zunaui_device_ui_audio_grabber_restored(ZunauiDeviceUi *ui, gint device)
{
  ZunauiDeviceUiInterface *iface = ZUNAUI_DEVICE_UI_GET_IFACE(ui);
  g_assert(iface->audio_grabber_restored != NULL);
  iface->audio_grabber_restored(ui, device);
}

// The origin goes to the factory unchecked and the stream comes back untouched, so both the
// handling of an unexpected origin and the ownership of the stream follow the implementing
// factory.
ZunauiVideoStream *
zunaui_video_stream_factory_create_video_stream(ZunauiVideoStreamFactory *factory,
                                                ZunauiVideoOrigin origin)
{
  ZunauiVideoStreamFactoryInterface *iface = ZUNAUI_VIDEO_STREAM_FACTORY_GET_IFACE(factory);
  g_assert(iface->create_video_stream != NULL);
  return iface->create_video_stream(factory, origin);
}
