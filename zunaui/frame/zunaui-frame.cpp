// The conference window on GTK: one main thread runs GTK, Clutter and the presenters, so the
// frame needs no Clutter lock; requests from elsewhere are queued to the main context.

#include "zunaui-frame.h"

#include <clutter-gtk/clutter-gtk.h>
#include <glibmm/main.h>

#include <algorithm>
#include <cmath>

#include "Conference.h"
#include "RendererFactory.h"
#include "screensaver_inhibit.h"
#include "zuna-conference-presenter.h"
#include "zuna-device-manager.h"
#include "zuna-fecc-presenter.h"
#include "zuna-hold-presenter.h"
#include "zuna-indicator-presenter.h"
#include "zuna-info-presenter.h"
#include "zuna-infobar-presenter.h"
#include "zuna-keypad-presenter.h"
#include "zuna-stream-manager.h"
#include "zuna-toolbar-presenter.h"
#include "zuna-video-renderer-factory.h"
#include "zunaui-conference-context.h"
#include "zunaui-device-ui.h"
#include "zunaui-stage-accessible.h"
#include "zunaui-stage.h"
#include "zunaui-threads.h"
#include "zunaui-toolbar.h"
#include "zunaui-view-factory.h"
#include "zunaui-win32-resource-provider.h"

namespace Zunaui
{

namespace
{
// The drawn frame around the picture: across and down.
constexpr int kAcross = 18, kDown = 49;
} // namespace

int height_16_9(int width)
{
  return kDown + std::max(0, width - kAcross) * 9 / 16;
}

SizingRect size_16_9(SizingRect r, int edge)
{
  constexpr int kMinPictureWidth = 432, kMinPictureHeight = 243;
  int picture_width = r.right - r.left - kAcross;
  if (picture_width < kMinPictureWidth) {
    picture_width = kMinPictureWidth;
    r.right = r.left + kMinPictureWidth + kAcross;
  }
  int picture_height = r.bottom - r.top - kDown;
  if (picture_height < kMinPictureHeight) {
    picture_height = kMinPictureHeight;
    r.bottom = r.top + kMinPictureHeight + kDown;
  }
  switch (static_cast<SizingEdge>(edge)) {
  case SizingEdge::kLeft:
  case SizingEdge::kRight:
  case SizingEdge::kTopLeft:
  case SizingEdge::kTopRight:
    r.bottom = r.top + kDown + picture_width * 9 / 16;
    break;
  case SizingEdge::kTop:
  case SizingEdge::kBottom:
  case SizingEdge::kBottomLeft:
  case SizingEdge::kBottomRight:
    r.right = r.left + kAcross + picture_height * 16 / 9;
    break;
  default:
    break;
  }
  return r;
}

namespace
{
// The framework's view of our renderer factory; the program owns it and only deletes it.
class FrameRendererFactory final : public Kez::RendererFactory
{
public:
  using Kez::RendererFactory::RendererFactory;
};
} // namespace

class FramePrivate
{
public:
  FramePrivate(Frame &frame, IRingingProvider *ringing, IConferenceControl *control,
               KezDispatcher *dispatcher)
      : frame(frame), ringing(ringing), control(control), dispatcher(dispatcher)
  {
    g_assert(ringing && "ringprov");
  }
  ~FramePrivate() { release(); }

  void create_context(KezConference *conference, gboolean internal);
  void teardown();
  void release();

