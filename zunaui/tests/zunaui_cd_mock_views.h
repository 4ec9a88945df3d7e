// Stand-ins for the stage side of the conference presenters: one object type that plays every
// view interface (conference view, the chrome's views, indicators, media UI, device UI, data
// view) and a view factory that makes them. Every call is written to one shared log as
// "name.operation(arguments)", so a test reads what the presenters asked of the stage in order.
#pragma once

#include <string>
#include <vector>

#include "zunaui-conference-view.h"
#include "zunaui-view-factory.h"

typedef struct _ZunauiConferenceMediaUi ZunauiConferenceMediaUi;
typedef struct _ZunauiDeviceUi ZunauiDeviceUi;
typedef struct _ZunauiDataViewUi ZunauiDataViewUi;
typedef struct _ClutterModel ClutterModel;

namespace cdmock
{

std::vector<std::string> &log();
// The log entries that begin with `prefix`.
std::vector<std::string> entries(const std::string &prefix);
size_t count(const std::string &entry);

// A view named `name` (the log's prefix). Returns: (transfer full).
GObject *view_new(const char *name);
ZunaConferenceView *as_conference_view(GObject *view);
ZunauiConferenceMediaUi *as_media_ui(GObject *view);
ZunauiDeviceUi *as_device_ui(GObject *view);
ZunauiDataViewUi *as_data_view(GObject *view);
// The last model a data view was given (no reference), or NULL.
ClutterModel *data_model(GObject *view);
// Whether every call reached the view on the recorded main thread.
bool calls_on_main_thread(GObject *view);

// Views named "toolbar", "infobar", "keypad", "fecc", "hold", "info" and "indicator-KIND".
// Returns: (transfer full).
ZunaViewFactory *view_factory_new();

} // namespace cdmock
