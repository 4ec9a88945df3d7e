#include "app_frame.h"

#include "chat.h"
#include "list_dialogs.h"
#include "list_text.h"
#include "png_resource.h"
#include "power_monitor.h"
#include "settings_dialog.h"
#include "settings_values.h"
#include "zuna_dialog.h"
#include "shell_support.h"
#include "string_table.h"
#include "uri_launcher.h"

#include "Conference.h"
#include "Config.h"
#include "DefaultRendererFactory.h"
#include "Logger.h"
#include "ProvData.h"
#include "cxxkezwaker.h"

#include <gdkmm/pixbuf.h>
#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Rux
{
namespace
{
constexpr int kTrayRestored = 0, kTrayMinimised = 1, kTrayHidden = 2;
constexpr int kInfo = 400;
// How long the desktop shows a message the user has not seen yet.
constexpr unsigned kMessageNotificationMs = 10000;
// The second line of the main window's caption.
constexpr char kCaptionText[] = "4.0 build 7438";

Glib::ustring text_or(unsigned id, const char *fallback)
{
  Glib::ustring text;
  return load_string_resource(text, id) ? text : Glib::ustring(fallback);
}

} // namespace

AppFrame::AppFrame() : AppFrame(true, {}, {}) {}

AppFrame::AppFrame(Stores stores, Controllers controllers)
    : AppFrame(false, stores, std::move(controllers))
{
}

AppFrame::AppFrame(bool own, Stores stores, Controllers c)
    : Zunaui::FrameWindowImpl<AppFrame>(true),
      owned_controller_(own ? std::make_unique<AppController>(this, nullptr, this) : nullptr),
      owned_duo_(own ? std::make_unique<FullscreenDuoController>() : nullptr),
      directory_(own ? std::make_unique<DirectoryControllers>(owned_controller_.get()) : nullptr),
      owned_incoming_(
          own ? std::make_unique<IncomingConferenceController>(this, owned_controller_.get())
              : nullptr),
      owned_audio_(own ? std::make_unique<WinMMAudioController>() : nullptr),
      stores_(own ? Stores::of(owned_controller_->settings()) : stores),
      controllers_(own ? controllers_of(*owned_controller_, *directory_, owned_duo_.get(),
                                        *owned_incoming_, *owned_audio_)
                       : std::move(c)),
      main_thread_(std::this_thread::get_id()),
      header(controllers_.search, &search_results, controllers_.presence, this),
      login_layout(controllers_.login, stores_.login_read, stores_.login_write),
      notifications(controllers_.incoming, controllers_.audio, stores_.notifications_read,
                    stores_.notifications_write, controllers_.duo),
      search_results(controllers_.search, controllers_.my_contacts, controllers_.calls),
      my_contacts(controllers_.my_contacts, controllers_.calls),
      recent_calls(controllers_.recent_calls, controllers_.my_contacts, controllers_.calls),
      tray(*this, *stores_.notifications_read, *this,
           {text_or(12440, "Open Zuna"), text_or(12371, "Exit")},
           [](int icon_id) { return load_png_resource_pixbuf(unsigned(icon_id)); }),
      client_(header, area_, {&search_results, &my_contacts, &recent_calls}),
      self_(std::make_shared<AppFrame *>(this))
{
  GUI::name_caption_buttons();
  set_title(text_or(4096, "BRASOLIN Zuna"));
  // Our drawn frame: pin and minimize, never maximized; the caption's second line names the build.
  chrome().remove_maximize_box();
  set_caption_text(kCaptionText);
  chrome().on_caption_menu = [this](GdkEventButton *event) { show_caption_menu(event); };
  auto *exit_item = Gtk::make_managed<Gtk::MenuItem>(text_or(12371, "Exit"));
  exit_item->signal_activate().connect([this] { handle_command(kExit); });
  caption_menu_.append(*exit_item);
  caption_menu_.show_all();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The name tells the window apart; the class is the program's, so that the desktop shows it
  // under the program's entry and icon.
  gtk_window_set_wmclass(gobj(), "Rux_AppFrame", gdk_get_program_class());
  G_GNUC_END_IGNORE_DEPRECATIONS
  set_type_hint(Gdk::WINDOW_TYPE_HINT_NORMAL);
  if (controllers_.dispatcher)
    waker_ = std::make_unique<Kez::MainContextWaker>(controllers_.dispatcher, nullptr);
  notifications.set_dialog_host(this);
  notifications.set_presence_listener(&header.profile);
  notifications.set_tray(&tray);
  if (owned_duo_)
    owned_duo_->set_ui(&notifications);
  cpu_monitor.set_listener(this);
  full_screen_monitor.set_listener(this);
  // The lists' add and edit links run the contact dialogs over this window.
  GUI::use_contact_dialogs(my_contacts.dialogs, my_contacts);
  GUI::use_contact_dialogs(recent_calls.dialogs, recent_calls);
  GUI::use_contact_dialogs(search_results.dialogs, search_results);
  if (directory_) {
    directory_->my_contacts.set_window(&my_contacts);
    directory_->presence.set_listener(&notifications);
    directory_->recent_calls.set_window(&recent_calls);
    directory_->search.set_window(&search_results);
  }
  if (owned_controller_) {
    // The far party of calls and chats goes by the name the user saved for it.
    owned_incoming_->set_saved_names(&directory_->my_contacts);
    owned_controller_->set_saved_names(&directory_->my_contacts);
    AppController &c = *owned_controller_;
    directory_->recent_calls.set_seen_keeper(
        [&c] { return c.settings().recent_calls_seen(); },
        [&c](int64_t seen) { c.settings().store_recent_calls_seen(seen); });
    owned_incoming_->set_ui(&notifications);
    owned_controller_->set_conference_listeners(owned_incoming_.get());
    owned_controller_->set_application_ui(this);
    owned_controller_->set_login_ui(&login_layout);
    owned_controller_->set_login_ui_listener(this);
    owned_controller_->load_remember_options();
  }
}

AppFrame::Profile AppFrame::signed_in_profile(AppController &c)
{
  Profile p;
  // Read from the provisioned data only when there is some (the framework's own getters
  // abort without it, as after a sign-in over the simulated back end).
  Kez::Persona *persona = c.persona();
  if (!persona)
    return p;
  const Kez::Config config = persona->config.get();
  if (!Kez::detail::Access::handle(&config))
    return p;
  Kez::ProvData prov = config.prov_data.get();
  if (!Kez::detail::Access::handle(&prov))
    return p;
  p.display_name = prov.get_display_name();
  p.uri = prov.get_uri();
  p.find_me_uri = prov.get_findme_uri();
  return p;
}

std::string AppFrame::own_address(AppController &c)
{
  const std::string provisioned = signed_in_profile(c).uri.raw();
  if (provisioned.find('@') != std::string::npos)
    return provisioned;
  const std::string user = c.get_user_name().raw(), domain = c.get_domain().raw();
  return user.empty() || domain.empty() ? provisioned : "sip:" + user + "@" + domain;
}

AppFrame::Controllers AppFrame::controllers_of(AppController &c, DirectoryControllers &d,
                                               IFullscreenDuoControl *duo,
                                               IncomingConferenceController &incoming,
                                               IAudioControl &audio)
{
  Controllers k;
  k.duo = duo;
  k.incoming = &incoming;
  k.audio = &audio;
  k.login = &c;
  k.calls = &c;
  k.devices = &c;
  k.dispatcher = &c;
  k.ringing = dynamic_cast<Zunaui::IRingingProvider *>(&audio);
  k.self_view = &c;
  k.search = &d.search;
  k.presence = &d.presence;
  k.my_contacts = &d.my_contacts;
  k.recent_calls = &d.recent_calls;
  k.attach_back_ends = [&c, &d](bool signed_in) {
    // The account's domain completes the addresses typed without one, as calls complete them.
    const std::string own = signed_in ? own_address(c) : std::string();
    d.my_contacts.set_own_address(own);
    d.attach(signed_in ? c.factory() : nullptr);
  };
  k.sign_in_failure = [&c](int reason, const std::string &phrase) {
    c.on_login_failure(Kez::LoginListenerFailure(reason), phrase);
  };
  k.signed_in_profile = [&c] { return signed_in_profile(c); };
  k.upgrade_address = [&c] {
    Glib::ustring url;
    return c.is_upgrade_available(url) ? url : Glib::ustring();
  };
  k.in_call = [&c] {
    Kez::Persona *persona = c.persona();
    return persona && persona->get_conference_count() > 0;
  };
  k.first_conference = [&c]() -> Kez::Conference * {
    Kez::Persona *persona = c.persona();
    return persona && persona->get_conference_count() > 0 ? persona->get_conference(0) : nullptr;
  };
  k.make_chat = [&c, &d](Kez::ImConference *conference,
                         GUI::IDialogListener *owner) -> GUI::IModelessDialogUI * {
    if (!conference || !c.persona())
      return nullptr;
    const Profile me = signed_in_profile(c);
    Kez::Contact own(me.uri.raw());
    own.display_name.set(me.display_name.raw());
    auto *chat = new GUI::Dialog::Chat(*conference, own, owner);
    chat->set_saved_names(
        [&d](const std::string &address) { return d.my_contacts.saved_name(address); });
    return chat;
  };
  return k;
}

void AppFrame::start()
{
  if (owned_controller_)
    owned_controller_->start();
}

AppFrame::~AppFrame()
{
  *self_ = nullptr;
  cpu_monitor.set_listener(nullptr);
  full_screen_monitor.set_listener(nullptr);
  power_.reset();
  for (GUI::IModelessDialogUI *chat : std::list<GUI::IModelessDialogUI *>(chats_))
    chat->close();
  chats_.clear();
  // The back ends stop reporting to the directory controllers before the session ends.
  if (controllers_.attach_back_ends)
    controllers_.attach_back_ends(false);
  // The video window ends its calls and lets its presenters go while the persona exists.
  video_hidden_.disconnect();
  if (video_frame_) {
    // The framework's threads may still ask for video renderers: they get none from now on.
    video_frame_->factory_destroyed();
    video_frame_->destroy();
  }
  // Only now: the window waits for its calls' ends, which reach its presenters through the
  // dispatcher that the waker drains. Gone earlier, an end not yet delivered when the exit
  // came (the sign-out's report runs before the dispatcher's drain) held the exit for the
  // window's whole 2 s bound.
  waker_.reset();
  // The controller closes its persona while every window it reports to still exists.
  owned_controller_.reset();
  video_frame_.reset();
  // The layouts are members: their windows go before they do.
  destroy_layouts();
}

Settings::WindowRect AppFrame::place_on_desktop(Settings::WindowRect r, int width, int height)
{
  r = Settings::clamp_window_rect(r);
  if (width > 0 && height > 0 && (r.left < 0 || r.top < 0 || r.left >= width || r.top >= height)) {
    r.right -= r.left;
    r.bottom -= r.top;
    r.left = r.top = 0;
  }
  // A window larger than the desktop could not be reached or moved.
  if (width > 0 && r.right - r.left > width)
    r.right = r.left + width;
  if (height > 0 && r.bottom - r.top > height)
    r.bottom = r.top + height;
  return r;
}

bool AppFrame::create()
{
  check_main_thread("create");
  auto display = Gdk::Display::get_default();
  if (!display)
    return false;
  Settings::WindowRect r{};
  if (stores_.application_read)
    r = stores_.application_read->get_application_window_rect();
  auto screen = get_screen();
  r = place_on_desktop(r, screen ? screen->get_width() : 0, screen ? screen->get_height() : 0);
  if (r.right > r.left && r.bottom > r.top) {
    move(r.left, r.top);
    resize(r.right - r.left, r.bottom - r.top);
  } else {
    resize(1, 1);
  }
  client_box().pack_start(area_, Gtk::PACK_EXPAND_WIDGET);
  get_child()->show();
  chrome().caption_widget().show();
  client_box().show();
  area_.show();
  // The header's band and the layout's own texts are drawn under the child windows.
  area_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context> &cr) {
        GUI::Rect rc{0, 0, area_.get_allocated_width(), area_.get_allocated_height()};
        if (header.visible())
          header.paint(cr, rc);
        if (GUI::ILayout *layout = current_layout())
          layout->paint(cr, area_, client_.content());
        return false;
      },
      false);
  client_.create();
  set_layout(&login_layout, kSignIn);
  set_layout(&normal_layout, kSignedIn);
  login_layout.create(area_);
  normal_layout.create(area_);
  login_layout.signal_command().connect([this](unsigned id) { handle_command(int(id)); });
  header.signal_my_contacts().connect([this] { handle_command(kShowMyContacts); });
  header.signal_recent_calls().connect([this] { handle_command(kShowRecentCalls); });
  header.signal_search_tab().connect([this] { handle_command(kShowSearchResults); });
  header.search_field.edit().signal_text_changed().connect(
      [this] { handle_command(kSearchChanged); });
  header.profile.signal_frame_message().connect(
      [this](unsigned id) { handle_message(int(id), 0, 0); });
  apply_size_request();
  create_video_window();
  tray.add_icon(get_title(), 11782, 16);
  tray.set_menu(0, kRestore);
  login_layout.show_stored_credentials();
  switch_to(kSignIn);
  realize();
  return true;
}

