// One recording stand-in for every view interface of the conference presenters.

#include "zunaui_cd_mock_views.h"

#include <algorithm>

#include "zunaui-conference-media-ui.h"
#include "zunaui-data-view-ui.h"
#include "zunaui-device-ui.h"
#include "zunaui-threads.h"

namespace
{

// A single instance type implements all the view interfaces, so a test can pass one object
// wherever a view is wanted. The GObject must stay the first field for the casts to work. The name
// is an owned copy and the model an owned reference.
struct CdMockView {
  GObject parent;
  gchar *name;
  ClutterModel *model;
  // Sticky: one call off the main thread sets it, and nothing resets it.
  gboolean off_main_thread;
};
struct CdMockViewClass {
  GObjectClass parent;
};

// Serves operations without arguments, which are logged with empty brackets, as in
// "toolbar.hide()".
std::string format_args()
{
  return "";
}

// Building a std::string from a null pointer is undefined, so null text gets a visible form of its
// own.
std::string arg(const gchar *text)
{
  return text ? text : "(null)";
}
// gboolean is a gint in GLib, so flags are logged as 0 or 1.
std::string arg(gint value)
{
  return std::to_string(value);
}
std::string arg(guint value)
{
  return std::to_string(value);
}

// Joins the arguments with commas by peeling off the first and recursing on the rest. The texts
// "a" and "b" and the number 1 give "a,b,1". The recursion stops at the last argument, so there is
// no trailing comma.
template <typename First, typename... Rest> std::string format_args(First first, Rest... rest)
{
  std::string text = arg(first);
  if constexpr (sizeof...(rest) > 0)
    text += "," + format_args(rest...);
  return text;
}

// Every logged operation ends up here. An interface pointer in GObject is the address of the
// instance itself, so it can be cast back to the mock. The log is appended to without a lock, so
// calls from several threads must not overlap.
template <typename... Args> void record(gpointer view, const char *operation, Args... args)
{
  auto *self = reinterpret_cast<CdMockView *>(view);
  if (!zunaui_threads_is_main_thread())
    self->off_main_thread = TRUE;
  cdmock::log().push_back(std::string(self->name) + "." + operation + "(" + format_args(args...) +
                          ")");
}

// Turns an enum value into its registered nick, which keeps expected entries readable. A value the
// type does not know is logged as its number.
std::string nick(GType type, gint value)
{
  GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(type));
  GEnumValue *found = g_enum_get_value(klass, value);
  // The text is copied before the class reference is dropped, because the nick belongs to the
  // class.
  std::string text = found ? found->value_nick : std::to_string(value);
  g_type_class_unref(klass);
  return text;
}

// Fills the interface table with lambdas that capture nothing and so convert to plain function
// pointers. set_presenter has an empty body, so attaching a presenter leaves no log entry.
void conference_view_init(ZunaConferenceViewInterface *iface)
{
  iface->set_presenter = [](ZunaConferenceView *, ZunaInterfaceConferencePresenter *) {};
  iface->conference_starting = [](ZunaConferenceView *v, const gchar *name, const gchar *uri,
                                  gboolean starting) {
    record(v, "conference_starting", name, uri, gint(starting));
  };
  iface->conference_started = [](ZunaConferenceView *v, const gchar *name, const gchar *uri,
                                 gboolean encrypted) {
    record(v, "conference_started", name, uri, gint(encrypted));
  };
  iface->conference_transfer = [](ZunaConferenceView *v, const gchar *name, const gchar *uri) {
    record(v, "conference_transfer", name, uri);
  };
  iface->incoming_hold = [](ZunaConferenceView *v, const gchar *name, const gchar *uri) {
    record(v, "incoming_hold", name, uri);
  };
  iface->outgoing_hold = [](ZunaConferenceView *v) { record(v, "outgoing_hold"); };
  iface->incoming_resume = [](ZunaConferenceView *v) { record(v, "incoming_resume"); };
  iface->outgoing_resume = [](ZunaConferenceView *v) { record(v, "outgoing_resume"); };
  iface->conference_updated = [](ZunaConferenceView *v, const gchar *name, const gchar *uri,
                                 gboolean encrypted) {
    record(v, "conference_updated", name, uri, gint(encrypted));
  };
  iface->conference_ended = [](ZunaConferenceView *v, ZunaConferenceViewLeaveState state,
                               const gchar *name, const gchar *uri, const gchar *reason) {
    // The temporary string lives until the full expression ends, so the pointer stays valid
    // throughout record(). The arg() overloads take C strings, not std::string.
    record(v, "conference_ended", nick(ZUNA_TYPE_CONFERENCE_VIEW_LEAVE_STATE, state).c_str(), name,
           uri, reason);
  };
  iface->poster_show = [](ZunaConferenceView *v, ZunaPoster poster, const gchar *text1,
                          const gchar *text2) {
    record(v, "poster_show", nick(ZUNA_TYPE_POSTER, poster).c_str(), text1, text2);
  };
  iface->show_leave_poster = [](ZunaConferenceView *v, ZunaConferenceViewLeaveState state,
                                const gchar *name, const gchar *uri, const gchar *reason) {
    record(v, "show_leave_poster", nick(ZUNA_TYPE_CONFERENCE_VIEW_LEAVE_STATE, state).c_str(), name,
           uri, reason);
  };
  iface->poster_hide = [](ZunaConferenceView *v, ZunaPosterCategory categories) {
    // Categories are flags that may be combined, so they are logged as one unsigned number, not as
    // a nick.
    record(v, "poster_hide", guint(categories));
  };
}

