// The sign-in controller and the frame's listener of its outcome.
#pragma once

#include "rux_types.h"

namespace Rux
{
enum LoginState
{
  NO_STATE = 0,
  LOGGED_OUT = 1,
  LOGGED_IN = 2,
  MANUAL_LOGGING_IN = 3,
  AUTO_LOGGING_IN = 4,
  CANCELLING = 5,
  WAIT = 6,
};

class ILoginControl
{
public:
  virtual ~ILoginControl() = default;
  // The caller keeps the configuration.
  virtual void sign_in(const Kez::BootstrapConfig &config) = 0;
  virtual void cancel() = 0;
  virtual void cancel_retry() = 0;
  virtual void sign_out() = 0;
  virtual int get_state() = 0;
  virtual bool remembers_user_name() = 0;
  virtual bool remembers_password() = 0;
  virtual bool signs_in_automatically() = 0;
  virtual void set_remember_options(bool username, bool password, bool automatic) = 0;
};

// May be called on the thread that drives the sign-in (GUI, task or retry thread).
class ILoginUIListener
{
public:
  virtual ~ILoginUIListener() = default;
  virtual void on_sign_in_started() = 0;
  virtual void on_sign_in_progress(const Glib::ustring &text) = 0;
  virtual void on_signed_in() = 0;
  virtual void on_sign_in_failed(const Glib::ustring &message) = 0;
  virtual void on_sign_in_retry_wait(const Glib::ustring &message) = 0;
  virtual void on_sign_in_cancelled() = 0;
  virtual void on_signed_out() = 0;
};
}  // namespace Rux