void AppFrame::watch_power_events()
{
  if (!power_)
    power_ =
        std::make_unique<PowerMonitor>([this](bool sleeping) { on_prepare_for_sleep(sleeping); });
}

void AppFrame::check_main_thread(const char *entry) const
{
  if (std::this_thread::get_id() == main_thread_)
    return;
  // A window touched off the main thread corrupts GTK's state; tests make it fatal.
  fprintf(stderr, "zuna: %s called off the main thread\n", entry);
  if (g_getenv("ZUNA_CHECK_THREADS"))
    abort();
}

namespace
{
struct Posted {
  std::weak_ptr<AppFrame *> frame;
  std::function<void(AppFrame &)> call;
};

// Plain GLib idle sources: safe to add from any thread, run in order on the main context.
// They go before redrawing, as a window's posted messages go before its painting: below the
// redraws, a video stage that takes longer to paint than its frame interval (a call, the leave
// poster after it) held every posted command back, the exit and the sign-out among them, for
// as long as it moved.
void post(std::weak_ptr<AppFrame *> frame, std::function<void(AppFrame &)> call)
{
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto *posted = static_cast<Posted *>(data);
        if (auto self = posted->frame.lock(); self && *self)
          posted->call(**self);
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(frame), std::move(call)},
      [](gpointer data) { delete static_cast<Posted *>(data); });
}
} // namespace

