// Linux stand-in for the program's named mutexes: an flock on "Global\<id>" in /tmp (or
// $ZUNA_GLOBAL_LOCK_DIR) held for the process's life, plus "Local\<id>" in $XDG_RUNTIME_DIR. The
// holder writes its uid and session into the global file, so a later start can tell whether the
// running instance is its own, in another session, or another user's. The global file is made
// readable and writable by every user, since any of them may be the next holder.
#ifndef PORT_INSTANCE_INSTANCE_H
#define PORT_INSTANCE_INSTANCE_H

#include <optional>
#include <string>
#include <sys/types.h>

namespace Port::Instance
{
struct Identity
{
  uid_t uid = 0;
  std::string session;  // XDG_SESSION_ID, else DISPLAY
};

// This process's identity.
Identity current_identity();

std::string global_lock_path(const std::string &id);
std::string local_lock_path(const std::string &id);

class Lock
{
public:
  // Takes the lock or reads who holds it. Throws std::system_error when a lock file can be
  // neither made nor opened. self is a seam for tests.
  explicit Lock(const std::string &id, Identity self = current_identity());
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

  bool is_acquired() const { return acquired_; }
  // True unless the holder recorded another session.
  bool is_same_session() const { return !other_session_; }
  // True when acquired, or when the holder recorded this uid. A holder that ended while we
  // looked recorded nothing: that counts as the same user, so start-up asks it to show itself
  // and, finding no one, ends quietly.
  bool is_same_user() const;
  const std::optional<Identity> &owner() const { return owner_; }

private:
  Identity self_;
  bool acquired_ = false;
  bool other_session_ = false;
  std::optional<Identity> owner_;
  int global_fd_ = -1;
  int local_fd_ = -1;
};
}  // namespace Port::Instance

#endif
