// Named loggers of the far-end camera control stack over the protocol runtime's log modules,
// and the timer base its engine and camera client share.
#ifndef H224_H224LOGGER_H
#define H224_H224LOGGER_H

#include <cstdint>
#include <glib.h>
#include <memory>

#include "yvos_log.h"

namespace H224Stack
{

class H224Logger
{
public:
  // The process-wide logger of that name, created on first use; it writes to the log module
  // of the same name. Never freed.
  static H224Logger *get(const char *pName);

  virtual void critical(const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
  virtual void criticalv(const char *pFormat, va_list args) G_GNUC_PRINTF(2, 0);
  virtual void warning(const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
  virtual void warningv(const char *pFormat, va_list args) G_GNUC_PRINTF(2, 0);
  virtual void message(const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
  virtual void info(const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
  // Printed when the module's level is at least the given level.
  virtual void print(int level, const char *pFormat, ...) G_GNUC_PRINTF(3, 4);
  virtual bool isEnabled(int level) const;
  virtual const char *name() const;
  virtual void takeLevelOf(const char *pOther);
  virtual void setLevel(int level);
  virtual ~H224Logger() = default;

private:
  explicit H224Logger(const char *pName);
  // The runtime frees its log modules when it stops and makes new ones when it starts again;
  // a logger outlives both, so it finds its module by name on each use.
  LogModule *module() const;
  const char *pName_;
};

// A repeating timer on a GLib main context. The handler runs on the thread that iterates the
// context; returning false ends the timer. Start and stop may be called from any thread; stop
// waits for a handler that is running on another thread.
class DravelTimerCallback
{
public:
  struct State; // shared with the timer's source

  explicit DravelTimerCallback(GMainContext *pContext);
  virtual ~DravelTimerCallback();
  DravelTimerCallback(const DravelTimerCallback &) = delete;
  DravelTimerCallback &operator=(const DravelTimerCallback &) = delete;

  void start(uint32_t periodMs);
  void stop();
  bool running() const;

protected:
  virtual bool timer() = 0;

private:
  friend struct TimerAccess;
  std::shared_ptr<State> state_;
  GMainContext *pContext_;
};

// Test clock: with the manual clock on, timers started afterwards run only from
// h224_advanceClock, on the calling thread, in time order.
void h224_useManualClock(bool on);
void h224_advanceClock(uint32_t ms);

} // namespace H224Stack

#endif
