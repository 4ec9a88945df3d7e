// The program's one settings object: every settings question of the windows and controllers,
// answered from the product store and, while someone is signed in, that account's store.
#pragma once

#include "datastore.h"
#include "rux_settings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Rux::Settings
{
class DatastoreManager : public IAllSettings,
                         public ILoginRead,
                         public ILoginWrite,
                         public IApplicationRead,
                         public IApplicationWrite,
                         public ISpeakerMicAndVideoRead,
                         public ISpeakerMicAndVideoWrite,
                         public INotificationsRead,
                         public INotificationsWrite,
                         public IProfilePaths,
                         public IDevicesRead
{
public:
  // Either provider may be null: no configurations, nobody signed in.
  DatastoreManager(IConfigurationProvider *configuration, ILoggedInProvider *logged_in,
                   std::string machine_id_file = "/etc/machine-id");

  // IAllSettings and ILoginRead
  Kez::BootstrapConfig *get_bootstrap_config() override;
  void get_remember_options(bool &username, bool &password, bool &automatic) override;
  void get_stored_login(Glib::ustring &user, bool &password_stored, int &presence) override;
  void get_servers(Glib::ustring &internal, Glib::ustring &external,
                   Glib::ustring &domain) override;
  bool get_password(Glib::ustring &password) override;
  bool user_name_editable() override;
  bool advanced_login_visible() override;
  void read_settings_values(ValueMap &values) override;
  void read_default_values(ValueMap &values) override;
  void store_settings_values(const ValueMap &values) override;

  void get_stored_account(Glib::ustring &user, bool &password_stored, int &presence) override
  {
    get_stored_login(user, password_stored, presence);
  }
  void get_advanced_servers(Glib::ustring &internal, Glib::ustring &external,
                            Glib::ustring &domain) override
  {
    get_servers(internal, external, domain);
  }
  bool account_editable() override { return user_name_editable(); }
  bool advanced_allowed() override { return advanced_login_visible(); }

  // ILoginWrite
  void store_servers(const Glib::ustring &internal, const Glib::ustring &external,
                     const Glib::ustring &domain) override;
  void clear_login() override;
  void store_remember_options(bool username, bool password, bool automatic) override;
  void store_login(const Glib::ustring *user, const Glib::ustring *password,
                   int presence) override;
  void clear_all_login() override;

  // IApplicationRead, IApplicationWrite
  bool show_self_view_on_startup() override;
  WindowRect get_application_window_rect() override;
  WindowRect get_video_window_rect() override;
  void set_show_self_view_on_startup(bool show) override;
  void set_application_window_rect(const WindowRect &rect) override;
  void set_video_window_rect(const WindowRect &rect) override;

  // ISpeakerMicAndVideoRead, ISpeakerMicAndVideoWrite
  bool speaker_muted() override;
  bool microphone_muted() override;
  bool camera_muted() override;
  int speaker_volume() override;
  int default_speaker_volume() override { return 50; }
  void store_speaker_mute(bool muted) override;
  void store_microphone_mute(bool muted) override;
  void store_camera_mute(bool muted) override;
  void store_speaker_volume(int volume) override;

  // INotificationsRead, INotificationsWrite
  int ringtone() override;
  bool notifications_when_busy() override;
  bool notifications_when_in_call() override;
  bool tray_notifications() override;
  bool hide_min_notification() override;
  bool hide_min_in_call_notification() override;
  void set_hide_min_notification() override;
  void set_hide_min_in_call_notification() override;

  // IProfilePaths
  bool my_contacts_path(std::string &path) override;
  bool recent_calls_path(std::string &path) override;
  bool bitrate_history_path(std::string &path) override;

  // IDevicesRead
  void audio_input_device(Glib::ustring &name) override;
  void audio_output_device(Glib::ustring &name) override;
  void video_input_device(Glib::ustring &name);

  // The framework's three files for the account user@domain, which need not be signed in yet
  // (a sign-in needs them before it succeeds); false, the two account files empty, when the
  // name cannot name a folder.
  struct ProfileFiles {
    std::string my_contacts, recent_calls, bitrate_history;
  };
  bool profile_files(const Glib::ustring &user, const Glib::ustring &domain, ProfileFiles &files);

  // Sets the account's and product's stored media values into a user configuration; false
  // (nothing changed) when nobody is signed in.
  bool merge_user_configuration(Kez::Configuration &configuration);

  RegistryDatastore &product_store() { return product_; }

  // The recent calls' seen mark of the signed-in account (the initiated time of the newest
  // call when the list was last looked at), so that missed calls not yet looked at are still
  // counted after a restart; -1 when none is kept or nobody is signed in.
  int64_t recent_calls_seen();
  void store_recent_calls_seen(int64_t seen);

private:
  // The signed-in account's store for one operation; null when nobody is signed in.
  std::unique_ptr<AccountDatastore> open_account();
  // <the account's roaming folder>/<file>; false when there is no account or folder.
  static bool account_file(AccountDatastore *account, const char *file, std::string &path);
  Value account_value(const char *name);
  void save_account(ValueMap values);
  void save_product(const ValueMap &values);
  bool account_flag(const char *name, bool fallback);
  void account_text(const char *name, Glib::ustring &text);
  WindowRect read_rect(const char *prefix);
  void write_rect(const char *prefix, const WindowRect &rect);

  RegistryDatastore product_;
  IConfigurationProvider *configuration_;
  ILoggedInProvider *logged_in_;
  std::string machine_id_file_;
};
}  // namespace Rux::Settings
