// The launcher against a real GIO lookup: a handler registered for a scheme in a temporary XDG
// tree receives the URI; text without a scheme and schemes without a handler are refused.
#include "uri_launcher.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kez_temp_files.h"

namespace
{
// Empty until Environment::SetUp fills it; the tests build their paths from it.
std::string root;

void write_file(const std::string &path, const std::string &text)
{
  std::ofstream(path) << text;
}

// A file that can't be opened reads as an empty string, not as an error.
std::string read_file(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GIO reads the XDG folders once, so they are set before anything asks.
class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    root = home.path.string();
    g_mkdir_with_parents((root + "/data/applications").c_str(), 0700);
    g_mkdir_with_parents((root + "/config").c_str(), 0700);
    // In the script $0 is root/opened and $1 the URI; %% is the desktop entry's escape for a
    // single %. The rename at the end means that once "opened" exists, it is complete.
    write_file(root + "/data/applications/zuna-test-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Test handler\n"
               "Exec=sh -c 'printf %%s \"$1\" > \"$0.part\" && mv \"$0.part\" \"$0\"' " + root +
                   "/opened %u\nMimeType=x-scheme-handler/zunatest;\n");
    write_file(root + "/config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/zunatest=zuna-test-handler.desktop\n");
    g_setenv("XDG_DATA_HOME", (root + "/data").c_str(), TRUE);
    // The "none" folder is never created, so handlers installed on the system stay out of the
    // lookup.
    g_setenv("XDG_DATA_DIRS", (root + "/none").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), TRUE);
    g_setenv("XDG_CONFIG_DIRS", (root + "/none").c_str(), TRUE);
    g_setenv("GIO_USE_VFS", "local", TRUE);
  }

private:
  KezTempDir home{"uri-launcher"};
};
// googletest takes ownership, so the temporary folder's object outlives every test.
const auto *env = ::testing::AddGlobalTestEnvironment(new Environment);
}  // namespace

TEST(OpenUri, HandlerOfTheSchemeReceivesTheUri)
{
  const std::string uri = "zunatest://host/path?q=a&b=%20c";
  std::string error;
  ASSERT_TRUE(Port::Shell::open_uri(uri, error)) << error;
  const std::string opened = root + "/opened";
  // The handler is a separate process, so its file is polled for: 300 waits of 100 ms, about 30
  // seconds. After that the read gives "" and the comparison fails.
  for (int i = 0; i < 300 && !g_file_test(opened.c_str(), G_FILE_TEST_EXISTS); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(opened), uri);
}

TEST(OpenUri, RefusesWhatIsNoLinkOrHasNoHandler)
{
  for (const char *text : {"", "no scheme here", "www.example.com", "zunatest://a\nb",
                           "zunanohandler://x"}) {
    std::string error;
    EXPECT_FALSE(Port::Shell::open_uri(text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}
