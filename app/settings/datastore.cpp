// Texts are stored as UTF-8; the password's sealed bytes are its UTF-8 text.
#include "datastore.h"

#include "dataprotect.h"
#include "registry.h"

#include <glib.h>
#include <glib/gstdio.h>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "zuna-settings"

namespace Rux::Settings
{
namespace
{
using Port::Registry::Hive;
using Port::Registry::Value;
using Port::Registry::Values;

// Part of both the key and the folder names, so changing either number makes the store look in a
// new, separate place.
constexpr unsigned kMajor = 2, kMinor = 0;

// Reads one value of the given kind; anything of another type or shape stays empty.
Settings::Value read_value(ValueKind kind, const Values &stored, const std::string &name)
{
  auto it = stored.find(name);
  if (it == stored.end())
    return {};
  const Value &v = it->second;
  switch (kind) {
  case ValueKind::Text:
    if (v.type == Value::Type::Sz || v.type == Value::Type::ExpandSz)
      return Glib::ustring(v.text);
    break;
  case ValueKind::Number:
    if (v.type == Value::Type::Dword)
      return static_cast<unsigned long>(v.number);
    break;
  case ValueKind::ProtectedText: {
    std::vector<uint8_t> plain;
    // Three things must hold: the bytes unseal, the result is valid UTF-8 and it contains no NUL.
    // Otherwise the value reads as empty, as if nothing were stored.
    if (v.type == Value::Type::Binary && Port::DataProtect::unprotect(v.bytes, &plain)) {
      std::string text(plain.begin(), plain.end());
      if (g_utf8_validate(text.data(), gssize(text.size()), nullptr) &&
          text.find('\0') == std::string::npos)
        return Glib::ustring(text);
    }
    break;
  }
  }
  return {};
}

// Collects the changes first and writes them in one call; nullopt asks for the stored value to be
// removed. Names outside the table are skipped. A value that cannot be stored makes the result
// false but does not hold back the others.
bool save_values(const std::string &key, const ValueTable &table, const ValueMap &values)
{
  Port::Registry::Changes changes;
  bool ok = true;
  for (const auto &[name, value] : values) {
    auto kind = table.find(name);
    if (kind == table.end())
      continue;
    const auto *text = std::get_if<Glib::ustring>(&value);
    const auto *number = std::get_if<unsigned long>(&value);
    switch (kind->second) {
    case ValueKind::Text:
      if (text)
        changes[name] = Value::sz(text->raw());
      else if (is_empty(value))
        changes[name] = std::nullopt;
      break;
    case ValueKind::Number:
      // unsigned long may be 64 bits wide while the store holds 32: 4294967295 is written,
      // 4294967296 is refused and gets no change entry, so the save does not replace the number
      // stored before.
      if (number && *number > 0xffffffffUL) {
        g_warning("settings value %s: %lu does not fit 32 bits, not stored", name.c_str(), *number);
        ok = false;
      } else if (number) {
        changes[name] = Value::dword(uint32_t(*number));
      } else {
        changes[name] = std::nullopt;
      }
      break;
    case ValueKind::ProtectedText: {
      std::vector<uint8_t> blob;
      if (text) {
        if (Port::DataProtect::protect({text->raw().begin(), text->raw().end()}, &blob)) {
          changes[name] = Value::binary(std::move(blob));
        } else {
          // A stale secret must not outlive a failed change of it.
          changes[name] = std::nullopt;
          ok = false;
        }
      } else if (is_empty(value)) {
        changes[name] = std::nullopt;
      }
      break;
    }
    }
  }
  // With nothing to change the key is not written, but a refused number still has to be reported.
  if (changes.empty())
    return ok;
  std::string error;
  if (!Port::Registry::write_key(key, changes, &error)) {
    g_warning("cannot store settings: %s", error.c_str());
    return false;
  }
  return ok;
}

// Fills only names the caller put in the map, and only where the value is still empty, so a map
// filled from one hive can be passed on to the next as a fallback. An unreadable key leaves the
// map as it was.
void load_values(Hive hive, const std::string &key, const ValueTable &table, ValueMap &values)
{
  Values stored;
  if (!Port::Registry::read_key(hive, key, &stored))
    return;
  for (auto &[name, value] : values) {
    auto kind = table.find(name);
    if (kind != table.end() && is_empty(value))
      value = read_value(kind->second, stored, name);
  }
}

// Builds the request for read_all(): loading fills existing entries only, so each known name has
// to be there with an empty value.
ValueMap all_names(const ValueTable &table)
{
  ValueMap out;
  for (const auto &entry : table)
    out.emplace(entry.first, Settings::Value{});
  return out;
}

// Checks a name that becomes one step of a path or registry key. Dot names and separators would
// lead to another place: "a/b" and ".." are refused, "a.b" passes.
bool safe_component(const std::string &part)
{
  if (part.empty() || part == "." || part == "..")
    return false;
  for (unsigned char c : part)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '[' || c == ']')
      return false;
  return g_utf8_validate(part.data(), gssize(part.size()), nullptr);
}

// base/folder[/sub], folders made 0700. sub may use either separator.
std::string data_folder(const char *base, const std::string &folder, const std::string &sub)
{
  std::string path = std::string(base) + "/" + folder;
  if (!sub.empty()) {
    std::string part;
    // Runs one step past the end so that the last part is handled like the others: "a\b" adds /a
    // and /b. An empty part is refused, so "a//b" and "a/" give "" before any folder is made.
    for (size_t i = 0; i <= sub.size(); i++) {
      if (i == sub.size() || sub[i] == '\\' || sub[i] == '/') {
        if (!safe_component(part))
          return {};
        path += "/" + part;
        part.clear();
      } else {
        part += sub[i];
      }
    }
  }
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) {
    g_warning("cannot create %s: %s", path.c_str(), g_strerror(errno));
    return {};
  }
  return path;
}

