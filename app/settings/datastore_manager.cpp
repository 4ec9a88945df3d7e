#include "datastore_manager.h"

#include "BootstrapConfig.h"
#include "Configuration.h"

#include <glib.h>

namespace Rux::Settings
{
namespace
{
const unsigned long *number_of(const Value &v) { return std::get_if<unsigned long>(&v); }
const Glib::ustring *text_of(const Value &v) { return std::get_if<Glib::ustring>(&v); }

const Value &value_in(const ValueMap &map, const char *name)
{
  static const Value absent;
  auto it = map.find(name);
  return it == map.end() ? absent : it->second;
}

Value load_one(IDatastore &store, const char *name)
{
  ValueMap values{{name, Value{}}};
  store.load(values);
  return values[name];
}

// A stored number as the signed 32-bit value it was written from.
int as_int(unsigned long n) { return int32_t(uint32_t(n)); }
unsigned long from_int(int n) { return uint32_t(n); }
unsigned long flag(bool b) { return b ? 1 : 0; }

bool number_flag(const Value &v, bool fallback)
{
  const auto *n = number_of(v);
  return n ? *n != 0 : fallback;
}

std::string text_or_empty(const Value &v)
{
  const auto *t = text_of(v);
  return t ? t->raw() : std::string();
}

bool windows_user(const ValueMap &m) { return number_flag(value_in(m, "UseWindowsUsername"), false); }

// The logon name when the store says so, else the stored user name.
bool choose_user_name(const ValueMap &m, Glib::ustring &user)
{
  if (windows_user(m)) {
    const char *name = g_get_user_name();
    user = name ? name : "";
    return true;
  }
  if (const auto *t = text_of(value_in(m, "Username"))) {
    user = *t;
    return true;
  }
  return false;
}

const char *const kNotificationNumbers[] = {"Ringtone", "NotificationsWhenBusy",
                                            "NotificationsWhenInCall", "TrayNotifications",
                                            "ShowSelfViewOnStartup"};
const unsigned long kNotificationDefaults[] = {0, 0, 1, 1, 0};

void put_notification_defaults(ValueMap &d)
{
  for (size_t i = 0; i < std::size(kNotificationNumbers); i++)
    d[kNotificationNumbers[i]] = kNotificationDefaults[i];
}

Value text_or_nothing(const std::string &text)
{
  return text.empty() ? Value{} : Value(Glib::ustring(text));
}

Value number_or_nothing(int n) { return n <= 0 ? Value{} : Value(static_cast<unsigned long>(n)); }

std::unique_ptr<Kez::Configuration> configuration_or_empty(Kez::Configuration *given)
{
  return std::unique_ptr<Kez::Configuration>(given ? given : new Kez::Configuration());
}
}  // namespace

DatastoreManager::DatastoreManager(IConfigurationProvider *configuration,
                                   ILoggedInProvider *logged_in, std::string machine_id_file)
    : product_("BRASOLIN", "Zuna"), configuration_(configuration), logged_in_(logged_in),
      machine_id_file_(std::move(machine_id_file))
{
}

std::unique_ptr<AccountDatastore> DatastoreManager::open_account()
{
  if (!logged_in_)
    return nullptr;
  const Glib::ustring user = logged_in_->get_user_name(), domain = logged_in_->get_domain();
  if (user.empty() || domain.empty())
    return nullptr;
  return product_.open_account(user, domain);
}

Value DatastoreManager::account_value(const char *name)
{
  auto account = open_account();
  return account ? load_one(*account, name) : Value{};
}

void DatastoreManager::save_account(ValueMap values)
{
  auto account = open_account();
  if (account && !account->save(values))
    g_warning("account settings could not be stored");
}

void DatastoreManager::save_product(const ValueMap &values)
{
  if (!product_.save(values))
    g_warning("settings could not be stored");
}

bool DatastoreManager::account_flag(const char *name, bool fallback)
{
  return number_flag(account_value(name), fallback);
}

void DatastoreManager::account_text(const char *name, Glib::ustring &text)
{
  const Value v = account_value(name);
  if (const auto *t = text_of(v))
    text = *t;
}

Kez::BootstrapConfig *DatastoreManager::get_bootstrap_config()
{
  auto config = std::make_unique<Kez::BootstrapConfig>();
  const ValueMap m = product_.read_all();
  auto set_text = [&](Kez::Property<std::string> &p, const char *name, bool skip_empty) {
    if (const auto *t = text_of(value_in(m, name)); t && !(skip_empty && t->empty()))
      p.set(t->raw());
  };
  auto set_flag = [&](Kez::Property<bool> &p, const char *name, bool fallback) {
    p.set(number_flag(value_in(m, name), fallback));
  };

  std::string client_id = text_or_empty(value_in(m, "ClientId"));
  if (client_id.empty())
    client_id = ensure_client_id(product_, machine_id_file_).raw();
  config->client_id.set(client_id);

  Glib::ustring user;
  if (choose_user_name(m, user))
    config->user.set(user.raw());
  if (!windows_user(m))
    set_text(config->password, "Password", false);
  set_text(config->domain, "Domain", false);
  set_text(config->internal_server, "InternalXrn", false);
  set_text(config->external_server, "ExternalXrn", false);
  set_text(config->turn_server, "TurnServer", false);
  set_flag(config->enable_ice, "EnableIce", false);
  set_flag(config->enable_mns_mode, "EnableMnsMode", false);
  set_flag(config->enable_h224, "EnableH224", true);
  set_flag(config->enable_bfcp, "EnableBfcp", true);
  set_text(config->encryption_policy, "EncryptionPolicy", true);
  set_flag(config->use_provisioning, "Provisioning", true);
  set_flag(config->register_client, "Register", true);
  set_flag(config->tls_verify, "VerifyTlsCertificate", false);
  set_text(config->tls_common_name, "TlsCommonName", false);
  int presence = 1;
  if (const auto *n = number_of(value_in(m, "Presence")); n && as_int(*n) >= 0 && as_int(*n) <= 3)
    presence = as_int(*n);
  config->initial_presence.set(presence);
  config->system_auth.set(windows_user(m));
  set_text(config->turn_server_username, "TurnServerUsername", true);
  set_text(config->turn_server_password, "TurnServerPassword", true);
  set_text(config->default_media_candidate_type, "DefaultMediaCandidateType", true);
  return config.release();
}

void DatastoreManager::get_remember_options(bool &username, bool &password, bool &automatic)
{
  ValueMap m{{"RememberUsername", Value{}}, {"RememberPassword", Value{}}, {"AutoSignIn", Value{}}};
  product_.load(m);
  username = number_flag(m["RememberUsername"], true);
  password = number_flag(m["RememberPassword"], true);
  const auto *a = text_of(m["AutoSignIn"]);
  automatic = !(a && (*a == "Off" || *a == "off"));
}

void DatastoreManager::get_stored_login(Glib::ustring &user, bool &password_stored, int &presence)
{
  ValueMap m{{"UseWindowsUsername", Value{}}, {"Username", Value{}}, {"Password", Value{}},
             {"Presence", Value{}}};
  product_.load(m);
  choose_user_name(m, user);
  password_stored = !windows_user(m) && text_of(m["Password"]);
  const auto *n = number_of(m["Presence"]);
  presence = n ? as_int(*n) : -1;
}

void DatastoreManager::get_servers(Glib::ustring &internal, Glib::ustring &external,
                                   Glib::ustring &domain)
{
  ValueMap m{{"InternalXrn", Value{}}, {"ExternalXrn", Value{}}, {"Domain", Value{}}};
  product_.load(m);
  if (const auto *t = text_of(m["InternalXrn"]))
    internal = *t;
  if (const auto *t = text_of(m["ExternalXrn"]))
    external = *t;
  if (const auto *t = text_of(m["Domain"]))
    domain = *t;
}

bool DatastoreManager::get_password(Glib::ustring &password)
{
  const Value v = load_one(product_, "Password");
  const auto *t = text_of(v);
  if (t)
    password = *t;
  return t != nullptr;
}

bool DatastoreManager::user_name_editable()
{
  return !number_flag(load_one(product_, "UseWindowsUsername"), false);
}

bool DatastoreManager::advanced_login_visible()
{
  return !number_flag(load_one(product_, "HideAdvancedLogin"), false);
}

void DatastoreManager::read_settings_values(ValueMap &d)
{
  auto provisioned = configuration_or_empty(
      configuration_ ? configuration_->get_provisioned_configuration() : nullptr);
  auto user = configuration_or_empty(configuration_ ? configuration_->get_user_configuration()
                                                    : nullptr);
  if (auto account = open_account()) {
    put_notification_defaults(d);
    ValueMap stored;
    for (const char *name : kNotificationNumbers)
      stored[name] = Value{};
    for (const char *name : {"AudioInputDevice", "AudioOutputDevice", "VideoInputDevice"})
      stored[name] = Value{};
    account->load(stored);
    for (auto &[name, value] : stored)
      if (!is_empty(value))
        d[name] = value;
  }
  std::unique_ptr<Kez::Configuration> merged(
      Kez::Configuration::merge(provisioned.get(), user.get(), nullptr));
  d["AutoStartAtLogon"] = text_or_nothing(merged->auto_start_at_logon.get());
  d["ResolutionPreferences"] = text_or_nothing(merged->resolution_preferences.get());
  d["MaxInBandwidth"] = number_or_nothing(merged->max_in_bandwidth.get());
  d["MaxOutBandwidth"] = number_or_nothing(merged->max_out_bandwidth.get());
}

void DatastoreManager::read_default_values(ValueMap &d)
{
  auto provisioned = configuration_or_empty(
      configuration_ ? configuration_->get_provisioned_configuration() : nullptr);
  if (open_account())
    put_notification_defaults(d);
  std::unique_ptr<Kez::Configuration> merged(
      Kez::Configuration::merge(provisioned.get(), nullptr, nullptr));
  d["AutoStartAtLogon"] = Glib::ustring(merged->auto_start_at_logon.get());
  d["ResolutionPreferences"] = Glib::ustring(merged->resolution_preferences.get());
  // The limits are the provisioned ones, not the merge's.
  d["MaxInBandwidth"] = static_cast<unsigned long>(uint32_t(provisioned->max_in_bandwidth.get()));
  d["MaxOutBandwidth"] = static_cast<unsigned long>(uint32_t(provisioned->max_out_bandwidth.get()));
}

void DatastoreManager::store_settings_values(const ValueMap &values)
{
  auto account = open_account();
  if (!account)
    return;
  if (!account->save(values))
    g_warning("account settings could not be stored");
  if (configuration_)
    configuration_->apply_settings();
}

void DatastoreManager::store_servers(const Glib::ustring &internal, const Glib::ustring &external,
                                     const Glib::ustring &domain)
{
  save_product({{"InternalXrn", internal}, {"ExternalXrn", external}, {"Domain", domain}});
}

void DatastoreManager::clear_login()
{
  save_product({{"Username", Value{}}, {"Password", Value{}}, {"Presence", Value{}}});
}

void DatastoreManager::store_remember_options(bool username, bool password, bool automatic)
{
  save_product({{"RememberUsername", flag(username)},
                {"RememberPassword", flag(password)},
                {"AutoSignIn", Glib::ustring(automatic ? "On" : "Off")}});
}

void DatastoreManager::store_login(const Glib::ustring *user, const Glib::ustring *password,
                                   int presence)
{
  if (user) {
    if (!product_.save({{"Username", *user},
                        {"Presence", from_int(presence)},
                        {"Password", password ? Value(*password) : Value{}}}))
      g_warning("sign-in values could not be stored; the stored password is deleted");
  } else {
    clear_login();
  }
  if (configuration_)
    configuration_->apply_settings();
}

void DatastoreManager::clear_all_login()
{
  ValueMap m;
  for (const char *name : {"Username", "Domain", "Password", "InternalXrn", "ExternalXrn",
                           "Presence", "EncryptionPolicy", "RememberUsername",
                           "RememberPassword", "AutoSignIn", "Provisioning"})
    m[name] = Value{};
  save_product(m);
}

bool DatastoreManager::show_self_view_on_startup()
{
  return account_flag("ShowSelfViewOnStartup", false);
}

WindowRect DatastoreManager::read_rect(const char *prefix)
{
  const std::string p = prefix;
  ValueMap m{{p + "Left", Value{}}, {p + "Top", Value{}}, {p + "Right", Value{}},
             {p + "Bottom", Value{}}};
  product_.load(m);
  auto get = [&](const std::string &name) {
    const auto *n = number_of(m[name]);
    return n ? as_int(*n) : 0;
  };
  return clamp_window_rect({get(p + "Left"), get(p + "Top"), get(p + "Right"), get(p + "Bottom")});
}

void DatastoreManager::write_rect(const char *prefix, const WindowRect &r)
{
  const std::string p = prefix;
  save_product({{p + "Left", from_int(r.left)},
                {p + "Top", from_int(r.top)},
                {p + "Right", from_int(r.right)},
                {p + "Bottom", from_int(r.bottom)}});
}

WindowRect DatastoreManager::get_application_window_rect() { return read_rect("ApplicationWindow"); }
WindowRect DatastoreManager::get_video_window_rect() { return read_rect("VideoWindow"); }
void DatastoreManager::set_application_window_rect(const WindowRect &r)
{
  write_rect("ApplicationWindow", r);
}
void DatastoreManager::set_video_window_rect(const WindowRect &r) { write_rect("VideoWindow", r); }

void DatastoreManager::set_show_self_view_on_startup(bool show)
{
  save_account({{"ShowSelfViewOnStartup", flag(show)}});
}

bool DatastoreManager::speaker_muted() { return account_flag("SpeakerMute", false); }
bool DatastoreManager::microphone_muted() { return account_flag("MicrophoneMute", false); }
bool DatastoreManager::camera_muted() { return account_flag("CameraMute", false); }

int DatastoreManager::speaker_volume()
{
  const Value v = account_value("SpeakerVolume");
  const auto *n = number_of(v);
  return n ? as_int(*n) : 50;
}

void DatastoreManager::store_speaker_mute(bool m) { save_account({{"SpeakerMute", flag(m)}}); }
void DatastoreManager::store_microphone_mute(bool m) { save_account({{"MicrophoneMute", flag(m)}}); }
void DatastoreManager::store_camera_mute(bool m) { save_account({{"CameraMute", flag(m)}}); }
void DatastoreManager::store_speaker_volume(int v) { save_account({{"SpeakerVolume", from_int(v)}}); }

int64_t DatastoreManager::recent_calls_seen()
{
  const Value v = account_value("RecentCallsSeen");
  const auto *n = number_of(v);
  return n ? int64_t(uint32_t(*n)) : -1;
}

void DatastoreManager::store_recent_calls_seen(int64_t seen)
{
  // Seconds since 1970 as the registry's 32-bit number, as the call history keeps them.
  if (seen >= 0 && seen <= int64_t(UINT32_MAX))
    save_account({{"RecentCallsSeen", static_cast<unsigned long>(seen)}});
}

int DatastoreManager::ringtone()
{
  const Value v = account_value("Ringtone");
  const auto *n = number_of(v);
  return !n ? 0 : *n > 1 ? 2 : int(*n);
}

bool DatastoreManager::notifications_when_busy() { return account_flag("NotificationsWhenBusy", false); }
bool DatastoreManager::notifications_when_in_call() { return account_flag("NotificationsWhenInCall", true); }
bool DatastoreManager::tray_notifications() { return account_flag("TrayNotifications", true); }

bool DatastoreManager::hide_min_notification()
{
  return number_flag(load_one(product_, "HideMinNotification"), false);
}

bool DatastoreManager::hide_min_in_call_notification()
{
  return account_flag("HideMinInCallNotification", false);
}

void DatastoreManager::set_hide_min_notification() { save_product({{"HideMinNotification", 1ul}}); }

void DatastoreManager::set_hide_min_in_call_notification()
{
  save_account({{"HideMinInCallNotification", 1ul}});
}

bool DatastoreManager::account_file(AccountDatastore *account, const char *file, std::string &path)
{
  const std::string folder = account ? account->roaming_folder() : std::string();
  if (folder.empty())
    return false;
  path = folder + "/" + file;
  return true;
}

bool DatastoreManager::my_contacts_path(std::string &path)
{
  return account_file(open_account().get(), "mycontacts.xml", path);
}

bool DatastoreManager::recent_calls_path(std::string &path)
{
  return account_file(open_account().get(), "recentcalls.xml", path);
}

bool DatastoreManager::bitrate_history_path(std::string &path)
{
  const std::string folder = product_.local_folder();
  if (folder.empty())
    return false;
  path = folder + "/bitratehistory.xml";
  return true;
}

bool DatastoreManager::profile_files(const Glib::ustring &user, const Glib::ustring &domain,
                                     ProfileFiles &files)
{
  files = {};
  bitrate_history_path(files.bitrate_history);
  std::unique_ptr<AccountDatastore> account = product_.open_account(user, domain);
  if (account_file(account.get(), "mycontacts.xml", files.my_contacts) &&
      account_file(account.get(), "recentcalls.xml", files.recent_calls))
    return true;
  files.my_contacts.clear();
  files.recent_calls.clear();
  return false;
}

void DatastoreManager::audio_input_device(Glib::ustring &name) { account_text("AudioInputDevice", name); }
void DatastoreManager::audio_output_device(Glib::ustring &name) { account_text("AudioOutputDevice", name); }
void DatastoreManager::video_input_device(Glib::ustring &name) { account_text("VideoInputDevice", name); }

bool DatastoreManager::merge_user_configuration(Kez::Configuration &c)
{
  auto account = open_account();
  if (!account)
    return false;
  ValueMap m = account->read_all();
  m.merge(product_.read_all());
  auto number = [&](const char *name) {
    const auto *n = number_of(value_in(m, name));
    return n ? as_int(*n) : 0;
  };
  c.auto_start_at_logon.set(text_or_empty(value_in(m, "AutoStartAtLogon")));
  c.resolution_preferences.set(text_or_empty(value_in(m, "ResolutionPreferences")));
  c.max_in_bandwidth.set(number("MaxInBandwidth"));
  c.max_out_bandwidth.set(number("MaxOutBandwidth"));
  c.mtu.set(number("MTU"));
  c.vevo.set(text_or_empty(value_in(m, "Vevo")));
  c.simulcast.set(text_or_empty(value_in(m, "Simulcast")));
  c.multistream.set(text_or_empty(value_in(m, "Multistream")));
  return true;
}
}  // namespace Rux::Settings