void AppFrame::post_call(std::function<void(AppFrame &)> call)
{
  post(self_, std::move(call));
}

void AppFrame::post_message(int message, long wparam, long lparam)
{
  post_call([message, wparam, lparam](AppFrame &f) { f.handle_message(message, wparam, lparam); });
}

void AppFrame::post_command(int command)
{
  post_call([command](AppFrame &f) { f.handle_command(command); });
}

void AppFrame::wake_dispatcher()
{
  // The waker queues one drain of the dispatcher on the main context, whatever the burst.
  if (waker_)
    waker_->wake();
}

void AppFrame::handle_message(int message, long wparam, long lparam)
{
  check_main_thread("message");
  if (destroyed_)
    return;
  switch (message) {
  case kShowAlert:
  case kShowDialog: {
    auto *dialog = reinterpret_cast<GUI::IModelessDialogUI *>(wparam);
    if (message == kShowAlert)
      dialog->show(this, lparam != 0, false);
    else
      dialog->show(this, (lparam & 0x10000) != 0, (lparam & 1) != 0);
    break;
  }
  case kCallLater:
    // A chat or alert done with: closing destroys its window, then it deletes itself.
    reinterpret_cast<GUI::IModelessDialogUI *>(wparam)->close();
    break;
  case kShowLayout:
    switch_to(int(wparam));
    queue_draw();
    break;
  case kShowMainWindow:
    if (wparam)
      restore_from_tray();
    else
      hide_to_tray();
    break;
  case kSetLayered:
    notifications.set_layered(wparam != 0);
    for (Gtk::Widget *w :
         {static_cast<Gtk::Widget *>(&search_results), static_cast<Gtk::Widget *>(&my_contacts),
          static_cast<Gtk::Widget *>(&recent_calls)})
      w->queue_draw();
    break;
  case kWakeDispatcher:
    wake_dispatcher();
    break;
  case kSignOutRequest:
    handle_command(kSignOutShort);
    break;
  case kShowVideoWindow:
    if (controllers_.show_video_window) {
      controllers_.show_video_window();
    } else if (video_frame_) {
      if (!video_frame_->get_visible() && video_frame_->show_frame())
        show_self_view();
      video_frame_->present();
    }
    break;
  case kSettingsDialog:
    open_settings_dialog();
    break;
  default:
    break;
  }
}