void toolbar_view_init(ZunaToolbarViewInterface *iface)
{
  iface->set_presenter = [](ZunaToolbarView *, ZunaInterfaceToolbarPresenter *) {};
  iface->show = [](ZunaToolbarView *v) { record(v, "show"); };
  iface->hide = [](ZunaToolbarView *v) { record(v, "hide"); };
  // Logged as "set_state", unlike the slot's name. Expected entries have to use that spelling.
  iface->set_call_state = [](ZunaToolbarView *v, gint state) { record(v, "set_state", state); };
  iface->set_microphone_muted = [](ZunaToolbarView *v, gboolean muted) {
    record(v, "set_microphone_muted", gint(muted));
  };
  iface->set_camera_muted = [](ZunaToolbarView *v, gboolean muted) {
    record(v, "set_camera_muted", gint(muted));
  };
  iface->set_speaker_muted = [](ZunaToolbarView *v, gboolean muted) {
    record(v, "set_speaker_muted", gint(muted));
  };
  iface->speaker_volume = [](ZunaToolbarView *v, guint volume) {
    record(v, "speaker_volume", volume);
  };
}

void infobar_view_init(ZunaInfobarViewInterface *iface)
{
  iface->set_presenter = [](ZunaInfobarView *, ZunaInterfaceInfobarPresenter *) {};
  iface->show = [](ZunaInfobarView *v) { record(v, "show"); };
  iface->hide = [](ZunaInfobarView *v) { record(v, "hide"); };
  iface->set_fecc_available = [](ZunaInfobarView *v, gboolean available) {
    record(v, "set_fecc_available", gint(available));
  };
  iface->reset_toggles = [](ZunaInfobarView *v) { record(v, "reset_toggles"); };
}

void keypad_view_init(ZunaKeypadViewInterface *iface)
{
  iface->set_presenter = [](ZunaKeypadView *, ZunaInterfaceKeypadPresenter *) {};
  iface->show = [](ZunaKeypadView *v) { record(v, "show"); };
  iface->hide = [](ZunaKeypadView *v) { record(v, "hide"); };
}

void fecc_view_init(ZunaFeccViewInterface *iface)
{
  iface->set_presenter = [](ZunaFeccView *, ZunaInterfaceFeccPresenter *) {};
  iface->show = [](ZunaFeccView *v) { record(v, "show"); };
  iface->hide = [](ZunaFeccView *v) { record(v, "hide"); };
}

