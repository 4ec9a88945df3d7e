// The sign-in form's server settings: internal and external call-control server and SIP domain.
#pragma once

#include "zuna_dialog.h"

namespace Rux::GUI::Dialog
{
class LoginAdvanced : public ZunaDialog<LoginAdvanced>
{
public:
  enum : unsigned {
    kInternalLabel = 1409,
    kExternalLabel = 1410,
    kDomainLabel = 1411,
    kInternalField = 1413,
    kExternalField = 1414,
    kDomainField = 1415,
  };
  LoginAdvanced();
  static const DialogTemplate &dialog_template();

  // In: the current values. Out after IDOK: the edited values, trimmed; empty ones allowed.
  Glib::ustring internal_server;
  Glib::ustring external_server;
  Glib::ustring domain;

  ZunaButton ok_button, cancel_button;
  ZunaEdit internal_field, external_field, domain_field;

protected:
  void on_init_dialog() override;
  bool on_command(unsigned id, int code) override;
};
} // namespace Rux::GUI::Dialog
