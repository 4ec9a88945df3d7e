// One video picture on the conference stage: border, drop shadow, mirror reflection, a feed
// info bar that fades while the pointer rests, and a back side with the stream's details that
// the user reaches by flipping the picture around.
#pragma once

#include "zunaui-shadow-group.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_VIDEO_ELEMENT (zunaui_video_element_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiVideoElement, zunaui_video_element, ZUNAUI, VIDEO_ELEMENT,
                         ZunauiShadowGroup)

struct _ZunauiVideoElementClass {
  ZunauiShadowGroupClass parent_class;
};

ClutterActor *zunaui_video_element_new(guint origin);
guint zunaui_video_element_get_origin(ZunauiVideoElement *element);
// The picture's content: a ClutterGstContent from the video sink, or any ClutterContent with a
// preferred size (a ClutterImage in tests). NULL shows nothing.
void zunaui_video_element_set_content(ZunauiVideoElement *element, ClutterContent *content);
// Re-reads the content's preferred size; a change updates the resolution text, queues a
// relayout and emits "size-change". Contents with their own "size-change" signal call it
// by themselves.
void zunaui_video_element_update_frame_size(ZunauiVideoElement *element);
// The frame size (0 x 0 before the first frame).
void zunaui_video_element_get_frame_size(ZunauiVideoElement *element, guint *width,
                                         guint *height);
void zunaui_video_element_get_video_size(ZunauiVideoElement *element, guint *width,
                                         guint *height);
void zunaui_video_element_set_display_name(ZunauiVideoElement *element, const gchar *name);
void zunaui_video_element_set_display_uri(ZunauiVideoElement *element, const gchar *address);
void zunaui_video_element_set_display_resolution(ZunauiVideoElement *element, const gchar *text);
// The stream figures shown on the back side.
void zunaui_video_element_set_stream_info(ZunauiVideoElement *element, const gchar *codec,
                                          gfloat fps, gint bitrate, gint packets_lost,
                                          gint packets_expected, gint jitter);
// The back side's text as shown.
const gchar *zunaui_video_element_get_details_text(ZunauiVideoElement *element);
void zunaui_video_element_set_quality_control(ZunauiVideoElement *element, gboolean enabled);

// The inset's place as a fraction of the free space of its container (0, 0 is the top left
// corner, 1, 1 the bottom right); also the anchor point as that fraction of the element.
void zunaui_video_element_set_anchor_fraction(ZunauiVideoElement *element, gfloat x, gfloat y);
void zunaui_video_element_get_anchor_fraction(ZunauiVideoElement *element, gfloat *x, gfloat *y);
// Back to the top left corner, as a main picture wants it.
void zunaui_video_element_reset_anchor(ZunauiVideoElement *element);
// The picture-in-picture placement: a quarter of the box's width (plus the border), the
// frame's aspect ratio, at the anchor fraction; left alone while the user drags it.
void zunaui_video_element_allocate_inset(ZunauiVideoElement *element, const ClutterActorBox *box,
                                         ClutterAllocationFlags flags);

// Turns the picture to its back side (the feed info bar's info button); nothing while a flip
// plays. The back side's close button turns it back.
void zunaui_video_element_flip(ZunauiVideoElement *element);
void zunaui_video_element_flip_back(ZunauiVideoElement *element);
// TRUE while either flip animation plays.
gboolean zunaui_video_element_is_flipping(ZunauiVideoElement *element);
// The feed info bar's fade timeline, for watching it (borrowed).
ClutterTimeline *zunaui_video_element_get_fade_timeline(ZunauiVideoElement *element);
// Restarts the feed info bar's fade as a pointer motion at (x, y) in the element would.
void zunaui_video_element_pointer_moved(ZunauiVideoElement *element, gfloat x, gfloat y);

G_END_DECLS
