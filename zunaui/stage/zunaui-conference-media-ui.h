// What the conference presenter tells the stage about the media of the call.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_CONFERENCE_MEDIA_UI (zunaui_conference_media_ui_get_type())
G_DECLARE_INTERFACE(ZunauiConferenceMediaUi, zunaui_conference_media_ui, ZUNAUI,
                    CONFERENCE_MEDIA_UI, GObject)

struct _ZunauiConferenceMediaUiInterface {
  // Has to stay the first member, since GObject handles the whole struct through a pointer to it.
  GTypeInterface parent_iface;

  // The flag lets one slot report both states, so an implementation has to handle FALSE as well as
  // TRUE.
  void (*notify_quality)(ZunauiConferenceMediaUi *ui, gboolean low);
  void (*notify_farend_camera_mute)(ZunauiConferenceMediaUi *ui, gboolean muted);
  // Two separate flags in one report, so a change in either means passing both again.
  void (*notify_farend_audio_only)(ZunauiConferenceMediaUi *ui, gboolean audio_only,
                                   gboolean downscaled);
  void (*notify_presentation_denied)(ZunauiConferenceMediaUi *ui);
};

// The public functions mirror the slots one for one, so a changed signature has to change in both
// places.
void zunaui_conference_media_ui_notify_quality(ZunauiConferenceMediaUi *ui, gboolean low);
void zunaui_conference_media_ui_notify_farend_camera_mute(ZunauiConferenceMediaUi *ui,
                                                          gboolean muted);
void zunaui_conference_media_ui_notify_farend_audio_only(ZunauiConferenceMediaUi *ui,
                                                         gboolean audio_only, gboolean downscaled);
void zunaui_conference_media_ui_notify_presentation_denied(ZunauiConferenceMediaUi *ui);

G_END_DECLS
