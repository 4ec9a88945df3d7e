// Shows the framework's camera and microphone troubles on the stage's device UI.
#pragma once

#include <glib-object.h>

#include "kezconferencemanagerstatuslistener.h"
#include "kezdispatcher.h"

G_BEGIN_DECLS

typedef struct _ZunauiDeviceUi ZunauiDeviceUi;

#define ZUNA_TYPE_DEVICE_MANAGER (zuna_device_manager_get_type())
#define ZUNA_DEVICE_MANAGER(obj)                                                                   \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_DEVICE_MANAGER, ZunaDeviceManager))
#define ZUNA_IS_DEVICE_MANAGER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_DEVICE_MANAGER))

typedef struct _ZunaDeviceManager ZunaDeviceManager;
typedef struct _ZunaDeviceManagerClass ZunaDeviceManagerClass;
typedef struct _ZunaDeviceManagerPrivate ZunaDeviceManagerPrivate;

struct _ZunaDeviceManager {
  KezConferenceManagerStatusListener parent_instance;
  ZunaDeviceManagerPrivate *priv;
};

struct _ZunaDeviceManagerClass {
  KezConferenceManagerStatusListenerClass parent_class;
};

GType zuna_device_manager_get_type(void) G_GNUC_CONST;

// `ui` is kept (one reference); `dispatcher` (the main thread's) queues the device events.
// Events that arrive on another thread are moved to the main thread before they reach `ui`.
// Returns: (transfer full).
ZunaDeviceManager *zuna_device_manager_new(ZunauiDeviceUi *ui, KezDispatcher *dispatcher);

G_END_DECLS
