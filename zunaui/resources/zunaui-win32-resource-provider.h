// The program's own resource provider: pictures are PNGs built into the program (a
// GResource), texts its string table.
#pragma once

#include "zunaui-resource-provider.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_WIN32_RESOURCE_PROVIDER (zunaui_win32_resource_provider_get_type())
G_DECLARE_FINAL_TYPE(ZunauiWin32ResourceProvider, zunaui_win32_resource_provider, ZUNAUI,
                     WIN32_RESOURCE_PROVIDER, GObject)

// A new provider; the caller owns the reference.
ZunauiResourceProvider *zunaui_win32_resource_provider_new(void);
// The names it holds, in table order: every picture, and every text.
GStrv zunaui_win32_resource_provider_list_images(void);
GStrv zunaui_win32_resource_provider_list_texts(void);

G_END_DECLS
