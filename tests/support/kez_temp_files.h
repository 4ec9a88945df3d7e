// A temporary folder that goes away with the test, and whole-file reads and writes.
#ifndef KEZ_TEMP_FILES_H
#define KEZ_TEMP_FILES_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

// Only the process that made it removes it: a forked child that ends by exit() leaves it be.
struct KezTempDir {
  std::filesystem::path path;
  explicit KezTempDir(const std::string &prefix = "kez-test") : owner_(getpid())
  {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (const char *p = mkdtemp(tmpl.data()))
      path = p;
  }
  ~KezTempDir()
  {
    std::error_code ec;
    if (!path.empty() && getpid() == owner_)
      std::filesystem::remove_all(path, ec);
  }
  KezTempDir(const KezTempDir &) = delete;
  KezTempDir &operator=(const KezTempDir &) = delete;

private:
  pid_t owner_;
};

inline std::vector<uint8_t> kez_read_file(const std::filesystem::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool kez_write_file(const std::filesystem::path &p, const std::vector<uint8_t> &d)
{
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char *>(d.data()), static_cast<std::streamsize>(d.size()));
  return static_cast<bool>(out);
}

#endif
