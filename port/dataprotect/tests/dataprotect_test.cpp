#include "dataprotect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kez_temp_files.h"

using namespace Port::DataProtect;
namespace fs = std::filesystem;

namespace
{
// Removed when the tests end.
const KezTempDir g_home("zuna-dataprotect");
const fs::path g_root = [] {
  const fs::path root = g_home.path;
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  return root;
}();

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(DataProtect, RoundTripKeyFileAndFailures)
{
  fs::remove_all(g_root / "BRASOLIN");
  std::vector<uint8_t> plain;
  EXPECT_FALSE(unprotect(bytes("KZP1xxxxxxxxxxxxxxxxxxxxxxxxxxxx"), &plain));  // no key yet
  EXPECT_FALSE(fs::exists(key_file()));

  std::vector<uint8_t> blob, empty_blob;
  ASSERT_TRUE(protect(bytes("s3cret pass"), &blob));
  ASSERT_TRUE(protect({}, &empty_blob));
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  ASSERT_TRUE(unprotect(blob, &plain));
  EXPECT_EQ(plain, bytes("s3cret pass"));
  ASSERT_TRUE(unprotect(empty_blob, &plain));
  EXPECT_TRUE(plain.empty());

  // Each byte changed, and a cut blob, fail.
  for (size_t i = 0; i < blob.size(); i++) {
    auto bad = blob;
    bad[i] ^= 0x01;
    EXPECT_FALSE(unprotect(bad, &plain)) << i;
  }
  EXPECT_FALSE(unprotect({blob.begin(), blob.end() - 1}, &plain));
  EXPECT_FALSE(unprotect({}, &plain));

  // Another user's or machine's key: the blob reads as absent, and a new key was made.
  fs::remove(key_file());
  std::vector<uint8_t> other;
  ASSERT_TRUE(protect(bytes("x"), &other));
  EXPECT_FALSE(unprotect(blob, &plain));

  // An unusable key file is never replaced.
  std::ofstream(key_file(), std::ios::trunc) << "short";
  EXPECT_FALSE(protect(bytes("x"), &other));
  EXPECT_EQ(fs::file_size(key_file()), 5u);
}