void AppFrame::handle_command(int command)
{
  check_main_thread("command");
  if (destroyed_)
    return;
  switch (command) {
  case kOk:
    if (auto *layout = current_layout())
      layout->on_ok();
    break;
  case kCancel:
    if (auto *layout = current_layout())
      layout->on_cancel();
    break;
  case kQuit:
    quit();
    break;
  case kSignOutShort:
  case kSignOut:
    sign_out();
    break;
  case kSearchChanged:
    client_.on_search_text_changed();
    break;
  case kShowMyContacts:
    client_.show_list(ClientArea::kMyContacts);
    break;
  case kShowRecentCalls:
    client_.show_list(ClientArea::kRecentCalls);
    break;
  case kShowSearchResults:
    client_.show_list(ClientArea::kSearchResults);
    break;
  case kAdvanced:
    login_layout.on_advanced(this);
    break;
  case kForgetSignIn:
    login_layout.on_clear_sign_in();
    break;
  case kRememberUser:
  case kRememberPassword:
  case kAutomatic:
    login_layout.on_command(unsigned(command));
    break;
  case kRestore:
    restore_from_tray();
    break;
  case kExit:
    exit_application();
    break;
  default:
    break;
  }
}

void AppFrame::exit_application()
{
  exit_requested_ = true;
  const int state = controllers_.login ? controllers_.login->get_state() : LOGGED_OUT;
  if (state == LOGGED_IN)
    post_command(kSignOut);
  else if (state == MANUAL_LOGGING_IN || state == AUTO_LOGGING_IN)
    post_command(kCancel);
  else
    post_command(kQuit);
}

void AppFrame::sign_out()
{
  // Each closed chat deletes itself: none may stay listed for a later close.
  for (GUI::IModelessDialogUI *chat : std::list<GUI::IModelessDialogUI *>(chats_))
    chat->close();
  chats_.clear();
  show_unread();
  // The calls end with the session: the call window closes as the user's close would.
  if (video_frame_)
    video_frame_->close_window();
  if (controllers_.login)
    controllers_.login->sign_out();
  // Stored while the framework's threads sign out: each store waits for the disk.
  save_window_positions();
}

void AppFrame::on_sign_in_started()
{
  post_call([](AppFrame &f) {
    f.check_main_thread("on_sign_in_started");
    f.login_layout.enable(false);
    f.login_layout.clear_user_texts();
    f.queue_draw();
  });
}

void AppFrame::on_sign_in_progress(const Glib::ustring &text)
{
  post_call([text](AppFrame &f) {
    f.check_main_thread("on_sign_in_progress");
    f.login_layout.show_status_text(text);
  });
}

