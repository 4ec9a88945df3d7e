// The settings store as the windows see it.
#pragma once

#include "rux_types.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <variant>

namespace Rux::Settings
{
// A stored value: empty ("not stored"), a number or a text. Saving an empty value deletes the
// stored one, so the default applies again.
using Value = std::variant<std::monostate, unsigned long, Glib::ustring>;
// Names compare exactly (case matters). The device-list provider never travels in a map.
using ValueMap = std::map<std::string, Value>;

inline bool is_empty(const Value &v) { return std::holds_alternative<std::monostate>(v); }

class ILoginRead
{
public:
  virtual ~ILoginRead() = default;
  virtual void get_stored_account(Glib::ustring &user, bool &password_stored, int &presence) = 0;
  // A new configuration the caller owns.
  virtual Kez::BootstrapConfig *get_bootstrap_config() = 0;
  virtual void get_advanced_servers(Glib::ustring &internal, Glib::ustring &external,
                                    Glib::ustring &domain) = 0;
  virtual bool account_editable() = 0;
  virtual bool advanced_allowed() = 0;
};

class ILoginWrite
{
public:
  virtual ~ILoginWrite() = default;
  virtual void store_servers(const Glib::ustring &internal, const Glib::ustring &external,
                             const Glib::ustring &domain) = 0;
  virtual void clear_login() = 0;
  // RememberUsername and RememberPassword as 1 or 0, AutoSignIn as "On" or "Off".
  virtual void store_remember_options(bool username, bool password, bool automatic) = 0;
  // With a user name stores it with the presence and the password (null deletes it); without
  // one deletes all three. Then the stored settings are applied.
  virtual void store_login(const Glib::ustring *user, const Glib::ustring *password,
                           int presence) = 0;
  // Forgets every sign-in value (servers, policy and remember options too).
  virtual void clear_all_login() = 0;
};

class INotificationsRead
{
public:
  virtual ~INotificationsRead() = default;
  virtual int ringtone() = 0;
  virtual bool notifications_when_busy() = 0;
  virtual bool notifications_when_in_call() = 0;
  virtual bool tray_notifications() = 0;
  virtual bool hide_min_notification() = 0;
  virtual bool hide_min_in_call_notification() = 0;
};

class INotificationsWrite
{
public:
  virtual ~INotificationsWrite() = default;
  // Stores HideMinNotification = 1.
  virtual void set_hide_min_notification() = 0;
  // Stores HideMinInCallNotification = 1 for the signed-in account.
  virtual void set_hide_min_in_call_notification() = 0;
};

class IAllSettings
{
public:
  virtual ~IAllSettings() = default;
  virtual Kez::BootstrapConfig *get_bootstrap_config() = 0;
  virtual void get_remember_options(bool &username, bool &password, bool &automatic) = 0;
  virtual void get_stored_login(Glib::ustring &user, bool &password_stored, int &presence) = 0;
  virtual void get_servers(Glib::ustring &internal, Glib::ustring &external,
                           Glib::ustring &domain) = 0;
  virtual bool get_password(Glib::ustring &password) = 0;
  virtual bool user_name_editable() = 0;
  virtual bool advanced_login_visible() = 0;
  virtual void read_settings_values(ValueMap &values) = 0;
  virtual void read_default_values(ValueMap &values) = 0;
  virtual void store_settings_values(const ValueMap &values) = 0;
};

// Window rectangles: left, top, right, bottom.
struct WindowRect
{
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Far beyond any desktop, yet small enough that right - left and any offset stay in range: stored
// rectangles are clamped to it before anything computes with them.
constexpr int32_t kWindowCoordinateLimit = 1 << 20;

inline WindowRect clamp_window_rect(WindowRect r)
{
  for (int32_t *v : {&r.left, &r.top, &r.right, &r.bottom})
    *v = std::clamp(*v, -kWindowCoordinateLimit, kWindowCoordinateLimit);
  return r;
}

class IApplicationRead
{
public:
  virtual ~IApplicationRead() = default;
  virtual bool show_self_view_on_startup() = 0;
  virtual WindowRect get_application_window_rect() = 0;
  virtual WindowRect get_video_window_rect() = 0;
};

class IApplicationWrite
{
public:
  virtual ~IApplicationWrite() = default;
  virtual void set_show_self_view_on_startup(bool show) = 0;
  virtual void set_application_window_rect(const WindowRect &rect) = 0;
  virtual void set_video_window_rect(const WindowRect &rect) = 0;
};

class ISpeakerMicAndVideoRead
{
public:
  virtual ~ISpeakerMicAndVideoRead() = default;
  virtual bool speaker_muted() = 0;
  virtual bool microphone_muted() = 0;
  virtual bool camera_muted() = 0;
  virtual int speaker_volume() = 0;
  virtual int default_speaker_volume() = 0;
};

class ISpeakerMicAndVideoWrite
{
public:
  virtual ~ISpeakerMicAndVideoWrite() = default;
  virtual void store_speaker_mute(bool muted) = 0;
  virtual void store_microphone_mute(bool muted) = 0;
  virtual void store_camera_mute(bool muted) = 0;
  virtual void store_speaker_volume(int volume) = 0;
};

// Files of the signed-in account and of the product; false when there is none to give.
class IProfilePaths
{
public:
  virtual ~IProfilePaths() = default;
  virtual bool my_contacts_path(std::string &path) = 0;
  virtual bool recent_calls_path(std::string &path) = 0;
  virtual bool bitrate_history_path(std::string &path) = 0;
};

// The account's chosen devices; the text stays unchanged when none is stored.
class IDevicesRead
{
public:
  virtual ~IDevicesRead() = default;
  virtual void audio_input_device(Glib::ustring &name) = 0;
  virtual void audio_output_device(Glib::ustring &name) = 0;
};
}  // namespace Rux::Settings

namespace Rux
{
// The application controller's configurations of the signed-in persona.
class IConfigurationProvider
{
public:
  virtual ~IConfigurationProvider() = default;
  // New configurations the caller deletes; empty ones when the persona has none.
  virtual Kez::Configuration *get_user_configuration() = 0;
  virtual Kez::Configuration *get_provisioned_configuration() = 0;
  // Applies the stored settings to the signed-in persona.
  virtual void apply_settings() = 0;
};

// The login controller's signed-in account.
class ILoggedInProvider
{
public:
  virtual ~ILoggedInProvider() = default;
  virtual Glib::ustring get_user_name() = 0;
  virtual Glib::ustring get_domain() = 0;
  virtual bool is_logged_in() = 0;
};
}  // namespace Rux
