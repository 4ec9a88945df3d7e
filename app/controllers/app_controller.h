// The part of the main window that talks to the framework for the user: it owns the current
// persona and factory (replaced at each sign-in), the settings store and the retry wait, is the
// sign-in state machine and the main thread's framework dispatcher.
#pragma once

#include "controller_interfaces.h"
#include "datastore_manager.h"
#include "ipc.h"
#include "login_controller.h"
#include "rux_controls.h"

#include "cxxkez.h"

#include <array>
#include <memory>
#include <string>

namespace Rux
{
// Our own version, compared with the one the server offers.
inline constexpr std::array<unsigned, 4> kProgramVersion{4, 0, 1, 7438};

// True when offered reads as four numbers separated by single characters and is above ours.
bool is_newer_version(const std::string &offered);

// The auto-start entry's command: the path quoted unless it already starts with a quote, then
// " /logon".
std::string autostart_command(const std::string &program_path);
// Writes (replacing it atomically) or removes <config_dir>/autostart/zuna.desktop, which starts
// program_path with /logon at the desktop's log-in. Empty program_path: the installed program,
// which is this one when it runs from an install; run from a build folder nothing is written
// (an entry there stays). Empty config_dir: $XDG_CONFIG_HOME. False when no entry was written
// or the file could not be removed.
bool set_autostart(bool on, const std::string &program_path = "",
                   const std::string &config_dir = "");

class AppController : public Kez::DispatcherBase,
                      public LoginController,
                      public IInitiateConferenceControl,
                      public ISelfViewControl,
                      public IConfigurationProvider,
                      public IUpgradeProvider,
                      public IApplicationControl,
                      public IDeviceListProvider,
                      public IPC::IRequestHandler
{
public:
  // Each may be null. wait: the retry wait's clock (null: the real one).
  AppController(IConferenceDispatchControl *dispatch, IConferenceListenerProvider *listeners,
                IRendererFactoryProvider *renderers, IWaitClock *wait_clock = nullptr,
                const std::string &machine_id_file = "/etc/machine-id");
  // Main thread. Closes the persona while the main context keeps running.
  ~AppController() override;

  void set_application_ui(IApplicationUI *ui) { app_ui_ = ui; }
  // The incoming-call controller, installed on every new persona (borrowed, may be null).
  void set_conference_listeners(IConferenceListenerProvider *listeners) { listeners_ = listeners; }
  // The contact list whose saved names name the parties called and written to (borrowed; may
  // stay unset).
  void set_saved_names(IMyContactsControl *names) { names_ = names; }
  // The conference video host's listener of the conference manager (borrowed, may be null).
  void set_conference_manager_status_listener(Kez::ConferenceManagerStatusListener *listener)
  {
    manager_listener_ = listener;
  }
  Settings::DatastoreManager &settings() { return settings_; }
  // The current persona and factory (borrowed; main thread; null before the first sign-in).
  Kez::Persona *persona() { return persona_.get(); }
  Kez::Factory *factory() { return factory_.get(); }

  // Kez::DispatcherBase: any thread; only asks the frame to drain on the main thread.
  void notify_pending_events() override;

  // IInitiateConferenceControl
  bool call_contact(const Kez::Contact &contact) override;
  bool chat_with_contact(const Kez::Contact &contact) override;

  // ISelfViewControl
  bool is_self_view_shown() override { return self_view_shown_; }
  void start_self_view() override;
  void stop_self_view() override;

  // IConfigurationProvider
  Kez::Configuration *get_user_configuration() override;
  Kez::Configuration *get_provisioned_configuration() override;
  void apply_settings() override;

  // IUpgradeProvider
  bool is_upgrade_available(Glib::ustring &url) override;

  // IApplicationControl: each setter stores the value first, then tells the persona.
  void show_main_window() override;
  void hide_main_window() override;
  void exit_application() override;
  void set_camera_mute(bool mute) override;
  bool is_camera_mute() override;
  void set_microphone_mute(bool mute) override;
  bool is_microphone_mute() override;
  void set_microphone_level(int) override {}
  int get_microphone_level() override { return 50; }
  void set_speaker_mute(bool mute) override;
  bool is_speaker_mute() override;
  void set_speaker_level(int level) override;
  int get_speaker_level() override;

  // IDeviceListProvider
  void get_audio_input_devices(TextList &names) override;
  void get_audio_output_devices(TextList &names) override;
  void get_video_input_devices(TextList &names) override;

  // IPC::IRequestHandler
  void on_exit_request() override { exit_application(); }
  void on_show_request() override { show_main_window(); }

protected:
  // LoginController
  void start_session(const Kez::BootstrapConfig &config) override;
  void end_session() override;
  bool session_signed_in() override;

private:
  // Closes and releases the persona, its listener and the factory, running the main context
  // meanwhile.
  void release_session();
  // Points a SIP factory at the session account's contacts, recent-calls and bitrate files.
  void set_profile_files();

  IConferenceDispatchControl *dispatch_;
  IConferenceListenerProvider *listeners_;
  IMyContactsControl *names_ = nullptr;
  IRendererFactoryProvider *renderers_;
  IApplicationUI *app_ui_ = nullptr;
  Kez::ConferenceManagerStatusListener *manager_listener_ = nullptr;
  Settings::DatastoreManager settings_;
  SimpleLoginWait wait_;
  // Main thread only (read and replaced there).
  std::unique_ptr<Kez::Factory> factory_;
  std::unique_ptr<Kez::Persona> persona_;
  std::unique_ptr<Kez::LoginListenerBase> session_listener_;
  // The account the current factory was made for.
  Glib::ustring session_user_, session_domain_;
  bool self_view_shown_ = false;
  bool changing_session_ = false;
  bool shutting_down_ = false;
  std::unique_ptr<Kez::Logger> logger_;
};
} // namespace Rux
