// dirfile: the readers on whole files, refusals, and that a save killed at any moment leaves
// a complete contact list behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dirfile_lists.h"

namespace
{

struct Ran {
  int status;
  std::string out, err;
};

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tool()
{
  return std::string(getenv("KEZ_BIN_DIR")) + "/dirfile";
}

std::string data(const char *name)
{
  return std::string(getenv("KEZ_SOURCE_DIR")) + "/tests/data/pidf/" + name;
}

Ran run(const std::string &mode, const std::string &file)
{
  char dir[] = "/tmp/dirfileXXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::string cmd = tool() + " " + mode + " '" + file + "' >" + out + " 2>" + err;
  int status = system(cmd.c_str());
  Ran r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  (void)!system((std::string("rm -rf ") + dir).c_str());
  return r;
}

std::string write_temp(const std::string &bytes)
{
  char path[] = "/tmp/dirfile-inXXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  close(fd);
  return path;
}

TEST(Dirfile, ReadersPrintWhatTheyRead)
{
  struct Case {
    const char *mode;
    std::string input;
    std::string out;
  } cases[] = {
      {"presence", slurp(data("kamailio-notify-4.xml")),
       "sip:status4@127.0.0.1\t4\t1\tIn a call\n"},
      {"contacts",
       "<ContactSet><Contacts><Contact id=\"a\"><DisplayName>Ann</DisplayName>"
       "<ContactMethodGroups><ContactMethodGroup><ContactMethod type=\"video\"><Uri>sip:a</Uri>"
       "<Preferred>true</Preferred></ContactMethod><ContactMethod><Uri>h323:a</Uri>"
       "<Protocol>h323</Protocol></ContactMethod></ContactMethodGroup></ContactMethodGroups>"
       "</Contact></Contacts></ContactSet>",
       "a\tAnn\n\tvideo\tsip:a\t\t1\n\t\th323:a\th323\t0\n"},
      {"search",
       "<SearchResponse offset=\"10\"><ContactSet><Contacts><Contact><DisplayName>B"
       "</DisplayName></Contact></Contacts></ContactSet></SearchResponse>",
       "offset 10\n\tB\n"},
      {"calls",
       "<RecentCalls><Call><Storyboard><Direction>1</Direction><EndedReason>0</EndedReason>"
       "<Initiated>100</Initiated><Started>105</Started><Ended>4102444800</Ended></Storyboard>"
       "<Contact id=\"Ann\"><DisplayName>Ann</DisplayName><ContactMethodGroups>"
       "<ContactMethodGroup><ContactMethod><Uri>sip:ann</Uri></ContactMethod>"
       "</ContactMethodGroup></ContactMethodGroups></Contact></Call></RecentCalls>",
       "1 0 100 105 4102444800\tAnn\tAnn\n\t\tsip:ann\t\t0\n"},
      {"iscomposing",
       "<isComposing><state>active</state><contenttype>text/plain</contenttype>"
       "<refresh>60</refresh></isComposing>",
       "1\t60\ttext/plain\n"},
      {"html", "<p>Hi <b>there</b></p>", "Hi there\n"},
  };
  for (const Case &c : cases) {
    std::string file = write_temp(c.input);
    Ran r = run(c.mode, file);
    EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.mode;
    unlink(file.c_str());
  }
}

TEST(Dirfile, RefusalsAreOneLineAndExitTwo)
{
  struct Case {
    const char *mode;
    std::string input;
  } cases[] = {
      {"presence", ""},
      {"contacts", "<ContactSet><Contacts>"},
      {"calls", "<ContactSet/>"},
      {"search", std::string("\0\1\2\3binary", 10)},
  };
  for (const Case &c : cases) {
    std::string file = write_temp(c.input);
    Ran r = run(c.mode, file);
    EXPECT_EQ(r.status, 2) << c.mode;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    unlink(file.c_str());
  }
  EXPECT_EQ(run("contacts", "/nonexistent/file").status, 2);
}

// A save killed at any moment leaves the old list or the new one, never a fragment.
TEST(Dirfile, KilledSavesLeaveACompleteList)
{
  char dir[] = "/tmp/dirfile-saveXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/mycontacts.xml";
  const unsigned seed = 7;
  KezPbContactGroup *first = dirfile_list(seed);
  ASSERT_TRUE(kez_pb_contact_group_save_to_my_contacts_file(first, file.c_str()));
  gchar *expected[2] = {kez_pb_contact_group_save_to_my_contacts_in_memory(first), NULL};
  KezPbContactGroup *second = dirfile_list(seed + 1);
  expected[1] = kez_pb_contact_group_save_to_my_contacts_in_memory(second);
  g_object_unref(first);
  g_object_unref(second);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(5, 120);
  std::string bin = tool();
  for (int round = 0; round < 20; round++) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(bin.c_str(), "dirfile", "save-loop", file.c_str(), std::to_string(seed).c_str(),
            (char *)NULL);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "save-loop ended by itself, status " << status;
    std::string lint = "xmllint --noout '" + file + "'";
    EXPECT_EQ(system(lint.c_str()), 0) << "round " << round;
    std::string now = slurp(file);
    EXPECT_TRUE(now == expected[0] || now == expected[1])
        << "round " << round << ": the file holds neither list (" << now.size() << " bytes)";
    KezPbContactGroup *read = kez_pb_contact_group_new_from_my_contacts_file(file.c_str());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(kez_pb_contact_group_get_contacts_size(read), 200);
    g_object_unref(read);
  }
  g_free(expected[0]);
  g_free(expected[1]);
  (void)!system((std::string("rm -rf ") + dir).c_str());
}

} // namespace