  Frame &frame;
  IRingingProvider *ringing;
  IConferenceControl *control;
  KezDispatcher *dispatcher;
  ZunauiStage *stage = nullptr;
  ZunaDeviceManager *device_manager = nullptr;
  ZunaStreamManager *stream_manager = nullptr;
  ZunaConferencePresenter *presenter = nullptr;
  gulong ended_handler = 0, ringing_handler = 0;
  // The stage's buttons and texts as the embed's accessible children.
  StageParts stage_parts;
  // One hold of the screensaver inhibit while a call is attached.
  bool keep_awake = false;
  // The presenter is the stage's context from the first call to the teardown.
  bool context_attached = false;
};

void FramePrivate::create_context(KezConference *conference, gboolean internal)
{
  g_return_if_fail(presenter != nullptr); // "ctx"
  // The one presenter follows every call: attached again for a second call, the stage would
  // destroy the indicators it shows (the held calls' list among them) under the presenters.
  if (!context_attached) {
    zunaui_stage_set_context(stage, ZUNAUI_CONFERENCE_CONTEXT(presenter));
    context_attached = true;
  }
  zuna_conference_presenter_conference_activate(presenter, conference, internal);
  if (!keep_awake) {
    Port::System::ScreensaverInhibit::hold();
    keep_awake = true;
  }
}

void FramePrivate::teardown()
{
  if (keep_awake) {
    Port::System::ScreensaverInhibit::release();
    keep_awake = false;
  }
  if (!presenter)
    return;
  zunaui_conference_context_end_request(ZUNAUI_CONFERENCE_CONTEXT(presenter));
  zunaui_stage_set_context(stage, nullptr);
  context_attached = false;
  if (control)
    control->on_conference_ended(false);
}

void FramePrivate::release()
{
  if (keep_awake) {
    Port::System::ScreensaverInhibit::release();
    keep_awake = false;
  }
  g_clear_object(&stream_manager);
  if (presenter) {
    g_signal_handler_disconnect(presenter, ended_handler);
    g_signal_handler_disconnect(presenter, ringing_handler);
    g_clear_object(&presenter);
  }
  g_clear_object(&device_manager);
  stage_parts.set_root(nullptr);
  if (stage) {
    g_signal_handlers_disconnect_by_data(stage, &frame);
    g_signal_handlers_disconnect_by_data(stage, this);
    g_signal_handlers_disconnect_by_data(stage, control);
    clutter_actor_destroy(CLUTTER_ACTOR(stage));
    g_object_unref(stage);
    stage = nullptr;
  }
}

Frame *FrameFactory::create_frame(IRingingProvider *ringing, IConferenceControl *control,
                                  KezDispatcher *dispatcher)
{
  if (!available_)
    return nullptr;
  auto *frame = new Frame(ringing, control, dispatcher);
  frames_.push_back(frame);
  frame->factory_ = this;
  return frame;
}

Frame::Frame(IRingingProvider *ringing, IConferenceControl *control, KezDispatcher *dispatcher)
    : FrameWindowImpl<Frame>(true),
      priv_(std::make_unique<FramePrivate>(*this, ringing, control, dispatcher)),
      self_(std::make_shared<Frame *>(this))
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The name tells the window apart; the class is the program's, so that the desktop shows it
  // under the program's entry and icon.
  gtk_window_set_wmclass(gobj(), "Zunaui_Frame", gdk_get_program_class());
  G_GNUC_END_IGNORE_DEPRECATIONS
  Gdk::Geometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  set_geometry_hints(*this, hints, Gdk::HINT_MIN_SIZE);
  // A first call's window: a picture the chrome fits on whole, in the middle of the screen
  // (the user's own place and size win from then on).
  set_default_size(kDefaultWidth, height_16_9(kDefaultWidth));
  set_position(Gtk::WIN_POS_CENTER);

  GtkWidget *embed = gtk_clutter_embed_new();
  gtk_widget_set_name(embed, "Rux_OGL");
  embed_ = Glib::wrap(embed);
  embed_->set_hexpand(true);
  embed_->set_vexpand(true);
  expose_accessible_parts(*embed_, &priv_->stage_parts);
  // The call's stage fills the rest of the client box below the caption.
  client_box().pack_start(*Gtk::manage(embed_), Gtk::PACK_EXPAND_WIDGET);
  embed_->show();
  get_child()->show_all();
}

Frame::~Frame()
{
  *self_ = nullptr;
  if (factory_)
    factory_->forget(this);
  withdraw_accessible_parts(*embed_);
  priv_.reset();
}

void Frame::factory_destroyed()
{
  factory_ = nullptr;
  // The framework's threads may still ask for renderers: they get none from now on.
  if (priv_->stream_manager) {
    ZunaVideoRendererFactory *renderers = nullptr;
    g_object_get(priv_->stream_manager, "video-renderer-factory", &renderers, nullptr);
    if (renderers) {
      zuna_video_renderer_factory_shutdown(renderers);
      g_object_unref(renderers);
    }
  }
}