void hold_view_init(ZunaHoldViewInterface *iface)
{
  iface->set_presenter = [](ZunaHoldView *, ZunaInterfaceHoldPresenter *) {};
  iface->show = [](ZunaHoldView *v) { record(v, "show"); };
  iface->hide = [](ZunaHoldView *v) { record(v, "hide"); };
  // Only the name is logged. The number and the flag are dropped, so a test cannot check them
  // through the log.
  iface->add_outgoing_hold = [](ZunaHoldView *v, const gchar *name, gint, gboolean) {
    record(v, "add_outgoing_hold", name);
  };
  // Logged without its argument, so the entry does not tell which hold was removed.
  iface->remove_outgoing_hold = [](ZunaHoldView *v, gint) { record(v, "remove_outgoing_hold"); };
}

void info_view_init(ZunaInfoViewInterface *iface)
{
  iface->set_presenter = [](ZunaInfoView *, ZunaInterfaceInfoPresenter *) {};
  iface->show = [](ZunaInfoView *v) { record(v, "show"); };
  iface->hide = [](ZunaInfoView *v) { record(v, "hide"); };
  // The bandwidth, statistics and channel updates are accepted but not logged, so they do not
  // disturb comparisons of the whole log.
  iface->show_bandwidth = [](ZunaInfoView *, ZunaInfoBandwidth) {};
  iface->show_session_statistics = [](ZunaInfoView *, ZunaInfoSessionStatistics) {};
  iface->show_stream_statistics = [](ZunaInfoView *, ZunaInfoStreamStatistics) {};
  iface->show_video_channel = [](ZunaInfoView *, ZunaInfoVideoChannel) {};
}

void view_init(ZunaViewInterface *iface)
{
  iface->show = [](ZunaView *v) { record(v, "show"); };
  iface->hide = [](ZunaView *v) { record(v, "hide"); };
}

void media_ui_init(ZunauiConferenceMediaUiInterface *iface)
{
  iface->notify_quality = [](ZunauiConferenceMediaUi *v, gboolean low) {
    record(v, "notify_quality", gint(low));
  };
  iface->notify_farend_camera_mute = [](ZunauiConferenceMediaUi *v, gboolean muted) {
    record(v, "notify_farend_camera_mute", gint(muted));
  };
  // Both flags are logged in parameter order: audio only without downscaling ends in "(1,0)".
  iface->notify_farend_audio_only = [](ZunauiConferenceMediaUi *v, gboolean audio_only,
                                       gboolean downscaled) {
    record(v, "notify_farend_audio_only", gint(audio_only), gint(downscaled));
  };
  iface->notify_presentation_denied = [](ZunauiConferenceMediaUi *v) {
    record(v, "notify_presentation_denied");
  };
}

// Joins the three numbers with spaces, so that they read as one argument among comma-separated
// ones. Code -1 with zero details becomes "-1 0 0".
std::string details(const ZunauiDeviceDetails *d)
{
  return d ? std::to_string(d->code) + " " + std::to_string(d->detail1) + " " +
                 std::to_string(d->detail2)
           : "(null)";
}

void device_ui_init(ZunauiDeviceUiInterface *iface)
{
  iface->video_grabber_not_found = [](ZunauiDeviceUi *v) { record(v, "video_grabber_not_found"); };
  iface->audio_grabber_not_found = [](ZunauiDeviceUi *v) { record(v, "audio_grabber_not_found"); };
  iface->video_grabber_busy = [](ZunauiDeviceUi *v, const ZunauiDeviceDetails *d) {
    record(v, "video_grabber_busy", details(d).c_str());
  };
  iface->video_grabber_error = [](ZunauiDeviceUi *v, const ZunauiDeviceDetails *d) {
    record(v, "video_grabber_error", details(d).c_str());
  };
  iface->audio_grabber_error = [](ZunauiDeviceUi *v, const ZunauiDeviceDetails *d) {
    record(v, "audio_grabber_error", details(d).c_str());
  };
  iface->video_grabber_restored = [](ZunauiDeviceUi *v, gint device) {
    record(v, "video_grabber_restored", device);
  };
  iface->audio_grabber_restored = [](ZunauiDeviceUi *v, gint device) {
    record(v, "audio_grabber_restored", device);
  };
}

