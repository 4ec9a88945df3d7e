// The panel of the conference overlays: a shadowed nine-piece background, an optional title
// bar that drags the panel, a title and an optional close button.
#pragma once

#include "zunaui-shadow-group.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_DIALOG (zunaui_dialog_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiDialog, zunaui_dialog, ZUNAUI, DIALOG, ZunauiShadowGroup)

struct _ZunauiDialogClass {
  ZunauiShadowGroupClass parent_class;

  // The close button was clicked; the default destroys a visible dialog and returns TRUE.
  gboolean (*close)(ZunauiDialog *dialog);
};

G_END_DECLS