// Empties a folder before removing it, since only an empty one can go. Failures are not reported;
// whatever cannot be deleted keeps its parent folders too.
void remove_tree(const std::string &path)
{
  GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir) {
    while (const char *name = g_dir_read_name(dir)) {
      const std::string child = path + "/" + name;
      // The directory test follows links, so the second test is needed: a link to a folder is
      // itself unlinked, and the folder it points to keeps its contents.
      if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
          !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
        remove_tree(child);
      else
        g_unlink(child.c_str());
    }
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}
}  // namespace

// The list decides what can be stored: a name missing here is ignored by both save and load.
// Changing a kind to one with another stored type makes values already stored read as empty.
const ValueTable &product_value_table()
{
  using enum ValueKind;
  static const ValueTable table = {
    {"ClientId", Text}, {"Username", Text}, {"UseWindowsUsername", Number}, {"Domain", Text},
    {"Password", ProtectedText}, {"InternalXrn", Text}, {"ExternalXrn", Text},
    {"TurnServer", Text}, {"EncryptionPolicy", Text}, {"AutoSignIn", Text},
    {"Presence", Number}, {"Provisioning", Number}, {"Register", Number}, {"EnableIce", Number},
    {"EnableMnsMode", Number}, {"EnableH224", Number}, {"EnableBfcp", Number},
    {"TurnServerUsername", Text}, {"TurnServerPassword", Text},
    {"DefaultMediaCandidateType", Text}, {"VerifyTlsCertificate", Number},
    {"TlsCommonName", Text}, {"RememberUsername", Number}, {"RememberPassword", Number},
    {"HideAdvancedLogin", Number}, {"HideMinNotification", Number}, {"MTU", Number},
    {"Vevo", Text}, {"Simulcast", Text}, {"Multistream", Text},
    {"ApplicationWindowLeft", Number}, {"ApplicationWindowTop", Number},
    {"ApplicationWindowRight", Number}, {"ApplicationWindowBottom", Number},
    {"VideoWindowLeft", Number}, {"VideoWindowTop", Number}, {"VideoWindowRight", Number},
    {"VideoWindowBottom", Number},
  };
  return table;
}

const ValueTable &account_value_table()
{
  using enum ValueKind;
  static const ValueTable table = {
    {"AutoStartAtLogon", Text}, {"MaxInBandwidth", Number}, {"MaxOutBandwidth", Number},
    {"ResolutionPreferences", Text}, {"CameraMute", Number}, {"MicrophoneMute", Number},
    {"SpeakerMute", Number}, {"SpeakerVolume", Number}, {"Ringtone", Number},
    {"NotificationsWhenBusy", Number}, {"NotificationsWhenInCall", Number},
    {"TrayNotifications", Number}, {"HideMinInCallNotification", Number},
    {"ShowSelfViewOnStartup", Number}, {"AudioInputDevice", Text}, {"AudioOutputDevice", Text},
    {"VideoInputDevice", Text}, {"RecentCallsSeen", Number},
  };
  return table;
}

// Checks both parts before joining them, as the result names a registry key and a folder; "" means
// one of them was refused.
std::string account_name(const Glib::ustring &user, const Glib::ustring &domain)
{
  if (!safe_component(user.raw()) || !safe_component(domain.raw()))
    return {};
  return user.raw() + "@" + domain.raw();
}

// The key and the folder mirror each other: maker M and product P give Software\M\P\2.0 and
// M/P/2.0.
RegistryDatastore::RegistryDatastore(const std::string &maker, const std::string &product)
    : maker_(maker),
      key_("Software\\" + maker + "\\" + product + "\\" + std::to_string(kMajor) + "." +
           std::to_string(kMinor)),
      folder_(maker + "/" + product + "/" + std::to_string(kMajor) + "." + std::to_string(kMinor))
{
}

