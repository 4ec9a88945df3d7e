/*
 * Lets the user edit two server names and a domain in a modal dialog. The caller sets the three
 * public texts first, on_init_dialog puts them in the edit fields, and on_command copies them back
 * on IDOK for the caller to read.
 */
#include "login_advanced.h"

#include "contact_dialogs.h"
#include "string_table.h"

namespace Rux::GUI::Dialog
{
const DialogTemplate &LoginAdvanced::dialog_template()
{
  static const DialogTemplate t{10754,
                                174,
                                129,
                                false,
                                false,
                                {
                                    {kInternalLabel, ControlKind::Static, 7, 7, 160, 8},
                                    {kInternalField, ControlKind::Edit, 7, 17, 160, 14},
                                    {kExternalLabel, ControlKind::Static, 7, 35, 160, 8},
                                    {kExternalField, ControlKind::Edit, 7, 45, 160, 14},
                                    {kDomainLabel, ControlKind::Static, 7, 63, 160, 8},
                                    {kDomainField, ControlKind::Edit, 7, 73, 120, 14},
                                    {IDOK, ControlKind::DefPushButton, 63, 105, 50, 14},
                                    {IDCANCEL, ControlKind::PushButton, 117, 105, 50, 14},
                                }};
  return t;
}

LoginAdvanced::LoginAdvanced() : ZunaDialog(true) {}

void LoginAdvanced::on_init_dialog()
{
  set_window_text(string_resource(12359));
  set_static_text(kInternalLabel, string_resource(12361));
  set_static_text(kExternalLabel, string_resource(12362));
  set_static_text(kDomainLabel, string_resource(12363));
  // The members are read at this point, so values set after the dialog is initialised do not reach
  // the fields.
  attach_edit(internal_field, kInternalField, internal_server);
  attach_edit(external_field, kExternalField, external_server);
  attach_edit(domain_field, kDomainField, domain);
  attach_button(ok_button, IDOK, string_resource(1));
  attach_button(cancel_button, IDCANCEL, string_resource(2));
  internal_field.grab_focus();
}

bool LoginAdvanced::on_command(unsigned id, int)
{
  // The copy happens before false lets the dialog end. Nothing is checked: " host " becomes "host"
  // and a blank field becomes an empty text. With Cancel the members keep the caller's values.
  if (id == IDOK) {
    internal_server = trim_white_space(internal_field.get_text());
    external_server = trim_white_space(external_field.get_text());
    domain = trim_white_space(domain_field.get_text());
  }
  return false;
}
} // namespace Rux::GUI::Dialog
