// Loggers and the timer base.
#include "h224logger.h"

#include <algorithm>
#include <cstdarg>
#include <list>
#include <mutex>
#include <vector>

namespace H224Stack
{

namespace
{
// Held by get() over both the search and the insertion, so two threads cannot change the list at
// once.
std::mutex s_loggersLock;
// Lives for the whole process, like the loggers it holds.
std::list<H224Logger *> &loggers()
{
  static auto *s_list = new std::list<H224Logger *>;
  return *s_list;
}
} // namespace

// Keeps the pointer and makes no copy, so the text must live as long as the logger does; a string
// literal does.
H224Logger::H224Logger(const char *pName) : pName_(pName) {}

LogModule *H224Logger::module() const
{
  return yv_log_getModule(pName_);
}

H224Logger *H224Logger::get(const char *pName)
{
  std::lock_guard<std::mutex> lock(s_loggersLock);
  for (H224Logger *p : loggers())
    if (p->pName_ == pName)
      return p;
  H224Logger *p = new H224Logger(pName);
  loggers().push_back(p);
  return p;
}

// Goes through the virtual criticalv(), as warning() does through warningv(), so an override of
// the v form also catches this one; message() and info() write to the log module directly.
void H224Logger::critical(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  criticalv(pFormat, args);
  va_end(args);
}

void H224Logger::criticalv(const char *pFormat, va_list args)
{
  yv_log_vcritical(module(), pFormat, args);
}

void H224Logger::warning(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  warningv(pFormat, args);
  va_end(args);
}

void H224Logger::warningv(const char *pFormat, va_list args)
{
  yv_log_vwarning(module(), pFormat, args);
}

void H224Logger::message(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  yv_log_vmessage(module(), pFormat, args);
  va_end(args);
}

void H224Logger::info(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  yv_log_vinfo(module(), pFormat, args);
  va_end(args);
}

void H224Logger::print(int level, const char *pFormat, ...)
{
  // Looked up once, so the level check and the print use the same module; arguments are not
  // formatted when the level is off.
  LogModule *m = module();
  if (!yv_log_isEnabled(m, level))
    return;
  va_list args;
  va_start(args, pFormat);
  yv_log_vprint(m, level, pFormat, args);
  va_end(args);
}

bool H224Logger::isEnabled(int level) const
{
  return yv_log_isEnabled(module(), level);
}

const char *H224Logger::name() const
{
  return pName_;
}

// Copies the level as it is now; later changes to the other module do not follow.
void H224Logger::takeLevelOf(const char *pOther)
{
  yv_log_setLevel(module(), yv_log_getLevel(yv_log_getModule(pOther)));
}

void H224Logger::setLevel(int level)
{
  yv_log_setLevel(module(), level);
}

// ---------------------------------------------------------------------------------
// Timers.

struct DravelTimerCallback::State {
  std::recursive_mutex runLock; // held while the handler runs and while stopping
  // Null once the timer object is destroyed; the state itself can outlive it through the source's
  // shared pointer.
  DravelTimerCallback *pOwner = nullptr;
  // Holds one reference of its own, besides the one the context takes on attach.
  GSource *pSource = nullptr;
  bool bManual = false;
  uint64_t dueMs = 0;
  uint32_t periodMs = 0;
  // Raised by each start and stop, so a handler can tell whether its run has been ended or
  // replaced.
  uint64_t generation = 0;
};

struct TimerAccess {
  static bool run(DravelTimerCallback *p) { return p->timer(); }
};

namespace
{

std::mutex s_clockLock;
bool s_manual = false;
uint64_t s_nowMs = 0;
// Weak pointers, so the list keeps no timer alive; h224_advanceClock() drops the expired ones.
std::vector<std::weak_ptr<DravelTimerCallback::State>> &manualTimers()
{
  static std::vector<std::weak_ptr<DravelTimerCallback::State>> v;
  return v;
}

struct SourceData {
  std::shared_ptr<DravelTimerCallback::State> state;
  uint64_t generation;
};

gboolean onTimeout(gpointer pUser)
{
  SourceData *d = static_cast<SourceData *>(pUser);
  std::lock_guard<std::recursive_mutex> lock(d->state->runLock);
  // Checked after taking the lock, because a stop or restart may have won it first. A first start
  // leaves generation 2 (its inner stop makes 1); a later stop makes 3, so a late call holding 2
  // leaves here.
  if (!d->state->pOwner || d->state->generation != d->generation ||
      g_source_is_destroyed(g_main_current_source()))
    return G_SOURCE_REMOVE;
  if (TimerAccess::run(d->state->pOwner))
    return G_SOURCE_CONTINUE;
  // Only when the handler did not restart or stop its own timer: after a restart, pSource belongs
  // to the new run.
  if (d->state->generation == d->generation) {
    g_source_unref(d->state->pSource);
    d->state->pSource = nullptr;
  }
  return G_SOURCE_REMOVE;
}

void freeSourceData(gpointer pUser)
{
  delete static_cast<SourceData *>(pUser);
}

} // namespace

void h224_useManualClock(bool on)
{
  std::lock_guard<std::mutex> lock(s_clockLock);
  s_manual = on;
  s_nowMs = 0;
  manualTimers().clear();
}

// With a 50 ms timer started at 0, advancing by 120 runs it at 50 and 100, then leaves the clock
// at 120 and the timer due at 150.
void h224_advanceClock(uint32_t ms)
{
  uint64_t end;
  {
    std::lock_guard<std::mutex> lock(s_clockLock);
    end = s_nowMs + ms;
  }
  for (;;) {
    // The earliest timer due by the end; handlers run without the clock lock held.
    std::shared_ptr<DravelTimerCallback::State> next;
    {
      std::lock_guard<std::mutex> lock(s_clockLock);
      auto &v = manualTimers();
      v.erase(std::remove_if(v.begin(), v.end(), [](auto &w) { return w.expired(); }), v.end());
      for (auto &w : v) {
        auto s = w.lock();
        // The strict comparison lets the timer listed first win when two are due together.
        if (s && s->bManual && s->dueMs <= end && (!next || s->dueMs < next->dueMs))
          next = s;
      }
      if (!next) {
        s_nowMs = end;
        return;
      }
      s_nowMs = next->dueMs;
    }
    std::lock_guard<std::recursive_mutex> run(next->runLock);
    // The timer may have been stopped or destroyed between the choice and taking its lock.
    if (!next->bManual || !next->pOwner)
      continue;
    uint64_t generation = next->generation;
    // Moved on before the handler runs, so a handler that restarts its timer keeps the new due
    // time.
    next->dueMs += next->periodMs;
    bool again = TimerAccess::run(next->pOwner);
    if (!again && next->generation == generation)
      next->bManual = false;
  }
}

DravelTimerCallback::DravelTimerCallback(GMainContext *pContext)
    : state_(std::make_shared<State>()), pContext_(pContext)
{
  g_assert(pContext && "context");
  g_main_context_ref(pContext_);
  state_->pOwner = this;
}

DravelTimerCallback::~DravelTimerCallback()
{
  // The derived part is already gone here, so a derived class must call stop() in its own
  // destructor before the members its timer() uses go away.
  stop();
  {
    std::lock_guard<std::recursive_mutex> lock(state_->runLock);
    state_->pOwner = nullptr;
  }
  g_main_context_unref(pContext_);
}

void DravelTimerCallback::start(uint32_t periodMs)
{
  std::lock_guard<std::recursive_mutex> lock(state_->runLock);
  // Ends any earlier run first, so a timer has at most one run; the lock is recursive, which also
  // lets a handler call this.
  stop();
  state_->generation++;
  state_->periodMs = periodMs;
  {
    std::lock_guard<std::mutex> clock(s_clockLock);
    if (s_manual) {
      state_->bManual = true;
      state_->dueMs = s_nowMs + periodMs;
      auto &v = manualTimers();
      // A restarted timer is already listed and must not be added twice.
      if (std::none_of(v.begin(), v.end(), [&](auto &w) { return w.lock() == state_; }))
        v.push_back(state_);
      return;
    }
  }
  GSource *pSource = g_timeout_source_new(periodMs);
  g_source_set_callback(pSource, onTimeout, new SourceData{state_, state_->generation},
                        freeSourceData);
  state_->pSource = pSource;
  g_source_attach(pSource, pContext_);
}

void DravelTimerCallback::stop()
{
  std::lock_guard<std::recursive_mutex> lock(state_->runLock);
  state_->generation++;
  state_->bManual = false;
  if (state_->pSource) {
    // Destroying detaches the source from its context; the unref then gives back the reference
    // kept by start().
    g_source_destroy(state_->pSource);
    g_source_unref(state_->pSource);
    state_->pSource = nullptr;
  }
}

bool DravelTimerCallback::running() const
{
  std::lock_guard<std::recursive_mutex> lock(state_->runLock);
  return state_->bManual || state_->pSource != nullptr;
}

} // namespace H224Stack