bool RegistryDatastore::save(const ValueMap &values)
{
  return save_values(key_, product_value_table(), values);
}

// The order sets the precedence: the user's values go in first, and the machine's only fill what
// is still empty.
void RegistryDatastore::load(ValueMap &values)
{
  load_values(Hive::CurrentUser, key_, product_value_table(), values);
  load_values(Hive::LocalMachine, key_, product_value_table(), values);
}

ValueMap RegistryDatastore::read_all()
{
  ValueMap values = all_names(product_value_table());
  load(values);
  return values;
}

std::string RegistryDatastore::local_folder(const std::string &sub)
{
  return data_folder(g_get_user_data_dir(), folder_, sub);
}

std::string RegistryDatastore::roaming_folder(const std::string &sub)
{
  return data_folder(g_get_user_config_dir(), folder_, sub);
}

// The account's key and folders lie beneath the product's, so remove_all() takes the folders
// along. Null when the user or domain cannot serve as a name.
std::unique_ptr<AccountDatastore> RegistryDatastore::open_account(const Glib::ustring &user,
                                                                  const Glib::ustring &domain)
{
  const std::string name = account_name(user, domain);
  if (name.empty())
    return nullptr;
  return std::make_unique<AccountDatastore>(key_ + "\\" + name, folder_ + "/" + name);
}

// Goes on to the version folders under the data and config directories even when deleting the key
// fails; the result tells only about the key.
bool RegistryDatastore::remove_all()
{
  const bool ok = Port::Registry::delete_tree(key_);
  for (const char *base : {g_get_user_data_dir(), g_get_user_config_dir()}) {
    const std::string version = std::string(base) + "/" + folder_;
    remove_tree(version);
    // The product and maker folders go only when empty.
    std::string parent = version.substr(0, version.rfind('/'));
    g_rmdir(parent.c_str());
    g_rmdir(parent.substr(0, parent.rfind('/')).c_str());
  }
  return ok;
}

AccountDatastore::AccountDatastore(std::string key, std::string folder)
    : key_(std::move(key)), folder_(std::move(folder))
{
}

bool AccountDatastore::save(const ValueMap &values)
{
  return save_values(key_, account_value_table(), values);
}

void AccountDatastore::load(ValueMap &values)
{
  // Account values are the user's own: never filled from the machine file.
  load_values(Hive::CurrentUser, key_, account_value_table(), values);
}

ValueMap AccountDatastore::read_all()
{
  ValueMap values = all_names(account_value_table());
  load(values);
  return values;
}

std::string AccountDatastore::local_folder(const std::string &sub)
{
  return data_folder(g_get_user_data_dir(), folder_, sub);
}

std::string AccountDatastore::roaming_folder(const std::string &sub)
{
  return data_folder(g_get_user_config_dir(), folder_, sub);
}
}  // namespace Rux::Settings

namespace Rux::Settings
{
// Writes the first 24 of 32 hex digits as three decimal words: an id starting
// 0000000a000000ff00000010 gives S-1-5-21-10-255-16. The last eight digits are checked but do not
// enter the result. Trailing newlines and spaces are dropped first; any other shape gives "".
std::string client_id_from_machine_id(const std::string &machine_id)
{
  std::string hex = machine_id;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' '))
    hex.pop_back();
  if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return {};
  std::string out = "S-1-5-21";
  for (int word = 0; word < 3; word++)
    out += "-" + std::to_string(std::stoul(hex.substr(size_t(word) * 8, 8), nullptr, 16));
  return out;
}

// Prefers a stored id over one derived from the file, so an id once stored stays even if the
// file's contents change.
Glib::ustring ensure_client_id(RegistryDatastore &store, const std::string &machine_id_file)
{
  ValueMap values{{"ClientId", Settings::Value{}}};
  store.load(values);
  if (const auto *text = std::get_if<Glib::ustring>(&values["ClientId"]); text && !text->empty())
    return *text;
  gchar *contents = nullptr;
  if (!g_file_get_contents(machine_id_file.c_str(), &contents, nullptr, nullptr)) {
    g_warning("cannot read %s; no client id", machine_id_file.c_str());
    return {};
  }
  const std::string id = client_id_from_machine_id(contents);
  g_free(contents);
  if (id.empty()) {
    g_warning("%s holds no machine id; no client id", machine_id_file.c_str());
    return {};
  }
  // A failed save is not passed on: the id is still returned, and a later call derives the same
  // one as long as the file is unchanged.
  store.save({{"ClientId", Glib::ustring(id)}});
  return id;
}
}  // namespace Rux::Settings
