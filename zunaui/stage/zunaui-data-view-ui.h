// A view that shows the rows of a ClutterModel; the presenters hand it its model.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_DATA_VIEW_UI (zunaui_data_view_ui_get_type())
G_DECLARE_INTERFACE(ZunauiDataViewUi, zunaui_data_view_ui, ZUNAUI, DATA_VIEW_UI, GObject)

struct _ZunauiDataViewUiInterface {
  GTypeInterface parent_iface;

  // `model` may be NULL (nothing shown).
  void (*set_data_model)(ZunauiDataViewUi *ui, ClutterModel *model);
};

void zunaui_data_view_ui_set_data_model(ZunauiDataViewUi *ui, ClutterModel *model);

G_END_DECLS
