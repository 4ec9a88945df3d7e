// The layouts of the single-stream modes (self view, remote, duo in, duo out): one main
// picture fitted to the view and up to two corner insets. All nine come from one template,
// each fixed by its main origin, its insets' corners and the origins it refuses.
#pragma once

#include "zunaui-layout-manager.h"

G_BEGIN_DECLS

GType zunaui_selfview_mode_layout_get_type(void);
GType zunaui_remote_mode_remote_main_layout_get_type(void);
GType zunaui_remote_mode_local_main_layout_get_type(void);
GType zunaui_duo_mode_remote_duo_layout_get_type(void);
GType zunaui_duo_mode_remote_main_layout_get_type(void);
GType zunaui_duo_mode_local_main_layout_get_type(void);
GType zunaui_duo_out_mode_remote_main_layout_get_type(void);
GType zunaui_duo_out_mode_local_duo_layout_get_type(void);
GType zunaui_duo_out_mode_local_main_layout_get_type(void);

#define ZUNAUI_TYPE_SELFVIEW_MODE_LAYOUT (zunaui_selfview_mode_layout_get_type())
#define ZUNAUI_TYPE_REMOTE_MODE_REMOTE_MAIN_LAYOUT (zunaui_remote_mode_remote_main_layout_get_type())
#define ZUNAUI_TYPE_REMOTE_MODE_LOCAL_MAIN_LAYOUT (zunaui_remote_mode_local_main_layout_get_type())
#define ZUNAUI_TYPE_DUO_MODE_REMOTE_DUO_LAYOUT (zunaui_duo_mode_remote_duo_layout_get_type())
#define ZUNAUI_TYPE_DUO_MODE_REMOTE_MAIN_LAYOUT (zunaui_duo_mode_remote_main_layout_get_type())
#define ZUNAUI_TYPE_DUO_MODE_LOCAL_MAIN_LAYOUT (zunaui_duo_mode_local_main_layout_get_type())
#define ZUNAUI_TYPE_DUO_OUT_MODE_REMOTE_MAIN_LAYOUT \
  (zunaui_duo_out_mode_remote_main_layout_get_type())
#define ZUNAUI_TYPE_DUO_OUT_MODE_LOCAL_DUO_LAYOUT (zunaui_duo_out_mode_local_duo_layout_get_type())
#define ZUNAUI_TYPE_DUO_OUT_MODE_LOCAL_MAIN_LAYOUT \
  (zunaui_duo_out_mode_local_main_layout_get_type())

ZunauiLayoutManager *zunaui_selfview_mode_layout_new(void);
ZunauiLayoutManager *zunaui_remote_mode_remote_main_layout_new(void);
ZunauiLayoutManager *zunaui_remote_mode_local_main_layout_new(void);
ZunauiLayoutManager *zunaui_duo_mode_remote_duo_layout_new(void);
ZunauiLayoutManager *zunaui_duo_mode_remote_main_layout_new(void);
ZunauiLayoutManager *zunaui_duo_mode_local_main_layout_new(void);
ZunauiLayoutManager *zunaui_duo_out_mode_remote_main_layout_new(void);
ZunauiLayoutManager *zunaui_duo_out_mode_local_duo_layout_new(void);
ZunauiLayoutManager *zunaui_duo_out_mode_local_main_layout_new(void);

G_END_DECLS
