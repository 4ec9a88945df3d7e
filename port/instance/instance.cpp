// Lock files are never deleted: unlinking a file another process may be about to flock would let
// two processes hold "the" lock. The holder empties the file when it ends instead.
#include "instance.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Port::Instance
{
namespace
{
[[noreturn]] void raise(const std::string &what)
{
  throw std::system_error(errno, std::generic_category(), what);
}

int open_lock(const std::string &path, bool *writable)
{
  *writable = true;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == EACCES) {
    // Another user's file in a shared folder: it can still be locked and read.
    *writable = false;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

// The global file is shared by every user of the machine: whoever holds the lock records itself
// in it, so it is made writable by all whatever the creator's umask. An existing file is opened
// without O_CREAT, which a sticky folder refuses for another user's file (protected_regular).
int open_shared_lock(const std::string &path, bool *writable)
{
  for (int attempt = 0; attempt < 8; attempt++) {
    *writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == EACCES) {
      // A file made before it was shared: it can still be locked and read.
      *writable = false;
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd >= 0 || errno != ENOENT)
      return fd;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      *writable = true;
      if (fchmod(fd, 0666) != 0)
        g_warning("cannot share the instance lock %s: %s", path.c_str(), g_strerror(errno));
      return fd;
    }
    if (errno != EEXIST)
      return fd;
    // Another start made it between the two opens: open it again.
  }
  errno = EAGAIN;
  return -1;
}

// A holder that owns a file made before it was shared opens it to everyone.
void share_own_lock(int fd)
{
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != 0666 &&
      fchmod(fd, 0666) != 0)
    g_warning("cannot share the instance lock: %s", g_strerror(errno));
}

bool try_lock(int fd)
{
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return false;
    if (errno != EINTR)
      raise("flock");
  }
  return true;
}

// "uid=N\nsession=S\n"; nullopt for anything else (an empty file: the holder is ending).
std::optional<Identity> read_identity(int fd)
{
  char buf[512];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0)
    return std::nullopt;
  const std::string text(buf, size_t(n));
  Identity id;
  bool have_uid = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      return std::nullopt;  // cut short: being written
    const std::string line = text.substr(pos, end - pos);
    if (line.rfind("uid=", 0) == 0) {
      const std::string digits = line.substr(4);
      if (digits.empty() || digits.size() > 10 ||
          digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      const unsigned long long v = std::stoull(digits);
      if (v > 0xffffffffull)
        return std::nullopt;
      id.uid = uid_t(v);
      have_uid = true;
    } else if (line.rfind("session=", 0) == 0) {
      id.session = line.substr(8);
    }
    pos = end + 1;
  }
  if (!have_uid)
    return std::nullopt;
  return id;
}

void write_identity(int fd, const Identity &id)
{
  const std::string text = "uid=" + std::to_string(id.uid) + "\nsession=" + id.session + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()))
    g_warning("cannot record the instance lock's holder: %s", g_strerror(errno));
}

std::string one_line(const char *value)
{
  std::string s = value ? value : "";
  for (char &c : s)
    if (c == '\n' || c == '\r')
      c = ' ';
  return s;
}
}  // namespace

Identity current_identity()
{
  Identity id;
  id.uid = geteuid();
  const char *session = g_getenv("XDG_SESSION_ID");
  id.session = one_line(session && *session ? session : g_getenv("DISPLAY"));
  return id;
}

std::string global_lock_path(const std::string &id)
{
  const char *dir = g_getenv("ZUNA_GLOBAL_LOCK_DIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/Global\\" + id;
}

std::string local_lock_path(const std::string &id)
{
  return std::string(g_get_user_runtime_dir()) + "/Local\\" + id;
}

Lock::Lock(const std::string &id, Identity self) : self_(std::move(self))
{
  bool writable = false;
  global_fd_ = open_shared_lock(global_lock_path(id), &writable);
  if (global_fd_ < 0)
    raise("cannot open " + global_lock_path(id));
  acquired_ = try_lock(global_fd_);
  if (acquired_) {
    share_own_lock(global_fd_);
    if (writable)
      write_identity(global_fd_, self_);
    else
      g_warning("cannot record the instance lock's holder: the file is not writable");
    bool local_writable = false;
    local_fd_ = open_lock(local_lock_path(id), &local_writable);
    if (local_fd_ < 0) {
      const int saved = errno;
      close(global_fd_);
      global_fd_ = -1;
      errno = saved;
      raise("cannot open " + local_lock_path(id));
    }
    try_lock(local_fd_);
    return;
  }
  owner_ = read_identity(global_fd_);
  close(global_fd_);
  global_fd_ = -1;
  if (owner_ && owner_->session != self_.session)
    other_session_ = true;
}

Lock::~Lock()
{
  if (local_fd_ >= 0)
    close(local_fd_);
  if (global_fd_ >= 0) {
    if (ftruncate(global_fd_, 0) != 0) {
      // Nothing to do: a stale record only names a holder that no longer locks the file.
    }
    close(global_fd_);
  }
}

bool Lock::is_same_user() const
{
  return acquired_ || !owner_ || owner_->uid == self_.uid;
}
}  // namespace Port::Instance
