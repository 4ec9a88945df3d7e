/*
 * Registers the interface through which a view is given its data model, and forwards the one call
 * to the implementation after checking the object.
 */
#include "zunaui-data-view-ui.h"

G_DEFINE_INTERFACE(ZunauiDataViewUi, zunaui_data_view_ui, G_TYPE_OBJECT)

static void zunaui_data_view_ui_default_init(ZunauiDataViewUiInterface *) {}

void zunaui_data_view_ui_set_data_model(ZunauiDataViewUi *ui, ClutterModel *model) {
  g_return_if_fail(ZUNAUI_IS_DATA_VIEW_UI(ui));
  ZunauiDataViewUiInterface *iface = ZUNAUI_DATA_VIEW_UI_GET_IFACE(ui);
  // A wrong object above is logged and ignored, but a missing slot is a programming error and
  // aborts.
  g_assert(iface->set_data_model != NULL);
  iface->set_data_model(ui, model);
}