void data_view_init(ZunauiDataViewUiInterface *iface)
{
  // The new model is referenced before the old one is released, so setting the same model again
  // cannot free it in between.
  iface->set_data_model = [](ZunauiDataViewUi *v, ClutterModel *model) {
    auto *self = reinterpret_cast<CdMockView *>(v);
    if (model)
      g_object_ref(model);
    if (self->model)
      g_object_unref(self->model);
    self->model = model;
    // Logs the row count at the time of the call; rows added later do not change the entry. No
    // model counts as 0, and the unsigned literal selects the same arg() overload as the real
    // count.
    record(v, "set_data_model", model ? clutter_model_get_n_rows(model) : 0u);
  };
}

// GObject calls an interface initialiser with two untyped pointers. Taking the typed function as a
// template argument yields a function of exactly that signature, so no function pointer has to be
// cast.
template <typename Iface, void (*Init)(Iface *)> void init_thunk(gpointer iface, gpointer)
{
  Init(static_cast<Iface *>(iface));
}

void cd_mock_view_finalize(GObject *object)
{
  auto *self = reinterpret_cast<CdMockView *>(object);
  g_free(self->name);
  // Copes with a view that never received a model.
  g_clear_object(&self->model);
  // The parent class is found through the instance's own class. That holds as long as no type
  // derives from CdMockView; for a derived one the lookup would lead back to this function.
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

// Registers the type on first use. Zero in the static means not registered yet; g_once_init_enter
// lets one thread do the work while others wait.
GType cd_mock_view_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(CdMockViewClass);
    info.instance_size = sizeof(CdMockView);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = cd_mock_view_finalize;
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "CdMockView", &info, GTypeFlags(0));
    // The interfaces are added before g_once_init_leave publishes the type, so no thread can get
    // the type without them.
    auto add = [t](GType iface, GInterfaceInitFunc init) {
      GInterfaceInfo iface_info = {};
      iface_info.interface_init = init;
      g_type_add_interface_static(t, iface, &iface_info);
    };
    add(ZUNA_TYPE_CONFERENCE_VIEW, init_thunk<ZunaConferenceViewInterface, conference_view_init>);
    add(ZUNA_TYPE_TOOLBAR_VIEW, init_thunk<ZunaToolbarViewInterface, toolbar_view_init>);
    add(ZUNA_TYPE_INFOBAR_VIEW, init_thunk<ZunaInfobarViewInterface, infobar_view_init>);
    add(ZUNA_TYPE_KEYPAD_VIEW, init_thunk<ZunaKeypadViewInterface, keypad_view_init>);
    add(ZUNA_TYPE_FECC_VIEW, init_thunk<ZunaFeccViewInterface, fecc_view_init>);
    add(ZUNA_TYPE_HOLD_VIEW, init_thunk<ZunaHoldViewInterface, hold_view_init>);
    add(ZUNA_TYPE_INFO_VIEW, init_thunk<ZunaInfoViewInterface, info_view_init>);
    add(ZUNA_TYPE_VIEW, init_thunk<ZunaViewInterface, view_init>);
    add(ZUNAUI_TYPE_CONFERENCE_MEDIA_UI,
        init_thunk<ZunauiConferenceMediaUiInterface, media_ui_init>);
    add(ZUNAUI_TYPE_DEVICE_UI, init_thunk<ZunauiDeviceUiInterface, device_ui_init>);
    add(ZUNAUI_TYPE_DATA_VIEW_UI, init_thunk<ZunauiDataViewUiInterface, data_view_init>);
    g_once_init_leave(&type, t);
  }
  return type;
}

struct CdMockFactory {
  GObject parent;
};
struct CdMockFactoryClass {
  GObjectClass parent;
};

// The mock implements each interface asked for here, so the unchecked cast is valid. A new view
// interface must be added in cd_mock_view_get_type first.
template <typename View> View *make(const char *name)
{
  return reinterpret_cast<View *>(cdmock::view_new(name));
}

