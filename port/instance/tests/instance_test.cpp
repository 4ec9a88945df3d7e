#include "instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kez_temp_files.h"

using namespace Port::Instance;
namespace fs = std::filesystem;

namespace
{
// Removed when the tests end.
const KezTempDir g_home("zuna-instance");
const fs::path g_root = [] {
  const fs::path root = g_home.path;
  fs::create_directories(root / "global");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  setenv("ZUNA_GLOBAL_LOCK_DIR", (root / "global").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  return root;
}();
const std::string kId = "A8CB408E-5CDB-11DD-9819-005056C00008";

std::string slurp(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(InstanceLock, FilesAndHolderRecord)
{
  EXPECT_EQ(global_lock_path(kId), (g_root / "global" / ("Global\\" + kId)).string());
  EXPECT_EQ(local_lock_path(kId), (g_root / "run" / ("Local\\" + kId)).string());
  {
    Lock first(kId, Identity{1000, "s1"});
    EXPECT_TRUE(first.is_acquired());
    EXPECT_TRUE(first.is_same_user());
    EXPECT_TRUE(first.is_same_session());
    EXPECT_EQ(slurp(global_lock_path(kId)), "uid=1000\nsession=s1\n");
    EXPECT_TRUE(fs::exists(local_lock_path(kId)));
  }
  // The record goes with the holder; the next start takes the lock again.
  EXPECT_EQ(slurp(global_lock_path(kId)), "");
  Lock again(kId, Identity{1000, "s1"});
  EXPECT_TRUE(again.is_acquired());
}

TEST(InstanceLock, OutcomesOfASecondStart)
{
  Lock first(kId, Identity{1000, "s1"});
  ASSERT_TRUE(first.is_acquired());
  struct Case { Identity self; bool same_session, same_user; };
  for (const Case &c : {Case{{1000, "s1"}, true, true}, Case{{1000, "s2"}, false, true},
                        Case{{1001, "s1"}, true, false}, Case{{1001, "s2"}, false, false}}) {
    Lock second(kId, c.self);
    EXPECT_FALSE(second.is_acquired());
    EXPECT_EQ(second.is_same_session(), c.same_session) << c.self.uid << c.self.session;
    EXPECT_EQ(second.is_same_user(), c.same_user) << c.self.uid << c.self.session;
    ASSERT_TRUE(second.owner());
    EXPECT_EQ(second.owner()->uid, 1000u);
  }
}

TEST(InstanceLock, HolderInAnotherProcessAndVanishedHolder)
{
  // A holder in another process that has already emptied its record (it is ending).
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(global_lock_path(kId).c_str(), O_RDWR | O_CREAT, 0644);
    flock(fd, LOCK_EX);
    if (ftruncate(fd, 0) != 0)
      _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  {
    Lock second(kId, Identity{1000, "s1"});
    EXPECT_FALSE(second.is_acquired());
    EXPECT_FALSE(second.owner());
    EXPECT_TRUE(second.is_same_session());
    EXPECT_TRUE(second.is_same_user());
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Killed holders leave no lock behind.
  Lock after(kId, Identity{1000, "s1"});
  EXPECT_TRUE(after.is_acquired());
}

TEST(InstanceLock, GarbageRecordAndUnusableFolder)
{
  {
    std::ofstream(global_lock_path(kId), std::ios::trunc) << "uid=99999999999\nsession=x\n";
    const int fd = open(global_lock_path(kId).c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Lock second(kId, Identity{5, "s"});
    EXPECT_FALSE(second.is_acquired());
    EXPECT_FALSE(second.owner());
    close(fd);
  }
  setenv("ZUNA_GLOBAL_LOCK_DIR", (g_root / "missing").c_str(), 1);
  EXPECT_THROW(Lock(kId, Identity{5, "s"}), std::system_error);
  setenv("ZUNA_GLOBAL_LOCK_DIR", (g_root / "global").c_str(), 1);
}

namespace
{
// Runs body in a child process under another real uid and gid; the child's exit code is body's
// result, -1 when the child could not become that user or did not end normally.
template <typename Body>
int as_user(uid_t uid, Body body)
{
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(100);
    try {
      _exit(body());
    } catch (...) {
      _exit(101);
    }
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

constexpr uid_t kOtherUser = 65534;  // nobody
}  // namespace

// Two real users share the global lock: the file the first one makes, under a strict umask, can
// be locked and written by the second, and each learns that the other holds it.
TEST(InstanceLock, TwoUsersShareTheGlobalLock)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "acting as a second user needs root";
  // As in /tmp: a sticky folder everyone may write. The runtime folder is shared here only
  // because GLib fixes it per process; the local lock is not what this test is about.
  fs::permissions(g_root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(g_root / "global", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(g_root / "run", fs::perms::all | fs::perms::sticky_bit);
  fs::remove(global_lock_path(kId));
  fs::remove(local_lock_path(kId));
  setenv("XDG_SESSION_ID", "s1", 1);

  const mode_t old_mask = umask(077);
  {
    Lock mine(kId);
    umask(old_mask);
    ASSERT_TRUE(mine.is_acquired());
    EXPECT_EQ(fs::status(global_lock_path(kId)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    const int seen = as_user(kOtherUser, [] {
      Lock other(kId);
      return !other.is_acquired() && other.is_same_session() && !other.is_same_user() &&
                     other.owner() && other.owner()->uid == 0
                 ? 0
                 : 1;
    });
    EXPECT_EQ(seen, 0) << "the other user sees the lock held by another account";
  }

  // Now the other user holds it and records itself; this user is told so. (Each user has a
  // runtime folder of their own in real life; here the one file of the first user goes.)
  fs::remove(local_lock_path(kId));
  int held[2], done[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    _exit(as_user(kOtherUser, [&] {
      Lock other(kId);
      const char ok = other.is_acquired() ? 'y' : 'n';
      (void)!write(held[1], &ok, 1);
      char x;
      (void)!read(done[0], &x, 1);
      return 0;
    }));
  }
  close(held[1]);
  close(done[0]);
  char ok = 0;
  ASSERT_EQ(read(held[0], &ok, 1), 1) << "the other user's holder ended early";
  EXPECT_EQ(ok, 'y') << "the other user takes the lock in the file this user made";
  {
    Lock mine(kId);
    EXPECT_FALSE(mine.is_acquired());
    EXPECT_FALSE(mine.is_same_user());
    ASSERT_TRUE(mine.owner());
    EXPECT_EQ(mine.owner()->uid, kOtherUser);
  }
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(held[0]);
  close(done[1]);
  unsetenv("XDG_SESSION_ID");
}