void AppFrame::on_signed_in()
{
  post_call([](AppFrame &f) {
    f.check_main_thread("on_signed_in");
    if (f.controllers_.signed_in_profile) {
      const Profile p = f.controllers_.signed_in_profile();
      f.header.set_profile(p.presence, p.display_name,
                           p.find_me_uri.empty() ? p.uri : p.find_me_uri);
    }
    if (f.controllers_.upgrade_address) {
      const Glib::ustring address = f.controllers_.upgrade_address();
      if (!address.empty())
        f.header.append_notification(16385, [&f, address](unsigned) { f.open_link(address); });
    }
    f.client_.show_list(ClientArea::kMyContacts);
    if (f.controllers_.attach_back_ends)
      f.controllers_.attach_back_ends(true);
    f.post_message(kShowLayout, kSignedIn);
    if (f.stores_.application_read && f.stores_.application_read->show_self_view_on_startup())
      f.handle_message(kShowVideoWindow, 0, 0);
  });
}

void AppFrame::on_sign_in_failed(const Glib::ustring &message)
{
  post_call([message](AppFrame &f) {
    f.check_main_thread("on_sign_in_failed");
    f.login_layout.set_user_texts(text_or(12379, "Login failed"), message, {});
    f.clean_up_after_sign_in();
  });
}

void AppFrame::on_sign_in_retry_wait(const Glib::ustring &message)
{
  post_call([message](AppFrame &f) {
    f.check_main_thread("on_sign_in_retry_wait");
    f.login_layout.set_user_texts(text_or(12379, "Login failed"), message, {});
    f.clean_up_after_sign_in();
    // After the switch to the sign-in form that the clean-up posted: showing the form enables
    // it and hides its status line.
    f.post_call([](AppFrame &f) {
      f.login_layout.enable(false);
      f.login_layout.show_status_text(text_or(12430, "Waiting for next login attempt..."));
      f.queue_draw();
    });
  });
}

void AppFrame::on_sign_in_cancelled()
{
  post_call([](AppFrame &f) {
    f.check_main_thread("on_sign_in_cancelled");
    f.login_layout.clear_user_texts();
    f.clean_up_after_sign_in();
  });
}

void AppFrame::on_signed_out()
{
  post_call([](AppFrame &f) {
    f.check_main_thread("on_signed_out");
    f.login_layout.clear_user_texts();
    f.clean_up_after_sign_in();
  });
}

void AppFrame::clean_up_after_sign_in()
{
  if (controllers_.attach_back_ends)
    controllers_.attach_back_ends(false);
  client_.hide_lists();
  login_layout.hide_status_text();
  // Leaving, the program shows no sign-in form on its way out.
  if (exit_requested_) {
    post_command(kQuit);
    return;
  }
  post_message(kShowLayout, kSignIn);
}

bool AppFrame::dispatch_conference(Kez::Conference *conference)
{
  return show_conference(conference, false);
}

bool AppFrame::dispatch_internal_conference(Kez::Conference *conference)
{
  return show_conference(conference, true);
}

bool AppFrame::show_conference(Kez::Conference *conference, bool internal)
{
  check_main_thread("dispatch_conference");
  header.search_field.edit().clear_text();
  grab_focus();
  bool shown = false;
  if (controllers_.show_conference) {
    shown = controllers_.show_conference(conference);
  } else if (video_frame_ && conference) {
    video_frame_->set_conference(conference, internal);
    shown = true;
  } else {
    // No video window: an answered call still goes on, with sound only.
    std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
    if (logger)
      LogStatement(*logger, kInfo) << "AppFrame: no video window for the call";
  }
  // Started only for a call the video window took: its end is what stops them again.
  if (!shown)
    return false;
  cpu_monitor.set_active(true);
  full_screen_monitor.set_active(true);
  return true;
}

void AppFrame::create_video_window()
{
  // The window needs a ringing provider and the main thread's dispatcher; without GL there is
  // none, and calls go on with sound only.
  if (video_frame_ || !controllers_.ringing || !controllers_.dispatcher)
    return;
  video_factory_ = std::make_unique<Zunaui::FrameFactory>();
  auto *dispatcher =
      reinterpret_cast<KezDispatcher *>(Kez::detail::Access::handle(controllers_.dispatcher));
  video_frame_.reset(video_factory_->create_frame(controllers_.ringing, this, dispatcher));
  if (video_frame_)
    video_frame_->set_title(text_or(12382, "Video"));
  if (video_frame_ && !video_frame_->create())
    video_frame_.reset();
  if (!video_frame_)
    return;
  Settings::WindowRect r{};
  if (stores_.application_read)
    r = stores_.application_read->get_video_window_rect();
  auto screen = get_screen();
  r = place_on_desktop(r, screen ? screen->get_width() : 0, screen ? screen->get_height() : 0);
  if (r.right > r.left && r.bottom > r.top)
    video_frame_->place({r.left, r.top, r.right, r.bottom});
  // Closed by the user or by a sign-out, the window is where the next call shows it.
  // Stored on the next turn of the loop: a sign-out hides it on its way to the framework.
  video_hidden_ = video_frame_->signal_hide().connect(
      [this] { post_call([](AppFrame &f) { f.save_video_window_rect(); }); });
}