bool Frame::create()
{
  if (priv_->stage)
    return true;
  ClutterActor *host = gtk_clutter_embed_get_stage(GTK_CLUTTER_EMBED(embed_->gobj()));
  if (!host) {
    g_warning("The conference window has no stage to draw into");
    return false;
  }
  setup_stage();
  return true;
}

namespace
{
void on_selfview_toggle(ZunauiStage *, gpointer data)
{
  if (auto *control = static_cast<IConferenceControl *>(data))
    control->toggle_self_view();
}

// The stage has nothing left of its call: the window goes, and with it the self view, which
// would otherwise keep the camera on behind a hidden window.
void on_idle(ZunauiStage *, gpointer data)
{
  auto *priv = static_cast<FramePrivate *>(data);
  if (priv->control)
    priv->control->hide_self_view();
  priv->frame.hide();
}

void on_fullscreen(ZunauiStage *, gpointer data)
{
  static_cast<Frame *>(data)->post_message(Frame::kFullscreen, 1);
}

void on_unfullscreen(ZunauiStage *, gpointer data)
{
  static_cast<Frame *>(data)->post_message(Frame::kFullscreen, 0);
}

void on_ended(ZunaConferencePresenter *, KezConference *, gpointer data)
{
  static_cast<FramePrivate *>(data)->teardown();
}

void on_ringing(ZunaConferencePresenter *, gboolean ringing, gpointer data)
{
  auto *priv = static_cast<FramePrivate *>(data);
  if (ringing)
    priv->ringing->start_ringing();
  else
    priv->ringing->stop_ringing();
}
// The stage's video streams, behind a renderer factory, under a new stream manager.
ZunaStreamManager *create_stream_manager(ZunauiStage *stage)
{
  ZunauiVideoStreamFactory *streams = zunaui_stage_get_video_stream_factory(stage);
  g_assert(streams && "video_stream_factory");
  ZunaVideoRendererFactory *renderers = zuna_video_renderer_factory_new(streams);
  g_assert(renderers && "video_renderer_factory");
  ZunaStreamManager *manager = zuna_stream_manager_new(renderers);
  g_object_unref(renderers);
  g_object_unref(streams);
  return manager;
}
} // namespace

void Frame::setup_stage()
{
  FramePrivate &p = *priv_;
  g_assert(p.stage == nullptr && "priv->stage == NULL");
  ClutterActor *host = gtk_clutter_embed_get_stage(GTK_CLUTTER_EMBED(embed_->gobj()));

  p.stage = ZUNAUI_STAGE(g_object_ref_sink(zunaui_stage_new()));
  g_assert(p.stage && "priv->stage");
  ZunauiResourceProvider *resources = zunaui_win32_resource_provider_new();
  g_object_set(p.stage, "resource-provider", resources, nullptr);
  g_object_unref(resources);

  p.stream_manager = create_stream_manager(p.stage);

  p.device_manager = zuna_device_manager_new(ZUNAUI_DEVICE_UI(p.stage), p.dispatcher);

  clutter_actor_add_child(host, CLUTTER_ACTOR(p.stage));
  p.stage_parts.set_root(CLUTTER_ACTOR(p.stage));
  // Text on the stage: no mipmapped glyphs, grey antialiasing.
  clutter_set_font_flags(ClutterFontFlags(clutter_get_font_flags() & ~CLUTTER_FONT_MIPMAPPING));
  cairo_font_options_t *options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  clutter_backend_set_font_options(clutter_get_default_backend(), options);
  cairo_font_options_destroy(options);

  g_signal_connect(p.stage, "selfview-toggle-request", G_CALLBACK(on_selfview_toggle), p.control);
  g_signal_connect(p.stage, "idle", G_CALLBACK(on_idle), &p);
  g_signal_connect(p.stage, "fullscreen", G_CALLBACK(on_fullscreen), this);
  g_signal_connect(p.stage, "unfullscreen", G_CALLBACK(on_unfullscreen), this);

  ZunaViewFactory *views = zunaui_view_factory_new();
  ClutterActor *container = CLUTTER_ACTOR(p.stage);
  ZunaHoldPresenter *hold = zuna_hold_presenter_new(views, container, p.dispatcher);
  ZunaFeccPresenter *fecc = zuna_fecc_presenter_new(views, container);
  ZunaInfobarPresenter *infobar = zuna_infobar_presenter_new(views, container);
  ZunaKeypadPresenter *keypad = zuna_keypad_presenter_new(views, container);
  ZunaInfoPresenter *info = zuna_info_presenter_new(views, container);
  ZunaToolbarPresenter *toolbar = zuna_toolbar_presenter_new(views, container);
  ZunaIndicatorPresenter *indicator = zuna_indicator_presenter_new(views, container);
  g_object_unref(views);

  p.presenter = zuna_conference_presenter_new(p.stream_manager, p.dispatcher, hold, fecc, infobar,
                                              keypad, info, toolbar, indicator);
  for (gpointer presenter : {gpointer(hold), gpointer(fecc), gpointer(infobar), gpointer(keypad),
                             gpointer(info), gpointer(toolbar), gpointer(indicator)})
    g_object_unref(presenter);
  p.ended_handler = g_signal_connect(p.presenter, "ended", G_CALLBACK(on_ended), &p);
  p.ringing_handler = g_signal_connect(p.presenter, "ringing", G_CALLBACK(on_ringing), &p);

  zuna_conference_view_set_presenter(ZUNA_CONFERENCE_VIEW(p.stage),
                                     ZUNA_INTERFACE_CONFERENCE_PRESENTER(p.presenter));
}

