// The contract between the conference toolbar and its presenter.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"

// Declares a pair of GObject interfaces, one for a view and one for its presenter, that know each
// other only through these declarations, so either side can be a different class without the other
// changing. The view is handed its presenter, reports input to it, and is told the call state,
// mute flags and volume to show. The functions have C linkage, so C and C++ sources can share
// them.
G_BEGIN_DECLS

typedef struct _ZunaToolbarView ZunaToolbarView;
// Named ahead of its interface struct because set_presenter takes a pointer to it. The instance
// type stays incomplete, since the real object belongs to whichever class implements the
// interface.
typedef struct _ZunaInterfaceToolbarPresenter ZunaInterfaceToolbarPresenter;

#define ZUNA_TYPE_TOOLBAR_VIEW (zuna_toolbar_view_get_type())
#define ZUNA_TOOLBAR_VIEW(obj)                                                                     \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_TOOLBAR_VIEW, ZunaToolbarView))
#define ZUNA_IS_TOOLBAR_VIEW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_TOOLBAR_VIEW))
// Finds the interface struct through the instance's class and yields NULL when that class does not
// implement the interface, so the object must be known to be a toolbar view before a slot is read.
#define ZUNA_TOOLBAR_VIEW_GET_IFACE(obj)                                                           \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_TOOLBAR_VIEW, ZunaToolbarViewInterface))
typedef struct _ZunaToolbarViewInterface ZunaToolbarViewInterface;
// A slot that neither the implementing class nor its parent fills stays NULL, because the default
// init sets none.
struct _ZunaToolbarViewInterface {
  // Has to stay the first member, as GObject treats the start of an interface struct as a
  // GTypeInterface.
  GTypeInterface parent_iface;
  void (*set_presenter)(ZunaToolbarView *self, ZunaInterfaceToolbarPresenter *presenter);
  void (*show)(ZunaToolbarView *self);
  void (*hide)(ZunaToolbarView *self);
  // A plain gint, so the compiler accepts any number here and an implementation has to cope with
  // values it does not know.
  void (*set_call_state)(ZunaToolbarView *self, gint state);
  void (*set_microphone_muted)(ZunaToolbarView *self, gboolean muted);
  void (*set_camera_muted)(ZunaToolbarView *self, gboolean muted);
  void (*set_speaker_muted)(ZunaToolbarView *self, gboolean muted);
  void (*speaker_volume)(ZunaToolbarView *self, guint volume);
};
GType zuna_toolbar_view_get_type(void);
void zuna_toolbar_view_set_presenter(ZunaToolbarView *self,
                                     ZunaInterfaceToolbarPresenter *presenter);
void zuna_toolbar_view_show(ZunaToolbarView *self);
void zuna_toolbar_view_set_call_state(ZunaToolbarView *self, gint state);
void zuna_toolbar_view_set_microphone_muted(ZunaToolbarView *self, gboolean muted);
void zuna_toolbar_view_set_camera_muted(ZunaToolbarView *self, gboolean muted);
void zuna_toolbar_view_set_speaker_muted(ZunaToolbarView *self, gboolean muted);
void zuna_toolbar_view_speaker_volume(ZunaToolbarView *self, guint volume);

#define ZUNA_TYPE_INTERFACE_TOOLBAR_PRESENTER (zuna_interface_toolbar_presenter_get_type())
#define ZUNA_INTERFACE_TOOLBAR_PRESENTER(obj)                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INTERFACE_TOOLBAR_PRESENTER,                        \
                              ZunaInterfaceToolbarPresenter))
#define ZUNA_IS_INTERFACE_TOOLBAR_PRESENTER(obj)                                                   \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INTERFACE_TOOLBAR_PRESENTER))
#define ZUNA_INTERFACE_TOOLBAR_PRESENTER_GET_IFACE(obj)                                            \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INTERFACE_TOOLBAR_PRESENTER,                     \
                                 ZunaInterfaceToolbarPresenterInterface))
typedef struct _ZunaInterfaceToolbarPresenterInterface ZunaInterfaceToolbarPresenterInterface;
struct _ZunaInterfaceToolbarPresenterInterface {
  GTypeInterface parent_iface;
  void (*on_microphone_mute)(ZunaInterfaceToolbarPresenter *self);
  void (*on_camera_mute)(ZunaInterfaceToolbarPresenter *self);
  void (*on_speaker_mute)(ZunaInterfaceToolbarPresenter *self);
  // The one presenter slot with a value: the mute slots only say that something happened, while
  // this one says which volume was chosen.
  void (*on_speaker_volume)(ZunaInterfaceToolbarPresenter *self, guint volume);
};
GType zuna_interface_toolbar_presenter_get_type(void);
void zuna_interface_toolbar_presenter_on_microphone_mute(ZunaInterfaceToolbarPresenter *self);
void zuna_interface_toolbar_presenter_on_camera_mute(ZunaInterfaceToolbarPresenter *self);
void zuna_interface_toolbar_presenter_on_speaker_mute(ZunaInterfaceToolbarPresenter *self);
void zuna_interface_toolbar_presenter_on_speaker_volume(ZunaInterfaceToolbarPresenter *self,
                                                        guint volume);

G_END_DECLS
