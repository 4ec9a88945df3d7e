// Recording stand-ins for the conference views and their factory.
#include "zunaui_cd_sub_presenter_mocks.h"

namespace submock
{

std::vector<std::string> calls;
std::vector<std::thread::id> view_threads;
// Raised by make_view() and lowered by its weak reference when a view is disposed; the fixture
// resets it before a test.
int live_views = 0;
// Only its address is compared; nothing in the mocks looks inside it, so a test may point it at
// something that is no actor.
ClutterActor *the_stage = nullptr;

namespace
{

// One recording view type behind every view interface; `kind` names the view in the record.
struct MockView {
  GObject parent;
  // Not copied: the text must outlive the view, which the literals passed to make_view() do. Null
  // until make_view() sets it, so a view cannot record anything while it is being constructed.
  const char *kind;
  // Borrowed, so view and presenter do not keep each other alive.
  gpointer presenter;
};
struct MockViewClass {
  GObjectClass parent_class;
};

// Takes the thread id with each view call, but the factory and the tests add lines to calls alone,
// so equal positions in calls and view_threads do not belong together. The vectors have no lock:
// two threads must not record at once.
void view_record(gpointer view, const std::string &what)
{
  view_threads.push_back(std::this_thread::get_id());
  record(std::string(reinterpret_cast<MockView *>(view)->kind) + " " + what);
}

// An interface pointer in GObject is the pointer to the instance itself, so casting any of the
// view interfaces to MockView reaches the same object. One instantiation per interface gives each
// slot a function of its exact signature, without casting function pointers.
template <typename View, typename Presenter> void set_presenter(View *view, Presenter *presenter)
{
  reinterpret_cast<MockView *>(view)->presenter = presenter;
}
template <typename View> void show(View *view)
{
  view_record(view, "show");
}
template <typename View> void hide(View *view)
{
  view_record(view, "hide");
}

void view_iface_init(ZunaViewInterface *iface)
{
  iface->show = show<ZunaView>;
  iface->hide = hide<ZunaView>;
}

void toolbar_iface_init(ZunaToolbarViewInterface *iface)
{
  iface->set_presenter = set_presenter<ZunaToolbarView, ZunaInterfaceToolbarPresenter>;
  iface->show = show<ZunaToolbarView>;
  iface->hide = hide<ZunaToolbarView>;
  // The lambdas capture nothing, which is what lets them convert to the C function pointers of the
  // interface.
  iface->set_call_state = [](ZunaToolbarView *v, gint state) {
    view_record(v, format("state %d", state));
  };
  iface->set_microphone_muted = [](ZunaToolbarView *v, gboolean m) {
    view_record(v, format("microphone %d", m));
  };
  iface->set_camera_muted = [](ZunaToolbarView *v, gboolean m) {
    view_record(v, format("camera %d", m));
  };
  iface->set_speaker_muted = [](ZunaToolbarView *v, gboolean m) {
    view_record(v, format("speaker %d", m));
  };
  iface->speaker_volume = [](ZunaToolbarView *v, guint volume) {
    view_record(v, format("volume %u", volume));
  };
}

void info_iface_init(ZunaInfoViewInterface *iface)
{
  iface->set_presenter = set_presenter<ZunaInfoView, ZunaInterfaceInfoPresenter>;
  iface->show = show<ZunaInfoView>;
  iface->hide = hide<ZunaInfoView>;
  // printf has no defined result for a null string, so a missing suite is written as a dash: with
  // a send suite alone, the line ends in its name and a dash.
  iface->show_bandwidth = [](ZunaInfoView *v, ZunaInfoBandwidth b) {
    view_record(v, format("bandwidth %d %d %d %d %d %s %s", b.max_send_rate, b.max_receive_rate,
                          b.signalled_send_rate, b.signalled_receive_rate, b.current_send_rate,
                          b.send_crypto_suite ? b.send_crypto_suite : "-",
                          b.receive_crypto_suite ? b.receive_crypto_suite : "-"));
  };
  iface->show_session_statistics = [](ZunaInfoView *v, ZunaInfoSessionStatistics s) {
    view_record(v, format("session %s/%s tx %d rx %d got %d lost %d now %d fec %d/%d/%d jitter %d",
                          s.media_type, s.label, s.current_send_bitrate, s.current_receive_bitrate,
                          s.packets_received, s.packets_lost, s.current_fraction_lost,
                          s.post_fec_packets_received, s.post_fec_packets_lost,
                          s.post_fec_current_fraction_lost, s.jitter));
  };
  iface->show_stream_statistics = [](ZunaInfoView *v, ZunaInfoStreamStatistics s) {
    view_record(v, format("remote %s/%s got %d lost %d fraction %d jitter %d", s.media_type,
                          s.label, s.packets_received, s.packets_lost, s.fraction_lost, s.jitter));
  };
  // Sending and receiving are printed side by side as one pair of digits, so 10 means sending
  // without receiving. Codec names may be null and then show as a dash.
  iface->show_video_channel = [](ZunaInfoView *v, ZunaInfoVideoChannel c) {
    view_record(v, format("channel %s/%s %d%d %s %s rate %d %dx%d %dx%d fps %d %d", c.media_type,
                          c.label, c.sending, c.receiving, c.encoder_name ? c.encoder_name : "-",
                          c.decoder_name ? c.decoder_name : "-", c.current_send_rate, c.send_width,
                          c.send_height, c.receive_width, c.receive_height, c.send_frame_rate,
                          c.receive_frame_rate));
  };
}

void keypad_iface_init(ZunaKeypadViewInterface *iface)
{
  iface->set_presenter = set_presenter<ZunaKeypadView, ZunaInterfaceKeypadPresenter>;
  iface->show = show<ZunaKeypadView>;
  iface->hide = hide<ZunaKeypadView>;
}

void infobar_iface_init(ZunaInfobarViewInterface *iface)
{
  iface->set_presenter = set_presenter<ZunaInfobarView, ZunaInterfaceInfobarPresenter>;
  iface->show = show<ZunaInfobarView>;
  iface->hide = hide<ZunaInfobarView>;
  iface->set_fecc_available = [](ZunaInfobarView *v, gboolean on) {
    view_record(v, format("fecc-available %d", on));
  };
  iface->reset_toggles = [](ZunaInfobarView *v) { view_record(v, "reset"); };
}

void fecc_iface_init(ZunaFeccViewInterface *iface)
{
  iface->set_presenter = set_presenter<ZunaFeccView, ZunaInterfaceFeccPresenter>;
  iface->show = show<ZunaFeccView>;
  iface->hide = hide<ZunaFeccView>;
}

void hold_iface_init(ZunaHoldViewInterface *iface)
{
  iface->set_presenter = set_presenter<ZunaHoldView, ZunaInterfaceHoldPresenter>;
  iface->show = show<ZunaHoldView>;
  iface->hide = hide<ZunaHoldView>;
  iface->add_outgoing_hold = [](ZunaHoldView *v, const gchar *name, gint id, gboolean joinable) {
    view_record(v, format("add %s %d %d", name, id, joinable));
  };
  iface->remove_outgoing_hold = [](ZunaHoldView *v, gint id) {
    view_record(v, format("remove %d", id));
  };
}

GType mock_view_get_type();
// One type implements all seven interfaces, so the casts in the factory succeed on a view of any
// kind, and kind alone tells the views apart.
G_DEFINE_TYPE_WITH_CODE(
    MockView, mock_view, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE(ZUNA_TYPE_VIEW, view_iface_init)
        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_TOOLBAR_VIEW, toolbar_iface_init)
            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INFO_VIEW, info_iface_init)
                G_IMPLEMENT_INTERFACE(ZUNA_TYPE_KEYPAD_VIEW, keypad_iface_init)
                    G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INFOBAR_VIEW, infobar_iface_init)
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_FECC_VIEW, fecc_iface_init)
                            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_HOLD_VIEW, hold_iface_init))