namespace
{
// The natural width of the widest toolbar under actor, 0 while there is none.
float toolbar_width(ClutterActor *actor)
{
  if (ZUNAUI_IS_TOOLBAR(actor)) {
    gfloat w = 0;
    clutter_actor_get_preferred_width(actor, -1, nullptr, &w);
    return w;
  }
  float widest = 0;
  for (ClutterActor *child = clutter_actor_get_first_child(actor); child;
       child = clutter_actor_get_next_sibling(child))
    widest = std::max(widest, toolbar_width(child));
  return widest;
}
} // namespace

void Frame::fit_toolbar()
{
  if (!priv_->stage)
    return;
  const int toolbar = int(std::ceil(toolbar_width(CLUTTER_ACTOR(priv_->stage))));
  if (toolbar <= 0)
    return;
  // What the drawn frame takes across around the stage.
  int across = kChromeAcross;
  if (get_realized() && embed_->get_allocated_width() > 1)
    across = get_allocated_width() - embed_->get_allocated_width();
  const int min_width = std::max(kMinWidth, toolbar + across);
  // Read before the new minimum: the window manager may widen the window to it at once.
  int w = 0, h = 0;
  get_size(w, h);
  if (min_width != min_width_) {
    min_width_ = min_width;
    Gdk::Geometry hints{};
    hints.min_width = min_width;
    hints.min_height = kMinHeight;
    set_geometry_hints(*this, hints, Gdk::HINT_MIN_SIZE);
  }
  // Widened for the toolbar, the window keeps its picture's shape.
  if (w < min_width)
    resize(min_width, std::max(h, height_16_9(min_width)));
}

void Frame::place(const SizingRect &outer)
{
  placement_ = outer;
  move(outer.left, outer.top);
  resize(outer.right - outer.left, outer.bottom - outer.top);
}

bool Frame::show_frame()
{
  // A hidden window may have lost its place: it comes back where it was.
  if (!get_visible() && placement_)
    move(placement_->left, placement_->top);
  fit_toolbar();
  show();
  present();
  return true;
}

void Frame::set_conference(Kez::Conference *conference, bool internal)
{
  KezConference *handle = Kez::detail::Access::handle(conference);
  if (!handle)
    return;
  g_object_ref(handle);
  auto run = [self = self_, handle, internal] {
    if (Frame *frame = *self) {
      frame->priv_->create_context(handle, internal);
      // A call starts in the window's normal size, whatever an earlier call did with it.
      frame->unmaximize();
      frame->show_frame();
    }
    g_object_unref(handle);
  };
  if (zunaui_threads_is_main_thread())
    run();
  else
    Glib::signal_idle().connect_once(run);
}

