// A message over the middle of the video stage (call starting, ringing, on hold, ended, no
// video, device problems): optional picture, title, text, details and one button. The poster
// controller shows one of them at a time.
#pragma once

#include "zunaui-dialog.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_POSTER (zunaui_poster_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiPoster, zunaui_poster, ZUNAUI, POSTER, ZunauiDialog)

struct _ZunauiPosterClass {
  ZunauiDialogClass parent_class;
  // Whether the poster shows an animation where the picture goes; FALSE when not set.
  gboolean (*has_animation)(ZunauiPoster *poster);
};

ZunauiPosterImportance zunaui_poster_get_importance(ZunauiPoster *poster);
ZunaPosterCategory zunaui_poster_get_category(ZunauiPoster *poster);
// Allocates a picture (or an animation in its place) at its natural size, left in the band at
// the poster's top.
void zunaui_poster_allocate_picture(ClutterActor *picture, ClutterAllocationFlags flags);

// The posters of a call; `text` and `details` are copied and may be NULL.
ClutterActor *zunaui_poster_new_hold(const gchar *text, const gchar *details);
ClutterActor *zunaui_poster_new_transfer(const gchar *text, const gchar *details);
ClutterActor *zunaui_poster_new_join_hold_problem(const gchar *text, const gchar *details);
ClutterActor *zunaui_poster_new_join_calling_mcu_problem(const gchar *text, const gchar *details);
ClutterActor *zunaui_poster_new_join_refer_problem(const gchar *text, const gchar *details);
ClutterActor *zunaui_poster_new_ended(const gchar *text, const gchar *details);
ClutterActor *zunaui_poster_new_failed(ZunauiResource text, const gchar *details);
ClutterActor *zunaui_poster_new_video_no_incoming(void);
ClutterActor *zunaui_poster_new_audio_only(void);
ClutterActor *zunaui_poster_new_downscaled_call(void);
ClutterActor *zunaui_poster_new_adjusting_call(void);
// `kind` is ZUNA_POSTER_CAMERA_NOT_FOUND, ZUNA_POSTER_CAMERA_BUSY or ZUNA_POSTER_CAMERA_READ_ERROR.
ClutterActor *zunaui_poster_new_camera_problem(ZunaPoster kind);
ClutterActor *zunaui_poster_new_presentation_denied(void);

G_END_DECLS