// Each create call returns a new mock and ignores the parent actor. The name given here becomes
// the prefix of that view's log entries, by which tests tell the views apart.
void factory_init(ZunaViewFactoryInterface *iface)
{
  iface->create_hold_view = [](ZunaViewFactory *, ClutterActor *) {
    return make<ZunaHoldView>("hold");
  };
  iface->create_fecc_view = [](ZunaViewFactory *, ClutterActor *) {
    return make<ZunaFeccView>("fecc");
  };
  iface->create_infobar_view = [](ZunaViewFactory *, ClutterActor *) {
    return make<ZunaInfobarView>("infobar");
  };
  iface->create_keypad_view = [](ZunaViewFactory *, ClutterActor *) {
    return make<ZunaKeypadView>("keypad");
  };
  iface->create_info_view = [](ZunaViewFactory *, ClutterActor *) {
    return make<ZunaInfoView>("info");
  };
  iface->create_toolbar_view = [](ZunaViewFactory *, ClutterActor *) {
    return make<ZunaToolbarView>("toolbar");
  };
  // The only creation that is logged. Kind 3 gives the entry "factory.create_indicator(3)" and a
  // view named "indicator-3". The local name may go afterwards, since view_new copies it.
  iface->create_indicator = [](ZunaViewFactory *, ClutterActor *, guint kind) {
    const std::string name = "indicator-" + std::to_string(kind);
    cdmock::log().push_back("factory.create_indicator(" + std::to_string(kind) + ")");
    return make<ZunaView>(name.c_str());
  };
}

// Registered once, in the same way as the view type, with the factory as its sole interface.
GType cd_mock_factory_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(CdMockFactoryClass);
    info.instance_size = sizeof(CdMockFactory);
    GType t = g_type_register_static(G_TYPE_OBJECT, "CdMockViewFactory", &info, GTypeFlags(0));
    GInterfaceInfo iface_info = {};
    iface_info.interface_init = init_thunk<ZunaViewFactoryInterface, factory_init>;
    g_type_add_interface_static(t, ZUNA_TYPE_VIEW_FACTORY, &iface_info);
    g_once_init_leave(&type, t);
  }
  return type;
}

} // namespace

namespace cdmock
{

// One log for all mocks in the process, so calls to different views appear in the order they
// happened. It is returned by reference so that tests can clear it.
std::vector<std::string> &log()
{
  static std::vector<std::string> entries;
  return entries;
}

// Copies the entries that begin with the prefix, in order. Include the dot to select one view:
// "info" also matches "infobar.show()", while "info." does not. An empty prefix matches
// everything.
std::vector<std::string> entries(const std::string &prefix)
{
  std::vector<std::string> found;
  for (const std::string &entry : log()) {
    if (entry.compare(0, prefix.size(), prefix) == 0)
      found.push_back(entry);
  }
  return found;
}

// Counts exact matches of the whole entry, arguments included.
size_t count(const std::string &entry)
{
  return size_t(std::count(log().begin(), log().end(), entry));
}

// The caller owns the returned reference. The name is set after construction, and recording needs
// it.
GObject *view_new(const char *name)
{
  auto *view = static_cast<CdMockView *>(g_object_new(cd_mock_view_get_type(), NULL));
  view->name = g_strdup(name);
  return G_OBJECT(view);
}

// This and the following casts are checked by GObject and return the same object without adding a
// reference.
ZunaConferenceView *as_conference_view(GObject *view)
{
  return ZUNA_CONFERENCE_VIEW(view);
}

ZunauiConferenceMediaUi *as_media_ui(GObject *view)
{
  return ZUNAUI_CONFERENCE_MEDIA_UI(view);
}

ZunauiDeviceUi *as_device_ui(GObject *view)
{
  return ZUNAUI_DEVICE_UI(view);
}

ZunauiDataViewUi *as_data_view(GObject *view)
{
  return ZUNAUI_DATA_VIEW_UI(view);
}

// Borrowed from the view, and null until a model has been set.
ClutterModel *data_model(GObject *view)
{
  return reinterpret_cast<CdMockView *>(view)->model;
}

// Also true for a view that has not been called, so pair it with a check of the log.
bool calls_on_main_thread(GObject *view)
{
  return !reinterpret_cast<CdMockView *>(view)->off_main_thread;
}

ZunaViewFactory *view_factory_new()
{
  return ZUNA_VIEW_FACTORY(g_object_new(cd_mock_factory_get_type(), NULL));
}

} // namespace cdmock
