// Store files are small; every operation reads the whole file and writes it whole.
#include "registry.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "zuna-registry"

namespace Port::Registry
{
namespace
{
struct KeyFileDeleter
{
  void operator()(GKeyFile *k) const { g_key_file_free(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

std::string user_folder()
{
  gchar *dir = g_build_filename(g_get_user_config_dir(), "BRASOLIN", nullptr);
  std::string out(dir);
  g_free(dir);
  return out;
}

std::string machine_folder()
{
  // g_get_system_config_dirs caches; the variable is read here so tests can point it elsewhere.
  const char *dirs = g_getenv("XDG_CONFIG_DIRS");
  std::string first = (dirs && *dirs) ? std::string(dirs) : std::string("/etc/xdg");
  const auto colon = first.find(':');
  if (colon != std::string::npos)
    first.resize(colon);
  if (first.empty())
    first = "/etc/xdg";
  return first + "/BRASOLIN";
}

bool read_file(const std::string &path, std::string *data, bool *missing)
{
  gchar *contents = nullptr;
  gsize length = 0;
  GError *err = nullptr;
  *missing = false;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &err)) {
    *missing = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    if (!*missing)
      g_warning("cannot read %s: %s", path.c_str(), err->message);
    g_error_free(err);
    return false;
  }
  data->assign(contents, length);
  g_free(contents);
  return true;
}

KeyFilePtr load_keyfile(const std::string &data)
{
  KeyFilePtr kf(g_key_file_new());
  if (data.find('\0') != std::string::npos)
    return nullptr;
  if (!g_key_file_load_from_data(kf.get(), data.data(), data.size(), G_KEY_FILE_NONE, nullptr))
    return nullptr;
  return kf;
}

// The key path a damaged group header still shows: its text after '[' up to a ']' or the line's
// end, without trailing blanks.
std::string header_name(const std::string &line, size_t bracket)
{
  std::string name = line.substr(bracket + 1);
  const size_t close = name.find(']');
  if (close != std::string::npos)
    name.resize(close);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ' ||
                           name.back() == '\t'))
    name.pop_back();
  return name;
}

// Keeps every line GKeyFile accepts in its group and drops the others, so one damaged line costs
// only its own value. The values under a damaged group header keep a group of their own, never
// the one before: the name the header still shows when it is a usable key path that no sound
// header of the file names, else "Damaged\line N". Line numbers start at 1.
std::string salvage(const std::string &data, std::vector<size_t> *dropped)
{
  const auto loads = [](const std::string &text, bool *is_group) {
    KeyFilePtr kf = load_keyfile(text);
    if (kf && is_group) {
      gsize n = 0;
      g_strfreev(g_key_file_get_groups(kf.get(), &n));
      *is_group = n > 0;
    }
    return kf != nullptr;
  };
  std::vector<std::string> lines;
  std::set<std::string> sound;  // names of the well-formed headers
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos)
      end = data.size();
    lines.push_back(data.substr(start, end - start) + "\n");
    start = end + 1;
    bool is_group = false;
    if (loads(lines.back(), &is_group) && is_group) {
      const size_t open = lines.back().find('[');
      sound.insert(header_name(lines.back(), open));
    }
  }
  std::string kept, group, pending;  // pending: a mended header, written before its first value
  bool in_group = false;
  size_t number = 0;
  for (const std::string &line : lines) {
    number++;
    bool is_group = false;
    bool keep = false;
    if (loads(line, &is_group)) {  // blank line, comment or group header
      keep = true;
      if (is_group) {
        group = line;
        in_group = true;
        pending.clear();
      }
    } else if (const size_t first = line.find_first_not_of(" \t");
               first < line.size() && line[first] == '[') {
      std::string name = header_name(line, first);
      if (!valid_key_path(name) || sound.count(name) || !loads("[" + name + "]\n", nullptr))
        name = "Damaged\\line " + std::to_string(number);
      group = pending = "[" + name + "]\n";
      in_group = true;
    } else if (in_group && loads(group + line, nullptr)) {
      keep = true;
      kept += pending;
      pending.clear();
    }
    if (keep)
      kept += line;
    else
      dropped->push_back(number);
  }
  return kept;
}

