/*
 * Builds a settings page of three text lines. The constructor creates the controls from the
 * template and loads the page title; the lines get their texts only when load runs.
 */
#include "about_box.h"

#include "string_table.h"

namespace Rux::GUI::Dialog
{
namespace
{
constexpr char kProductName[] = "BRASOLIN Zuna";
constexpr char kBuildText[] = "4.0 dev build 7438";
constexpr char kLegalNotice[] = "\u00A9 BRASOLIN. All rights reserved.";
} // namespace

const DialogTemplate &AboutBox::dialog_template()
{
  // Built on the first call and shared by every box, so the reference stays valid until the
  // program ends. The rows are 11 units apart: 4, 15 and 26.
  static const DialogTemplate t{10753,
                                350,
                                200,
                                false,
                                false,
                                {
                                    {kProduct, ControlKind::Static, 7, 4, 200, 8},
                                    {kVersion, ControlKind::Static, 7, 15, 200, 8},
                                    {kLegal, ControlKind::Static, 7, 26, 200, 8},
                                }};
  return t;
}

AboutBox::AboutBox() : core_(dialog_template())
{
  load_string_resource(title_, 12289);
}

void AboutBox::load(const Settings::ValueMap &, const Settings::ValueMap &)
{
  core_.static_control(kProduct)->set_text(kProductName);
  core_.static_control(kVersion)->set_text(Glib::ustring::compose("Version %1", kBuildText));
  core_.static_control(kLegal)->set_text(kLegalNotice);
}
} // namespace Rux::GUI::Dialog
