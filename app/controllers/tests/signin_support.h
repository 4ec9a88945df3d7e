// Doubles of the settings, the windows and the wait's clock for the sign-in tests, and a log
// recorder on the framework's logger.
#pragma once

#include "login_controller.h"

#include "cxxkez.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SigninTest
{
class Framework : public ::testing::Environment
{
public:
  void SetUp() override { Kez::Persona::startup(); }
  void TearDown() override { Kez::Persona::cleanup(); }
};

// The framework over a private home for the settings files, set before anything reads the XDG
// folders, with the simulated back end; the folder is removed at the end.
class PrivateHome : public Framework
{
public:
  // prefix: the folder's name in /tmp before its random part; home receives its path.
  PrivateHome(const char *prefix, std::string &home) : prefix_(prefix), home_(home) {}
  void SetUp() override
  {
    std::string tmpl = std::string("/tmp/") + prefix_ + "-XXXXXX";
    home_ = mkdtemp(tmpl.data());
    g_setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), TRUE);
    g_setenv("XDG_RUNTIME_DIR", home_.c_str(), TRUE);
    g_setenv("ZUNA_STUB_BACKEND", "1", TRUE);
    std::ofstream(home_ + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
    before_start();
    Framework::SetUp();
  }
  void TearDown() override
  {
    Framework::TearDown();
    std::filesystem::remove_all(home_);
  }

protected:
  // Runs after the folders are set and before the framework starts.
  virtual void before_start() {}

private:
  const char *prefix_;
  std::string &home_;
};

// The shell's log lines (context "Client"), at every level.
class LogRecorder : public Kez::LogAppenderBase
{
public:
  LogRecorder() : logger_(Kez::Logger::the_logger())
  {
    logger_->set_interest("Client", Kez::LogRecordLevel::Trace);
    logger_->add_appender(this);
  }
  ~LogRecorder() override { logger_->remove_appender(this); }
  void write(Kez::LogRecord *record) override
  {
    if (record->context.get() != "Client")
      return;
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(record->message.get());
  }
  std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // The lines that contain text.
  std::vector<std::string> matching(const std::string &text)
  {
    std::vector<std::string> found;
    for (const std::string &line : lines())
      if (line.find(text) != std::string::npos)
        found.push_back(line);
    return found;
  }
  void clear()
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

private:
  std::unique_ptr<Kez::Logger> logger_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

inline std::unique_ptr<Kez::BootstrapConfig>
make_config(const std::string &user, const std::string &password, const std::string &domain,
            const std::string &internal = "", const std::string &external = "")
{
  auto config = std::make_unique<Kez::BootstrapConfig>();
  config->user.set(user);
  config->password.set(password);
  config->domain.set(domain);
  config->internal_server.set(internal);
  config->external_server.set(external);
  config->initial_presence.set(1);
  return config;
}

// The UI listener and the sign-in form, recording what they are told and on which thread.
class FakeUI : public Rux::ILoginUIListener, public Rux::ILoginUI
{
public:
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::mutex lock;

  void record(const std::string &call)
  {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
  }
  bool has(const std::string &call)
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string &c : calls)
      if (c == call)
        return true;
    return false;
  }
  void on_sign_in_started() override { record("started"); }
  void on_sign_in_progress(const Glib::ustring &text) override { record("progress " + text); }
  void on_signed_in() override { record("signed in"); }
  void on_sign_in_failed(const Glib::ustring &message) override { record("failed " + message); }
  void on_sign_in_retry_wait(const Glib::ustring &message) override
  {
    record("retrying " + message);
  }
  void on_sign_in_cancelled() override { record("waiting stopped"); }
  void on_signed_out() override { record("signed out"); }

  void show_stored_credentials() override { record("show stored"); }
  void set_user_texts(const Glib::ustring &, const Glib::ustring &,
                      const Glib::RefPtr<Gdk::Pixbuf> &) override
  {
  }
  void clear_user_texts() override {}
  void show_status_text(const Glib::ustring &) override {}
  void hide_status_text() override {}
};

// A clock that does not sleep: it notes each delay and either lets it run out at once or holds
// until the wait is cancelled (at most 30 s, so a missed wake-up fails instead of hanging).
class FakeClock : public Rux::IWaitClock
{
public:
  explicit FakeClock(bool hold = false) : hold_(hold) {}
  bool wait(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
            std::chrono::seconds delay, const std::function<bool()> &cancelled) override
  {
    {
      std::lock_guard<std::mutex> guard(delays_lock_);
      delays_.push_back(int(delay.count()));
    }
    if (!hold_)
      return !cancelled();
    return !cv.wait_for(lock, std::chrono::seconds(30), cancelled);
  }
  std::vector<int> delays()
  {
    std::lock_guard<std::mutex> guard(delays_lock_);
    return delays_;
  }

private:
  bool hold_;
  std::mutex delays_lock_;
  std::vector<int> delays_;
};

// Runs the main context until done() holds or the time is up.
template <class F> bool pump_until(F done, int seconds = 20)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs what is queued on the main context now.
inline void pump()
{
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}
} // namespace SigninTest