void AppFrame::toggle_self_view()
{
  if (ISelfViewControl *self_view = controllers_.self_view)
    self_view->is_self_view_shown() ? self_view->stop_self_view() : self_view->start_self_view();
}

void AppFrame::show_self_view()
{
  if (controllers_.self_view && !controllers_.self_view->is_self_view_shown())
    controllers_.self_view->start_self_view();
}

void AppFrame::hide_self_view()
{
  if (controllers_.self_view && controllers_.self_view->is_self_view_shown())
    controllers_.self_view->stop_self_view();
}

void AppFrame::on_conference_ended(bool)
{
  check_main_thread("on_conference_ended");
  cpu_monitor.set_active(false);
  full_screen_monitor.set_active(false);
  notifications.hide_duo_alert();
  // The call's pictures and buffers are freed as its media stop; the allocator keeps such pages
  // unless asked, and the resident size would then hold each call's high-water mark.
  static bool trim_pending = false;
  if (!trim_pending) {
    trim_pending = true;
    Glib::signal_timeout().connect_once(
        [] {
          trim_pending = false;
          malloc_trim(0);
        },
        1000);
  }
}

void AppFrame::on_process_cpu_warning()
{
  check_main_thread("on_process_cpu_warning");
  std::unique_ptr<Kez::Conference> conference(
      controllers_.first_conference ? controllers_.first_conference() : nullptr);
  if (!conference)
    return;
  const std::string before = conference->get_resolution_preferences();
  std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
  for (const auto &[from, to] : {std::pair{"High", "Medium"}, std::pair{"Medium", "Low"}}) {
    if (g_ascii_strcasecmp(before.c_str(), from) == 0) {
      conference->set_resolution_preferences(to);
      if (logger)
        LogStatement(*logger, LogStatement::kAudit)
            << "CPU resource warning, reducing resolution preferences to " << to;
      break;
    }
  }
  if (g_ascii_strcasecmp(before.c_str(), "Low") != 0)
    notifications.warn_high_usage();
}

void AppFrame::on_system_cpu_warning()
{
  check_main_thread("on_system_cpu_warning");
  std::unique_ptr<Kez::Conference> conference(
      controllers_.first_conference ? controllers_.first_conference() : nullptr);
  if (!conference)
    return;
  notifications.warn_low_resources();
  std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
  if (logger)
    LogStatement(*logger, LogStatement::kAudit) << "System CPU resource warning";
}

void AppFrame::on_full_screen_window(unsigned long window)
{
  check_main_thread("on_full_screen_window");
  std::unique_ptr<Kez::Conference> conference(
      controllers_.first_conference ? controllers_.first_conference() : nullptr);
  // The window the call already presents is not offered again.
  if (!conference || conference->get_presentation_window_id() == window)
    return;
  notifications.show_duo_alert(conference.get(), window);
}

bool AppFrame::open_chat_dialog(Kez::ImConference *conference, bool activate)
{
  check_main_thread("open_chat_dialog");
  if (!controllers_.make_chat)
    return false;
  // The conversation with that party goes on in the chat that has it.
  if (conference) {
    const std::string address = conference->contact.get().uri.get();
    for (GUI::IModelessDialogUI *open : chats_)
      if (auto *window = dynamic_cast<GUI::Dialog::Chat *>(open))
        if (window->get_window() && GUI::same_address(window->remote_uri(), address)) {
          window->bring_back(activate);
          return true;
        }
  }
  GUI::IModelessDialogUI *chat = controllers_.make_chat(conference, this);
  if (!chat)
    return false;
  if (auto *window = dynamic_cast<GUI::Dialog::Chat *>(chat)) {
    window->set_unread_listener([this] { show_unread(); });
    window->set_message_notifier([this](const Glib::ustring &sender, const Glib::ustring &line,
                                        std::function<void()> on_click) {
      if (!message_notifier_)
        message_notifier_ = GUI::make_desktop_notifier(get_title());
      message_notifier_->notify(sender, line, 1, kMessageNotificationMs, std::move(on_click));
    });
  }
  chats_.push_back(chat);
  show_dialog_later(chat, activate, false);
  return true;
}

bool AppFrame::open_chat(Kez::ImConference *conference)
{
  header.search_field.edit().clear_text();
  grab_focus();
  return open_chat_dialog(conference, true);
}

bool AppFrame::open_incoming_chat(Kez::ImConference *conference)
{
  return open_chat_dialog(conference, false);
}