void mock_view_class_init(MockViewClass *) {}
void mock_view_init(MockView *) {}

// The factory: records "create <kind> in <container>" and hands over a new view.
struct MockFactory {
  GObject parent;
};
struct MockFactoryClass {
  GObjectClass parent_class;
};

// Writes its line before the view exists, so creation precedes whatever the view records. The
// caller gets the only reference.
gpointer make_view(ClutterActor *container, const char *kind)
{
  record(format("create %s%s", kind, container == the_stage ? "" : " elsewhere"));
  auto *view = static_cast<MockView *>(g_object_new(mock_view_get_type(), NULL));
  view->kind = kind;
  live_views++;
  // The callback runs when the view is disposed, normally when the last reference goes, so a test
  // sees from the count whether a presenter let go of its view.
  g_object_weak_ref(
      G_OBJECT(view), [](gpointer, GObject *) { live_views--; }, nullptr);
  return view;
}

void factory_iface_init(ZunaViewFactoryInterface *iface)
{
  iface->create_hold_view = [](ZunaViewFactory *, ClutterActor *c) {
    return ZUNA_HOLD_VIEW(make_view(c, "hold"));
  };
  iface->create_fecc_view = [](ZunaViewFactory *, ClutterActor *c) {
    return ZUNA_FECC_VIEW(make_view(c, "fecc"));
  };
  iface->create_infobar_view = [](ZunaViewFactory *, ClutterActor *c) {
    return ZUNA_INFOBAR_VIEW(make_view(c, "infobar"));
  };
  iface->create_keypad_view = [](ZunaViewFactory *, ClutterActor *c) {
    return ZUNA_KEYPAD_VIEW(make_view(c, "keypad"));
  };
  iface->create_info_view = [](ZunaViewFactory *, ClutterActor *c) {
    return ZUNA_INFO_VIEW(make_view(c, "info"));
  };
  iface->create_toolbar_view = [](ZunaViewFactory *, ClutterActor *c) {
    return ZUNA_TOOLBAR_VIEW(make_view(c, "toolbar"));
  };
  // kind is an index into the names: 3 gives "indicator-3", while 10 and above give null and leave
  // no create line.
  iface->create_indicator = [](ZunaViewFactory *, ClutterActor *c, guint kind) {
    static const char *const names[] = {"indicator-0", "indicator-1", "indicator-2", "indicator-3",
                                        "indicator-4", "indicator-5", "indicator-6", "indicator-7",
                                        "indicator-8", "indicator-9"};
    return kind < G_N_ELEMENTS(names) ? ZUNA_VIEW(make_view(c, names[kind])) : nullptr;
  };
}

GType mock_factory_get_type();
G_DEFINE_TYPE_WITH_CODE(MockFactory, mock_factory, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_VIEW_FACTORY, factory_iface_init))
void mock_factory_class_init(MockFactoryClass *) {}
void mock_factory_init(MockFactory *) {}

} // namespace

void record(const std::string &line)
{
  calls.push_back(line);
}

ZunaViewFactory *view_factory_new()
{
  return ZUNA_VIEW_FACTORY(g_object_new(mock_factory_get_type(), NULL));
}

} // namespace submock