std::string line_list(const std::vector<size_t> &numbers)
{
  std::string out;
  for (size_t n : numbers)
    out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

// Parses a store file, salvaging what it can.
KeyFilePtr load_store(const std::string &data, std::vector<size_t> *dropped)
{
  if (KeyFilePtr kf = load_keyfile(data))
    return kf;
  KeyFilePtr kf = load_keyfile(salvage(data, dropped));
  if (!kf)
    kf.reset(g_key_file_new());
  return kf;
}

// Keeps the file as it was beside it (a hard link, so the rename that follows cannot touch it).
bool keep_copy(const std::string &path, const std::string &data, const std::vector<size_t> &dropped)
{
  GDateTime *now = g_date_time_new_now_utc();
  gchar *stamp = g_date_time_format(now, "%Y%m%dT%H%M%S");
  g_date_time_unref(now);
  const std::string bad = path + ".bad-" + stamp + "-" + std::to_string(getpid());
  g_free(stamp);
  bool kept = link(path.c_str(), bad.c_str()) == 0;
  if (!kept) {
    GError *err = nullptr;
    kept = g_file_set_contents_full(bad.c_str(), data.data(), gssize(data.size()),
                                    G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err);
    if (err)
      g_error_free(err);
  }
  // Line numbers only: a dropped line may hold a password.
  if (kept)
    g_warning("malformed lines %s of settings file %s dropped; the file as it was is kept as %s",
              line_list(dropped).c_str(), path.c_str(), bad.c_str());
  else
    g_warning("malformed lines %s of settings file %s dropped; no copy of it could be kept",
              line_list(dropped).c_str(), path.c_str());
  return kept;
}

// Settings are read often: the same damage (text of the same file content) is reported once per
// process.
void warn_once(const std::string &text, const std::string &data)
{
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(mutex);
  if (said.insert(text + "\n" + std::to_string(std::hash<std::string>{}(data))).second)
    g_warning("%s", text.c_str());
}

bool base64_shape(const std::string &s)
{
  if (s.size() % 4 != 0)
    return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = s[i];
    if (c == '=') {
      pad++;
      continue;
    }
    if (pad || !(g_ascii_isalnum(c) || c == '+' || c == '/'))
      return false;
  }
  return pad <= 2;
}

bool fsync_folder(const std::string &folder)
{
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool write_all(int fd, const char *data, size_t size)
{
  while (size) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

void fail(std::string *error, std::string text)
{
  if (error)
    *error = std::move(text);
}

// Runs edit on the HKCU key file under the store's lock and replaces the file atomically.
template <typename Edit>
bool modify_user_store(Edit edit, std::string *error)
{
  const std::string folder = user_folder();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    fail(error, "cannot create " + folder + ": " + g_strerror(errno));
    return false;
  }
  const std::string path = hive_file(Hive::CurrentUser);
  const std::string lock_path = path + ".lock";
  const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    fail(error, "cannot open " + lock_path + ": " + g_strerror(errno));
    return false;
  }
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }

  bool ok = false;
  std::string data;
  bool missing = false;
  bool whole = false;
  KeyFilePtr kf;
  if (read_file(path, &data, &missing)) {
    std::vector<size_t> dropped;
    kf = load_store(data, &dropped);
    whole = dropped.empty();
    if (!dropped.empty() && !keep_copy(path, data, dropped)) {
      fail(error, "cannot keep a copy of the malformed " + path);
      kf.reset();
    }
  } else if (missing) {
    kf.reset(g_key_file_new());
  } else {
    fail(error, "cannot read " + path);
  }

  if (kf) {
    edit(kf.get());
    gsize size = 0;
    gchar *text = g_key_file_to_data(kf.get(), &size, nullptr);
    const std::string tmp = path + ".tmp-" + std::to_string(getpid());
    // A store the edit left as it was is not written again: each replacement waits for the
    // disk twice (the file and its folder), and the exit stores the window places it stored
    // moments before.
    const bool unchanged = whole && data.size() == size && data.compare(0, size, text) == 0;
    const int fd =
        unchanged ? -1 : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (unchanged) {
      ok = true;
    } else if (fd < 0) {
      fail(error, "cannot create " + tmp + ": " + g_strerror(errno));
    } else {
      const bool written = write_all(fd, text, size) && fsync(fd) == 0;
      const int saved = errno;
      close(fd);
      if (!written) {
        fail(error, "cannot write " + tmp + ": " + g_strerror(saved));
        g_unlink(tmp.c_str());
      } else if (rename(tmp.c_str(), path.c_str()) != 0) {
        fail(error, "cannot replace " + path + ": " + g_strerror(errno));
        g_unlink(tmp.c_str());
      } else {
        fsync_folder(folder);
        ok = true;
      }
    }
    g_free(text);
  }
  close(lock);  // releases the flock
  return ok;
}
}  // namespace

std::string hive_file(Hive hive)
{
  if (hive == Hive::CurrentUser)
    return user_folder() + "/user.reg";
  return machine_folder() + "/machine.reg";
}