Kez::RendererFactory *AppFrame::create_renderer_factory()
{
  // Video goes to the conference video window once it exists.
  if (video_frame_)
    if (Kez::RendererFactory *factory = video_frame_->get_renderer_factory())
      return factory;
  return new Kez::DefaultRendererFactory();
}

void AppFrame::show_dialog_later(GUI::IModelessDialogUI *dialog, bool activate, bool second)
{
  post_message(kShowDialog, long(reinterpret_cast<intptr_t>(dialog)),
               (activate ? 0x10000 : 0) | (second ? 1 : 0));
}

void AppFrame::show_alert_later(GUI::IModelessDialogUI *alert, bool flag)
{
  post_message(kShowAlert, long(reinterpret_cast<intptr_t>(alert)), flag ? 1 : 0);
}

void AppFrame::call_later(GUI::IModelessDialogUI *dialog)
{
  post_message(kCallLater, long(reinterpret_cast<intptr_t>(dialog)));
}

void AppFrame::on_dialog_closed(GUI::IModelessDialogUI *dialog)
{
  check_main_thread("on_dialog_closed");
  for (auto it = chats_.begin(); it != chats_.end(); ++it) {
    if (*it == dialog) {
      // Kept with its conversation while the program is signed in.
      if (auto *chat = dynamic_cast<GUI::Dialog::Chat *>(dialog)) {
        chat->put_away();
        return;
      }
      chats_.erase(it);
      call_later(dialog);
      return;
    }
  }
}

void AppFrame::show_unread()
{
  int unread = 0;
  for (GUI::IModelessDialogUI *open : chats_)
    if (auto *chat = dynamic_cast<GUI::Dialog::Chat *>(open))
      unread += chat->unread();
  const Glib::ustring count = std::to_string(unread);
  tray.set_tooltip(unread > 0
                       ? get_title() + "\n" + GUI::Dialog::format_s(string_resource(28680), count)
                       : get_title());
  const bool listed =
      std::any_of(header.notification_strip.notifications().begin(),
                  header.notification_strip.notifications().end(),
                  [](const GUI::NotificationPanel::Record &r) { return r.text_id == 28681; });
  if (unread > 0 && !listed) {
    header.append_notification(28681, [this](unsigned) {
      for (GUI::IModelessDialogUI *open : chats_)
        if (auto *chat = dynamic_cast<GUI::Dialog::Chat *>(open))
          if (chat->unread() > 0)
            chat->bring_back(true);
    });
    lay_out_client_area();
  } else if (unread == 0 && listed) {
    header.notification_strip.remove(28681);
    lay_out_client_area();
  }
}

void AppFrame::on_prepare_for_sleep(bool sleeping)
{
  check_main_thread("on_prepare_for_sleep");
  if (!sleeping || !controllers_.login || controllers_.login->get_state() != LOGGED_IN)
    return;
  if (controllers_.sign_in_failure)
    controllers_.sign_in_failure(kStandbyReason, "na");
}

void AppFrame::open_settings_dialog()
{
  if (!stores_.all)
    return;
  Settings::ValueMap current, defaults;
  stores_.all->read_settings_values(current);
  stores_.all->read_default_values(defaults);
  const bool in_call = controllers_.in_call && controllers_.in_call();
  // The device lists come from the controller itself, never through the value maps.
  GUI::Dialog::Settings dialog(current, defaults, in_call, controllers_.devices);
  if (dialog.DoModal(this) == GUI::Dialog::Settings::kOk)
    stores_.all->store_settings_values(dialog.changes());
}

void AppFrame::open_link(const Glib::ustring &uri)
{
  std::string error;
  if (!Port::Shell::open_uri(uri.raw(), error))
    g_debug("link not opened: %s", error.c_str());
}

void AppFrame::hide_to_tray()
{
  header.search_field.edit().clear_text();
  // Without a notification area to come back from, the window is iconified instead.
  const auto result = tray.hide_window();
  notifications.set_frame_state(result == GUI::TrayIconImpl::kHiddenInTray ? kTrayHidden
                                                                           : kTrayMinimised);
}

void AppFrame::restore_from_tray()
{
  tray.restore_window();
  notifications.set_frame_state(kTrayRestored);
  if (controllers_.recent_calls && controllers_.recent_calls->count_new_missed_calls(true) > 0)
    handle_command(kShowRecentCalls);
}

void AppFrame::on_after_switch(int, int, bool header_shown)
{
  client_.after_switch(current_layout(), header_shown);
  apply_size_request();
  if (!iconified_)
    lay_out_client_area();
  if (is_active())
    grab_focus();
}

GUI::Size AppFrame::least_size()
{
  int width = 330, height = client_.minimum_height();
  // The sign-in form as the font in use needs it, inside the client area's 4-pixel margins.
  if (current_layout() == &login_layout) {
    const Zunaui::FrameChrome::Metrics &m = chrome().metrics();
    const GUI::Size form = login_layout.minimum_content_size();
    width = std::max(width, form.cx + 8 + 2 * m.border);
    height = std::max(height, form.cy + 4 + m.caption + m.border);
  }
  return GUI::Size{width, height};
}

