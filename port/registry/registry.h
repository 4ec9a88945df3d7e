// Linux stand-in for the registry: typed named values under key paths, kept in one GKeyFile per
// hive. HKCU is $XDG_CONFIG_HOME/BRASOLIN/user.reg (written), HKLM is machine.reg under the first
// $XDG_CONFIG_DIRS entry + /BRASOLIN/ (read only). One group per key path, each value
// "Name=sz:TEXT", "expand_sz:TEXT", "dword:NUMBER" or "binary:BASE64".
#ifndef PORT_REGISTRY_REGISTRY_H
#define PORT_REGISTRY_REGISTRY_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Port::Registry
{
enum class Hive { CurrentUser, LocalMachine };

struct Value
{
  enum class Type { Sz, ExpandSz, Dword, Binary };
  Type type = Type::Sz;
  std::string text;            // Sz, ExpandSz (UTF-8)
  uint32_t number = 0;         // Dword
  std::vector<uint8_t> bytes;  // Binary

  static Value sz(std::string t) { Value v; v.text = std::move(t); return v; }
  static Value dword(uint32_t n) { Value v; v.type = Type::Dword; v.number = n; return v; }
  static Value binary(std::vector<uint8_t> b)
  {
    Value v; v.type = Type::Binary; v.bytes = std::move(b); return v;
  }
  bool operator==(const Value &) const = default;
};

using Values = std::map<std::string, Value>;
// A change set: a value to write, or nullopt to delete that value.
using Changes = std::map<std::string, std::optional<Value>>;

// The hive's file path.
std::string hive_file(Hive hive);

// Parses one stored value ("sz:…" etc.); nullopt for any other shape.
std::optional<Value> parse_value(const std::string &stored);
std::string format_value(const Value &value);

// True when name can be stored as a value name (no '=', brackets, control characters, outer
// blanks) and key as a key path.
bool valid_value_name(const std::string &name);
bool valid_key_path(const std::string &key);

// Parses a whole store file into *keys. Lines that do not parse are dropped, their numbers (from
// 1) go to *dropped; false when any was dropped. The values under a damaged group header keep a
// group of their own: the name the header still shows, or "Damaged\line N" when that name is
// unusable or a sound header of the file already has it. Values of unknown shape are skipped.
bool parse_store(const std::string &data, std::map<std::string, Values> *keys,
                 std::vector<size_t> *dropped = nullptr);

// Reads the values of key; false when the hive's file or the key does not exist or cannot be
// read. A read never writes: malformed lines are skipped and their numbers logged once; the next
// write of HKCU keeps the file as it was as user.reg.bad-<time> and writes the rest back.
bool read_key(Hive hive, const std::string &key, Values *values);

// Applies changes to key in HKCU: under an flock the file is read again, only the named values
// change, a temporary file is written and fsynced, renamed over the old one and the folder
// fsynced, so a kill at any moment leaves the old or the new file. False with *error on failure;
// the stored file is then unchanged.
bool write_key(const std::string &key, const Changes &changes, std::string *error = nullptr);

// Deletes key and every key below it in HKCU.
bool delete_tree(const std::string &key, std::string *error = nullptr);
}  // namespace Port::Registry

#endif