std::optional<Value> parse_value(const std::string &stored)
{
  Value v;
  if (stored.rfind("sz:", 0) == 0) {
    v.text = stored.substr(3);
  } else if (stored.rfind("expand_sz:", 0) == 0) {
    v.type = Value::Type::ExpandSz;
    v.text = stored.substr(10);
  } else if (stored.rfind("dword:", 0) == 0) {
    const std::string digits = stored.substr(6);
    if (digits.empty() || digits.size() > 10)
      return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9')
        return std::nullopt;
      n = n * 10 + uint64_t(c - '0');
    }
    if (n > 0xffffffffu)
      return std::nullopt;
    v.type = Value::Type::Dword;
    v.number = uint32_t(n);
  } else if (stored.rfind("binary:", 0) == 0) {
    const std::string b64 = stored.substr(7);
    if (!base64_shape(b64))
      return std::nullopt;
    v.type = Value::Type::Binary;
    gsize len = 0;
    guchar *raw = g_base64_decode(b64.c_str(), &len);
    v.bytes.assign(raw, raw + len);
    g_free(raw);
  } else {
    return std::nullopt;
  }
  if (v.type != Value::Type::Dword && v.type != Value::Type::Binary &&
      !g_utf8_validate(v.text.data(), gssize(v.text.size()), nullptr))
    return std::nullopt;
  return v;
}

std::string format_value(const Value &value)
{
  switch (value.type) {
  case Value::Type::Sz:
    return "sz:" + value.text;
  case Value::Type::ExpandSz:
    return "expand_sz:" + value.text;
  case Value::Type::Dword:
    return "dword:" + std::to_string(value.number);
  case Value::Type::Binary: {
    gchar *b64 = g_base64_encode(value.bytes.data(), value.bytes.size());
    std::string out = std::string("binary:") + b64;
    g_free(b64);
    return out;
  }
  }
  return {};
}

bool valid_value_name(const std::string &name)
{
  if (name.empty() || name.front() == ' ' || name.back() == ' ')
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '=' || c == '[' || c == ']')
      return false;
  return g_utf8_validate(name.data(), gssize(name.size()), nullptr);
}

bool valid_key_path(const std::string &key)
{
  if (key.empty())
    return false;
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']')
      return false;
  return g_utf8_validate(key.data(), gssize(key.size()), nullptr);
}

bool parse_store(const std::string &data, std::map<std::string, Values> *keys,
                 std::vector<size_t> *dropped)
{
  std::vector<size_t> lines;
  KeyFilePtr kf = load_store(data, &lines);
  std::map<std::string, Values> out;
  gchar **groups = g_key_file_get_groups(kf.get(), nullptr);
  for (gchar **g = groups; *g; g++) {
    Values &values = out[*g];
    gchar **names = g_key_file_get_keys(kf.get(), *g, nullptr, nullptr);
    for (gchar **n = names; n && *n; n++) {
      gchar *raw = g_key_file_get_string(kf.get(), *g, *n, nullptr);
      if (!raw)
        continue;
      if (auto v = parse_value(raw))
        values[*n] = std::move(*v);
      g_free(raw);
    }
    g_strfreev(names);
  }
  g_strfreev(groups);
  *keys = std::move(out);
  if (dropped)
    *dropped = lines;
  return lines.empty();
}

bool read_key(Hive hive, const std::string &key, Values *values)
{
  const std::string path = hive_file(hive);
  std::string data;
  bool missing = false;
  if (!read_file(path, &data, &missing))
    return false;
  std::map<std::string, Values> keys;
  std::vector<size_t> dropped;
  // A read never writes: the next save keeps a copy of the damaged file and writes the rest.
  if (!parse_store(data, &keys, &dropped))
    warn_once("malformed lines " + line_list(dropped) + " of settings file " + path + " ignored" +
              (hive == Hive::CurrentUser ? "; the next save mends it" : ""),
              data);
  auto it = keys.find(key);
  if (it == keys.end())
    return false;
  *values = std::move(it->second);
  return true;
}

bool write_key(const std::string &key, const Changes &changes, std::string *error)
{
  if (!valid_key_path(key)) {
    fail(error, "invalid key path");
    return false;
  }
  for (const auto &[name, change] : changes) {
    if (!valid_value_name(name)) {
      fail(error, "invalid value name");
      return false;
    }
    if (change && change->type != Value::Type::Dword && change->type != Value::Type::Binary &&
        (!g_utf8_validate(change->text.data(), gssize(change->text.size()), nullptr) ||
         change->text.find('\0') != std::string::npos)) {
      fail(error, "value " + name + " is not valid text");
      return false;
    }
  }
  return modify_user_store(
    [&](GKeyFile *kf) {
      for (const auto &[name, change] : changes) {
        if (change)
          g_key_file_set_string(kf, key.c_str(), name.c_str(), format_value(*change).c_str());
        else
          g_key_file_remove_key(kf, key.c_str(), name.c_str(), nullptr);
      }
    },
    error);
}

bool delete_tree(const std::string &key, std::string *error)
{
  return modify_user_store(
    [&](GKeyFile *kf) {
      const std::string prefix = key + "\\";
      gchar **groups = g_key_file_get_groups(kf, nullptr);
      for (gchar **g = groups; *g; g++)
        if (key == *g || std::string(*g).rfind(prefix, 0) == 0)
          g_key_file_remove_group(kf, *g, nullptr);
      g_strfreev(groups);
    },
    error);
}
}  // namespace Port::Registry