void AppFrame::apply_size_request()
{
  const GUI::Size least = least_size();
  set_size_request(least.cx, least.cy);
}

GUI::Size AppFrame::client_size_of(int width, int height)
{
  const Zunaui::FrameChrome::Metrics &m = chrome().metrics();
  return GUI::Size{std::max(0, width - 2 * m.border), std::max(0, height - m.caption - m.border)};
}

void AppFrame::lay_out_client_area()
{
  GUI::Size size{area_.get_allocated_width(), area_.get_allocated_height()};
  if (size.cx <= 1 || size.cy <= 1)
    size = client_size_of(get_width(), get_height());
  client_.layout(current_layout(), GUI::Rect{0, 0, size.cx, size.cy});
  // The form's widgets measure with their final style only once shown: the window follows.
  if (current_layout() == &login_layout) {
    const GUI::Size least = least_size();
    int width = 0, height = 0;
    get_size_request(width, height);
    if (least.cx != width || least.cy != height)
      post_call([](AppFrame &f) { f.apply_size_request(); });
  }
}

void AppFrame::show_caption_menu(GdkEventButton *event)
{
  caption_menu_.popup_at_pointer(reinterpret_cast<GdkEvent *>(event));
}

void AppFrame::on_size_allocate(Gtk::Allocation &allocation)
{
  // The children's places and sizes are set before the area hands out its allocation: asked
  // for after it, inside this allocation, GTK drops the request and the children stay
  // unallocated (blank) until the window's size changes.
  if (!destroyed_ && current_layout()) {
    const GUI::Size size = client_size_of(allocation.get_width(), allocation.get_height());
    client_.layout(current_layout(), GUI::Rect{0, 0, size.cx, size.cy});
  }
  Gtk::Window::on_size_allocate(allocation);
}

bool AppFrame::on_window_state_event(GdkEventWindowState *event)
{
  iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !tray.window_hidden())
    notifications.set_frame_state(iconified_ ? kTrayMinimised : kTrayRestored);
  return Gtk::Window::on_window_state_event(event);
}

bool AppFrame::on_draw(const Cairo::RefPtr<Cairo::Context> &cr)
{
  // The frame leaves the client area clear; the controls sit on the dialogs' light gradient.
  chrome().paint_frame(cr, get_allocated_width(), get_allocated_height());
  const Zunaui::FrameChrome::Metrics &m = chrome().metrics();
  const GUI::Size client = client_size_of(get_allocated_width(), get_allocated_height());
  cr->save();
  cr->translate(m.border, m.caption);
  GUI::paint_dialog_background(cr, GUI::Rect{0, 0, client.cx, client.cy}, client.cy);
  cr->restore();
  return Gtk::Window::on_draw(cr);
}

bool AppFrame::on_key_press_event(GdkEventKey *event)
{
  // Typing anywhere in the signed-in window goes to the search field.
  if (header.visible() && !header.search_field.edit().has_focus() && event->string &&
      event->length > 0 && g_unichar_isprint(gdk_keyval_to_unicode(event->keyval))) {
    header.search_field.edit().grab_focus();
    return header.search_field.edit().event(reinterpret_cast<GdkEvent *>(event));
  }
  return Gtk::Window::on_key_press_event(event);
}

void AppFrame::save_video_window_rect()
{
  if (!video_frame_ || !stores_.application_write)
    return;
  if (auto window = video_frame_->get_window())
    if (window->get_state() &
        (Gdk::WINDOW_STATE_ICONIFIED | Gdk::WINDOW_STATE_MAXIMIZED | Gdk::WINDOW_STATE_FULLSCREEN))
      return;
  if (const auto r = video_frame_->placement())
    stores_.application_write->set_video_window_rect({r->left, r->top, r->right, r->bottom});
}

void AppFrame::save_window_positions()
{
  if (controllers_.save_video_window)
    controllers_.save_video_window();
  else
    save_video_window_rect();
  auto window = get_window();
  if (!window || !stores_.application_write)
    return;
  const auto state = window->get_state();
  if (state &
      (Gdk::WINDOW_STATE_ICONIFIED | Gdk::WINDOW_STATE_MAXIMIZED | Gdk::WINDOW_STATE_WITHDRAWN))
    return;
  if (!get_visible())
    return;
  int x = 0, y = 0, w = 0, h = 0;
  get_position(x, y);
  get_size(w, h);
  stores_.application_write->set_application_window_rect({x, y, x + w, y + h});
}

void AppFrame::quit()
{
  save_window_positions();
  notifications.close_current_alert();
  destroyed_ = true;
  hide();
  if (on_destroyed_)
    on_destroyed_();
}

bool AppFrame::on_delete_event(GdkEventAny *)
{
  // Closing hides the window; the program ends only through the exit command.
  hide_to_tray();
  return true;
}
} // namespace Rux
