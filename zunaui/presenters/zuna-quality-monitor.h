// Watches the active call's received packet loss and tells the conference presenter when the
// call's quality turns low or recovers.
#pragma once

#include <glib-object.h>

#include "kezconferenceinfolistener.h"

G_BEGIN_DECLS

typedef struct _ZunaConferencePresenter ZunaConferencePresenter;

#define ZUNA_TYPE_QUALITY_MONITOR (zuna_quality_monitor_get_type())
#define ZUNA_QUALITY_MONITOR(obj)                                                                  \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_QUALITY_MONITOR, ZunaQualityMonitor))
#define ZUNA_IS_QUALITY_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_QUALITY_MONITOR))

typedef struct _ZunaQualityMonitor ZunaQualityMonitor;
typedef struct _ZunaQualityMonitorClass ZunaQualityMonitorClass;
typedef struct _ZunaQualityMonitorPrivate ZunaQualityMonitorPrivate;

struct _ZunaQualityMonitor {
  KezConferenceInfoListener parent_instance;
  ZunaQualityMonitorPrivate *priv;
};

struct _ZunaQualityMonitorClass {
  KezConferenceInfoListenerClass parent_class;
};

GType zuna_quality_monitor_get_type(void) G_GNUC_CONST;

// Returns: (transfer full).
ZunaQualityMonitor *zuna_quality_monitor_new(void);
// Reports to `context` from now on (a reference is kept) and queues the monitor's events on the
// context's "dispatcher".
void zuna_quality_monitor_listen(ZunaQualityMonitor *self, ZunaConferencePresenter *context);

G_END_DECLS
