// The pop-up of the volume button: a dialog holding one slider stood upright, full volume at
// the top. Emits "value-changed" (double volume) on every setting of the slider after
// construction, also when the value stays the same.
#pragma once

#include "zunaui-dialog.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_VOLUME_DIALOG (zunaui_volume_dialog_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiVolumeDialog, zunaui_volume_dialog, ZUNAUI, VOLUME_DIALOG,
                         ZunauiDialog)

struct _ZunauiVolumeDialogClass {
  ZunauiDialogClass parent_class;
};

// A dialog at volume 0.5.
ClutterActor *zunaui_volume_dialog_new(void);
// The volume, 0.0 to 1.0.
gdouble zunaui_volume_dialog_get_volume(ZunauiVolumeDialog *self);
// Refuses (critical, no change) a volume outside [0, 1].
void zunaui_volume_dialog_set_volume(ZunauiVolumeDialog *self, gdouble value);

G_END_DECLS
