// The program's main window and the owner of its parts: the header, the two layouts, the list
// windows and the alert factory. Requests from other threads and objects become calls queued
// to the main context, in order; their ids are the window's message and command numbers.
#pragma once

#include "app_controller.h"
#include "controller_interfaces.h"
#include "cpu_usage_monitor.h"
#include "full_screen_monitor.h"
#include "fullscreen_duo_controller.h"
#include "directory_controllers.h"
#include "header.h"
#include "incoming_conference_controller.h"
#include "ipc.h"
#include "layout_manager.h"
#include "login.h"
#include "my_contacts_window.h"
#include "notification_factory.h"
#include "placing_fixed.h"
#include "recent_calls_window.h"
#include "rux_controls.h"
#include "rux_dialogs.h"
#include "rux_frame.h"
#include "rux_frame_ids.h"
#include "rux_login.h"
#include "rux_settings.h"
#include "search_results_window.h"
#include "tray_icon.h"
#include "zunaui-frame-window.h"
#include "zunaui-frame.h"
#include "winmm_audio_controller.h"

#include <gtkmm/fixed.h>
#include <gtkmm/menu.h>
#include <gtkmm/window.h>

#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace Kez
{
class Dispatcher;
class MainContextWaker;
} // namespace Kez

namespace Rux
{
class PowerMonitor;

class AppFrame : public Zunaui::FrameWindowImpl<AppFrame>,
                 public LayoutManager,
                 public IApplicationUI,
                 public ILoginUIListener,
                 public IConferenceDispatchControl,
                 public IRendererFactoryProvider,
                 public Zunaui::IConferenceControl,
                 public GUI::IAsyncDialogFactory,
                 public GUI::IDialogListener,
                 public ILayeredControl,
                 public GUI::ITrayIconListener,
                 public IPC::IRequestHandler,
                 public ICpuUsageListener,
                 public IFullScreenListener
{
  // First of the members: the parts below are made with what these give.
  std::unique_ptr<AppController> owned_controller_;
  std::unique_ptr<FullscreenDuoController> owned_duo_;
  // With the owned controller: contacts, presence, recent calls and search.
  std::unique_ptr<DirectoryControllers> directory_;
  std::unique_ptr<IncomingConferenceController> owned_incoming_;
  std::unique_ptr<WinMMAudioController> owned_audio_;

public:
  // The window's messages and commands (rux_frame_ids.h), as AppFrame::kExit and so on.
  using enum FrameMessage;
  using enum FrameCommand;
  // Sign-out reason of a machine going to sleep.
  static constexpr int kStandbyReason = 12;

  // The settings store's interfaces the window reads and writes.
  struct Stores {
    Settings::IAllSettings *all = nullptr;
    Settings::ILoginRead *login_read = nullptr;
    Settings::ILoginWrite *login_write = nullptr;
    Settings::IApplicationRead *application_read = nullptr;
    Settings::IApplicationWrite *application_write = nullptr;
    Settings::INotificationsRead *notifications_read = nullptr;
    Settings::INotificationsWrite *notifications_write = nullptr;
    template <class T> static Stores of(T &store)
    {
      return Stores{&store, &store, &store, &store, &store, &store, &store};
    }
  };

  // The signed-in account as the profile panel shows it.
  struct Profile {
    Glib::ustring display_name, uri, find_me_uri;
    int presence = 1;
  };

  // The controllers and the framework session; each may be missing (null or empty).
  struct Controllers {
    ILoginControl *login = nullptr;
    IInitiateConferenceControl *calls = nullptr;
    IDeviceListProvider *devices = nullptr;
    ISearchControl *search = nullptr;
    IPresenceControl *presence = nullptr;
    IMyContactsControl *my_contacts = nullptr;
    IRecentCallsControl *recent_calls = nullptr;
    IIncomingConferenceControl *incoming = nullptr;
    IAudioControl *audio = nullptr;
    IFullscreenDuoControl *duo = nullptr;
    // The application controller's dispatcher: its queued events run on the main context.
    Kez::Dispatcher *dispatcher = nullptr;
    // The conference video window's ringback (the sound controller) and the persona's self view.
    Zunaui::IRingingProvider *ringing = nullptr;
    ISelfViewControl *self_view = nullptr;
    // The login controller's failure handler (reason, phrase).
    std::function<void(int, const std::string &)> sign_in_failure;
    std::function<Profile()> signed_in_profile;
    // The offered upgrade's address, or empty.
    std::function<Glib::ustring()> upgrade_address;
    // Whether the persona has a call going on.
    std::function<bool()> in_call;
    // Hands a call to a video window of the caller's own instead of the conference video window
    // (tests); false when it cannot show it.
    std::function<bool(Kez::Conference *)> show_conference;
    // The persona's first call: a new wrapper the caller deletes, or null.
    std::function<Kez::Conference *()> first_conference;
    // A chat dialog for an instant-message conference, or null.
    std::function<GUI::IModelessDialogUI *(Kez::ImConference *, GUI::IDialogListener *)> make_chat;
    // The video window: shown (true when it is), its rectangle saved.
    std::function<bool()> show_video_window;
    std::function<void()> save_video_window;
    // The back ends handed to the directory controllers after sign-in, cleared after it ends.
    std::function<void(bool)> attach_back_ends;
  };

  // The program's frame: owns the application controller, whose settings store it uses.
  AppFrame();
  // Over the given stores and controllers, which outlive the frame (tests).
  AppFrame(Stores stores, Controllers controllers);
  ~AppFrame() override;
  // The owned application controller (null when made over given controllers).
  AppController *application_controller() { return owned_controller_.get(); }
  IncomingConferenceController *incoming_controller() { return owned_incoming_.get(); }
  // After create(): a stored automatic sign-in starts.
  void start();

  // Places the window from the stored rectangle and builds its children; false when there is
  // no display to put it on.
  bool create();
  // Called once the window is gone (after quit): the caller ends its main loop.
  void set_on_destroyed(std::function<void()> callback) { on_destroyed_ = std::move(callback); }
  // Watches the machine going to sleep (logind over the system bus); without a bus, nothing.
  void watch_power_events();

  // Any thread: queued to the main context, run there in order.
  void post_message(int message, long wparam, long lparam = 0);
  void post_command(int command);

  // IApplicationUI (any thread)
  void show_main_window(bool show) override { post_message(kShowMainWindow, show ? 1 : 0); }
  void wake_dispatcher() override;
  void request_exit() override { post_command(kExit); }
  void reserved() override {}
  void show_signed_in_layout() override { post_message(kShowLayout, 1); }

  // ILoginUIListener (any thread: handed to the main context in order)
  void on_sign_in_started() override;
  void on_sign_in_progress(const Glib::ustring &text) override;
  void on_signed_in() override;
  void on_sign_in_failed(const Glib::ustring &message) override;
  void on_sign_in_retry_wait(const Glib::ustring &message) override;
  void on_sign_in_cancelled() override;
  void on_signed_out() override;

  // IConferenceDispatchControl (main thread)
  bool dispatch_conference(Kez::Conference *conference) override;
  bool dispatch_internal_conference(Kez::Conference *conference) override;
  bool open_chat(Kez::ImConference *conference) override;
  bool open_incoming_chat(Kez::ImConference *conference) override;
  // The conference video window's call ended (flag: passed on, unused): the monitors stop and
  // an open presentation offer closes.
  void on_conference_ended(bool flag) override;
  // Zunaui::IConferenceControl: the persona's self view (main thread).
  void toggle_self_view() override;
  void show_self_view() override;
  void hide_self_view() override;
  // The conference video window (null without a display or GL), made by create().
  Zunaui::Frame *video_frame() { return video_frame_.get(); }

  // ICpuUsageListener, IFullScreenListener (main thread): acted on only during a call.
  void on_process_cpu_warning() override;
  void on_system_cpu_warning() override;
  void on_full_screen_window(unsigned long window) override;

  // IRendererFactoryProvider: the framework's default factory until the video window has one.
  Kez::RendererFactory *create_renderer_factory() override;

  // GUI::IAsyncDialogFactory (any thread)
  void show_dialog_later(GUI::IModelessDialogUI *dialog, bool activate, bool second) override;
  void show_alert_later(GUI::IModelessDialogUI *alert, bool flag) override;
  void call_later(GUI::IModelessDialogUI *dialog) override;

  // GUI::IDialogListener
  void on_dialog_closed(GUI::IModelessDialogUI *dialog) override;

  // ILayeredControl (any thread)
  void set_layered_later(bool layered) override { post_message(kSetLayered, layered ? 1 : 0); }

  // IPC::IRequestHandler
  void on_exit_request() override { request_exit(); }
  void on_show_request() override { show_main_window(true); }

  // The machine is about to sleep (true) or woke up (false).
  void on_prepare_for_sleep(bool sleeping);

  bool exit_requested() const { return exit_requested_; }
  bool destroyed() const { return destroyed_; }
  // Hidden in the notification area (no taskbar entry).
  bool hidden_in_tray() const { return tray.window_hidden(); }

  // The stored rectangle moved onto the desktop: a top-left corner outside it goes to (0, 0).
  static Settings::WindowRect place_on_desktop(Settings::WindowRect rect, int desktop_width,
                                               int desktop_height);

private:
  Stores stores_;
  Controllers controllers_;
  const std::thread::id main_thread_;

public:
  // The parts, in the order they are made; public for the tests.
  GUI::Header header;
  GUI::Layout::Login login_layout;
  GUI::Layout::Normal normal_layout;
  GUI::NotificationFactory notifications;
  GUI::PbSearchResultsWindow search_results;
  GUI::MyContactsWindow my_contacts;
  GUI::RecentCallsWindow recent_calls;
  GUI::TrayIconImpl tray;
  // Watch the machine while calls are shown.
  CpuUsageMonitor cpu_monitor;
  FullScreenMonitor full_screen_monitor;
  ClientArea &client_area() { return client_; }

  // GUI::ITrayIconListener
  void on_tray_command(int command) override { handle_command(command); }

protected:
  bool on_delete_event(GdkEventAny *event) override;
  void on_size_allocate(Gtk::Allocation &allocation) override;
  bool on_window_state_event(GdkEventWindowState *event) override;
  bool on_key_press_event(GdkEventKey *event) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override;
  void on_after_switch(int old_index, int new_index, bool header_shown) override;

private:
  AppFrame(bool own_controller, Stores stores, Controllers controllers);
  void handle_message(int message, long wparam, long lparam);
  void handle_command(int command);
  // Runs call on the main context after the requests queued before it.
  void post_call(std::function<void(AppFrame &)> call);
  // Every entry point runs on the thread that made the frame; a stray call is reported.
  void check_main_thread(const char *entry) const;
  void exit_application();
  void sign_out();
  void clean_up_after_sign_in();
  void hide_to_tray();
  void restore_from_tray();
  void lay_out_client_area();
  void open_settings_dialog();
  void open_link(const Glib::ustring &uri);
  void save_window_positions();
  void save_video_window_rect();
  void quit();
  bool open_chat_dialog(Kez::ImConference *conference, bool activate);
  // The tray's tooltip and the header's notice tell of messages nobody has read yet.
  void show_unread();
  // The window's least size: 330 pixels wide and the client area's height, or what the sign-in
  // form needs with the font in use.
  void apply_size_request();
  GUI::Size least_size();
  bool show_conference(Kez::Conference *conference, bool internal);
  void create_video_window();
  static Controllers controllers_of(AppController &controller, DirectoryControllers &directory,
                                    IFullscreenDuoControl *duo,
                                    IncomingConferenceController &incoming, IAudioControl &audio);
  static Profile signed_in_profile(AppController &controller);
  // The signed-in account's own address: the provisioned one, else the name and domain signed
  // in with, as the call agent completes a typed address with that domain.
  static std::string own_address(AppController &controller);

  // The window's size less the drawn frame around the client area.
  GUI::Size client_size_of(int width, int height);
  void show_caption_menu(GdkEventButton *event);

  GUI::PlacingFixed area_;
  ClientArea client_;
  Gtk::Menu caption_menu_;
  std::function<void()> on_destroyed_;
  bool exit_requested_ = false;
  bool destroyed_ = false;
  bool iconified_ = false;
  std::list<GUI::IModelessDialogUI *> chats_;
  // The desktop notifications of messages in chats the user is not looking at; made on first use.
  std::unique_ptr<GUI::IBalloonNotifier> message_notifier_;
  std::unique_ptr<PowerMonitor> power_;
  std::unique_ptr<Zunaui::FrameFactory> video_factory_;
  std::unique_ptr<Zunaui::Frame> video_frame_;
  sigc::connection video_hidden_;
  std::unique_ptr<Kez::MainContextWaker> waker_;
  // Queued calls hold this; they do nothing once the frame is gone.
  std::shared_ptr<AppFrame *> self_;
};
} // namespace Rux
