// Blocks of memory owned by the record at an address (see sipbodyrec.h): one registry for the
// body records, one for SipMsg, so that a message's own hot path checks only its own count.
#ifndef SIPMSG_SIPBLOCKPRIV_H
#define SIPMSG_SIPBLOCKPRIV_H

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>

namespace sipblock
{

class Registry
{
public:
  void *alloc(const void *pOwner, size_t size);
  void release(const void *pOwner);
  void releaseRange(const void *p, size_t size);
  size_t count() const { return count_.load(std::memory_order_acquire); }
  // The blocks of the owners in [p, p + size), by owner, while the lock is held.
  template <typename F> void forRange(const void *p, size_t size, F &&f);

private:
  // Records are used from more than one thread (the transport's and the protocol thread).
  std::mutex lock_;
  std::map<const void *, void *> blocks_;
  std::atomic<size_t> count_{0};
};

template <typename F> void Registry::forRange(const void *p, size_t size, F &&f)
{
  if (!p || count() == 0)
    return;
  const char *begin = static_cast<const char *>(p);
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = blocks_.lower_bound(begin);
       it != blocks_.end() && static_cast<const char *>(it->first) < begin + size; ++it)
    f(it->first, it->second);
}

Registry &messages();
Registry &bodies();

} // namespace sipblock

#endif
