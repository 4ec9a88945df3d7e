// The contract between the call-information panel and its presenter.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"

// Four plain structs of figures and two GObject interfaces that pass them along. The caller fills
// a struct and hands it to the matching show function of the view; the presenter interface takes
// only the request to close. The structs hold borrowed strings, so a view that keeps one past the
// call has to copy the text it needs.
G_BEGIN_DECLS

// What the call-information panel shows; passed by value, strings owned by the caller.
typedef struct {
  gint max_send_rate; // kilobits per second
  gint max_receive_rate;
  gint signalled_send_rate;
  gint signalled_receive_rate;
  gint current_send_rate;
  // Kept apart from the receive side, so the two directions can report different suites.
  const gchar *send_crypto_suite; // NULL without a media session
  const gchar *receive_crypto_suite;
} ZunaInfoBandwidth;

// Holds all that ZunaInfoStreamStatistics has, with the loss share under another name, and adds
// bitrates and the post_fec figures.
typedef struct {
  const gchar *media_type;
  const gchar *label;
  // A finer unit than the rates in ZunaInfoBandwidth: 64 there is 64000 here, so the two cannot be
  // compared or shown without converting.
  gint current_send_bitrate; // bits per second
  gint packets_received;
  gint current_receive_bitrate;
  gint packets_lost;
  gint current_fraction_lost;
  // The post_fec fields stand beside the plain counts rather than replacing them, so a view can
  // show both.
  gint post_fec_packets_received;
  gint post_fec_packets_lost;
  gint post_fec_current_fraction_lost;
  gint jitter;
} ZunaInfoSessionStatistics;

// The shorter set for one stream; it has no bitrates, so a view must not expect them here.
typedef struct {
  const gchar *media_type;
  const gchar *label;
  gint packets_received;
  gint packets_lost;
  gint fraction_lost;
  gint jitter;
} ZunaInfoStreamStatistics;

typedef struct {
  const gchar *media_type;
  const gchar *label;
  // Each direction has its own flag, so a channel may send, receive, do both or do neither.
  gboolean sending;
  gboolean receiving;
  const gchar *encoder_name;
  const gchar *decoder_name;
  gint current_send_rate;
  gint send_width;
  gint send_height;
  // Test for 0 before working out an aspect ratio from these.
  gint receive_width; // 0 without a format
  gint receive_height;
  gint receive_frame_rate;
  gint send_frame_rate;
} ZunaInfoVideoChannel;

typedef struct _ZunaInfoView ZunaInfoView;
typedef struct _ZunaInterfaceInfoPresenter ZunaInterfaceInfoPresenter;

#define ZUNA_TYPE_INFO_VIEW (zuna_info_view_get_type())
#define ZUNA_INFO_VIEW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INFO_VIEW, ZunaInfoView))
// FALSE for NULL as well as for an instance of another type, so it can serve as a guard on its
// own.
#define ZUNA_IS_INFO_VIEW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INFO_VIEW))
// Looks the table up through the instance's class; the result is NULL when that class does not
// implement the interface.
#define ZUNA_INFO_VIEW_GET_IFACE(obj)                                                              \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INFO_VIEW, ZunaInfoViewInterface))
typedef struct _ZunaInfoViewInterface ZunaInfoViewInterface;
// One slot per public view function below, with the same arguments. A new slot needs a function to
// call it and an entry in each implementing class.
struct _ZunaInfoViewInterface {
  GTypeInterface parent_iface;
  // Gives the view the object its close request goes to.
  void (*set_presenter)(ZunaInfoView *self, ZunaInterfaceInfoPresenter *presenter);
  void (*show)(ZunaInfoView *self);
  void (*hide)(ZunaInfoView *self);
  void (*show_bandwidth)(ZunaInfoView *self, ZunaInfoBandwidth bandwidth);
  void (*show_session_statistics)(ZunaInfoView *self, ZunaInfoSessionStatistics statistics);
  void (*show_stream_statistics)(ZunaInfoView *self, ZunaInfoStreamStatistics statistics);
  void (*show_video_channel)(ZunaInfoView *self, ZunaInfoVideoChannel channel);
};
GType zuna_info_view_get_type(void);
void zuna_info_view_set_presenter(ZunaInfoView *self, ZunaInterfaceInfoPresenter *presenter);
void zuna_info_view_show(ZunaInfoView *self);
void zuna_info_view_hide(ZunaInfoView *self);
void zuna_info_view_show_bandwidth(ZunaInfoView *self, ZunaInfoBandwidth bandwidth);
void zuna_info_view_show_session_statistics(ZunaInfoView *self,
                                            ZunaInfoSessionStatistics statistics);
void zuna_info_view_show_stream_statistics(ZunaInfoView *self, ZunaInfoStreamStatistics statistics);
void zuna_info_view_show_video_channel(ZunaInfoView *self, ZunaInfoVideoChannel channel);

#define ZUNA_TYPE_INTERFACE_INFO_PRESENTER (zuna_interface_info_presenter_get_type())
#define ZUNA_INTERFACE_INFO_PRESENTER(obj)                                                         \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INTERFACE_INFO_PRESENTER,                           \
                              ZunaInterfaceInfoPresenter))
#define ZUNA_IS_INTERFACE_INFO_PRESENTER(obj)                                                      \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INTERFACE_INFO_PRESENTER))
#define ZUNA_INTERFACE_INFO_PRESENTER_GET_IFACE(obj)                                               \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INTERFACE_INFO_PRESENTER,                        \
                                 ZunaInterfaceInfoPresenterInterface))
typedef struct _ZunaInterfaceInfoPresenterInterface ZunaInterfaceInfoPresenterInterface;
// A separate table from the view's, so one class can implement either interface without the other.
struct _ZunaInterfaceInfoPresenterInterface {
  GTypeInterface parent_iface;
  void (*close)(ZunaInterfaceInfoPresenter *self);
};
GType zuna_interface_info_presenter_get_type(void);
void zuna_interface_info_presenter_close(ZunaInterfaceInfoPresenter *self);

G_END_DECLS
