// What the device manager tells the stage about the camera and the microphone.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

// The details of a grabber error or busy report: filled with -1, 0, 0.
typedef struct {
  // A report with no details still has code -1, so a receiver must not take the 0 in the other two
  // fields as a sign of success.
  gint32 code;
  gint32 detail1;
  gint32 detail2;
} ZunauiDeviceDetails;

#define ZUNAUI_TYPE_DEVICE_UI (zunaui_device_ui_get_type())
// Generates the casts, the type check and the GET_IFACE macro, and declares the get_type function,
// which needs a matching definition.
G_DECLARE_INTERFACE(ZunauiDeviceUi, zunaui_device_ui, ZUNAUI, DEVICE_UI, GObject)

struct _ZunauiDeviceUiInterface {
  // Must remain the first member, as GObject requires of an interface struct.
  GTypeInterface parent_iface;

  // A missing device is reported without details, unlike the busy and error slots, which take a
  // pointer to them.
  void (*video_grabber_not_found)(ZunauiDeviceUi *ui);
  void (*audio_grabber_not_found)(ZunauiDeviceUi *ui);
  // Busy has a slot for video alone. The audio side reports not found, error and restored.
  void (*video_grabber_busy)(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details);
  void (*video_grabber_error)(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details);
  void (*audio_grabber_error)(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details);
  // `device` is always 0.
  void (*video_grabber_restored)(ZunauiDeviceUi *ui, gint device);
  void (*audio_grabber_restored)(ZunauiDeviceUi *ui, gint device);
};

// One function for each slot, with the same arguments in the same order.
void zunaui_device_ui_video_grabber_not_found(ZunauiDeviceUi *ui);
void zunaui_device_ui_audio_grabber_not_found(ZunauiDeviceUi *ui);
void zunaui_device_ui_video_grabber_busy(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details);
void zunaui_device_ui_video_grabber_error(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details);
void zunaui_device_ui_audio_grabber_error(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *details);
void zunaui_device_ui_video_grabber_restored(ZunauiDeviceUi *ui, gint device);
void zunaui_device_ui_audio_grabber_restored(ZunauiDeviceUi *ui, gint device);

G_END_DECLS