void Frame::destroy()
{
  priv_->teardown();
  // The ends just requested come back as status events through the main context: let them
  // reach the presenters while their views still exist (bounded: a call that never reports its
  // end is left to the framework).
  if (ZunaConferencePresenter *presenter = priv_->presenter) {
    const gint64 until = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (zuna_conference_presenter_get_conference(presenter) && g_get_monotonic_time() < until) {
      if (!g_main_context_iteration(nullptr, FALSE))
        g_usleep(5000);
    }
  }
  priv_->release();
  hide();
}

bool Frame::is_fullscreen() const
{
  return priv_->stage && zunaui_stage_get_fullscreen(priv_->stage);
}

Kez::RendererFactory *Frame::get_renderer_factory() const
{
  if (!priv_->stream_manager)
    return nullptr;
  ZunaVideoRendererFactory *renderers = nullptr;
  g_object_get(priv_->stream_manager, "video-renderer-factory", &renderers, nullptr);
  if (!renderers)
    return nullptr;
  auto *factory = new FrameRendererFactory(reinterpret_cast<KezRendererFactory *>(renderers));
  g_object_unref(renderers);
  return factory;
}

void *Frame::stage() const
{
  return priv_->stage;
}

void *Frame::presenter() const
{
  return priv_->presenter;
}

bool Frame::keeping_awake() const
{
  return priv_->keep_awake;
}

void Frame::post_message(int message, long wparam)
{
  std::weak_ptr<Frame *> weak = self_;
  Glib::signal_idle().connect_once([weak, message, wparam] {
    if (auto self = weak.lock(); self && *self)
      (*self)->handle_message(message, wparam);
  });
}

void Frame::handle_message(int message, long wparam)
{
  switch (message) {
  case kFullscreen:
    set_fullscreen_chrome(wparam != 0);
    break;
  default:
    break;
  }
}

void Frame::set_fullscreen_chrome(bool fullscreen)
{
  if (fullscreen == fullscreen_)
    return;
  fullscreen_ = fullscreen;
  // Full screen shows the picture alone; leaving it brings back the caption and borders, and
  // the window manager the previous placement. The window state itself is the stage's request
  // and already changed: asking for it again here, a turn later, could undo a newer request.
  chrome().caption_widget().set_visible(!fullscreen);
  const int border = fullscreen ? 0 : chrome().metrics().border;
  client_box().set_margin_start(border);
  client_box().set_margin_end(border);
  client_box().set_margin_bottom(border);
}

void Frame::close_window()
{
  if (priv_->presenter)
    zunaui_conference_context_end_request(ZUNAUI_CONFERENCE_CONTEXT(priv_->presenter));
  if (priv_->control)
    priv_->control->hide_self_view();
  hide();
}

bool Frame::on_delete_event(GdkEventAny *)
{
  // Closing ends the calls and hides the window, which is kept for the next call.
  close_window();
  return true;
}

bool Frame::on_configure_event(GdkEventConfigure *event)
{
  const bool result = FrameWindowImpl<Frame>::on_configure_event(event);
  GdkWindow *window = event->window;
  const GdkWindowState state = window ? gdk_window_get_state(window) : GdkWindowState(0);
  if (state & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) {
    settled_width_ = settled_height_ = 0;
    return result;
  }
  const int width = event->width, height = event->height;
  if (get_visible() && !(state & GDK_WINDOW_STATE_ICONIFIED)) {
    int x = 0, y = 0;
    get_position(x, y);
    placement_ = SizingRect{x, y, x + width, y + height};
  }
  if (settled_width_ == 0 || (width == settled_width_ && height == settled_height_)) {
    settled_width_ = width;
    settled_height_ = height;
    return result;
  }
  // A change of width drags a side edge, one of height alone the bottom edge.
  const int edge = width != settled_width_ ? int(SizingEdge::kRight) : int(SizingEdge::kBottom);
  const SizingRect sized = size_16_9({0, 0, width, height}, edge);
  settled_width_ = sized.right;
  settled_height_ = sized.bottom;
  if (sized.right != width || sized.bottom != height)
    resize(sized.right, sized.bottom);
  return result;
}

} // namespace Zunaui
