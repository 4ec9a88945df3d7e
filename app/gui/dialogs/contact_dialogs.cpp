/*
 * Trims entered text and runs two modal dialogs, one for a contact's name and address and one for
 * a yes/no question. In both, on_init_dialog fills the controls laid out by dialog_template, and
 * on_command handles the button ids: false lets the common rules end the dialog, true keeps it
 * open. Results stay in public members, so a caller reads them once the modal run is over, as
 * ask_add_duplicate does with answer.
 */
#include "contact_dialogs.h"

#include "string_table.h"

#include <gtkmm/box.h>
#include <gtkmm/image.h>

namespace Rux::GUI
{
Glib::ustring trim_white_space(const Glib::ustring &text)
{
  auto first = text.begin(), last = text.end();
  while (first != last && g_unichar_isspace(*first))
    ++first;
  // The end iterator points past the last character, so each round steps back before it looks.
  // Text that is all white space has first equal to last here and gives an empty string; " a b "
  // gives "a b", with the inner space kept.
  while (last != first) {
    auto before = last;
    --before;
    if (!g_unichar_isspace(*before))
      break;
    last = before;
  }
  return Glib::ustring(first, last);
}
} // namespace Rux::GUI

namespace Rux::GUI::Dialog
{
namespace
{
enum Strings : unsigned {
  kCancelText = 2,
  kNameText = 12309,
  kNewContactText = 12390,
  kEditContactText = 12391,
  kDeleteContactText = 12392,
  kAddressText = 12393,
  kSaveText = 12394,
  kEmptyFieldText = 12399,
  kDuplicateTitle = 13345,
  kDuplicateQuestion = 13346,
  kYesText = 24322,
  kNoText = 24323,
};

} // namespace

const DialogTemplate &AddContact::dialog_template()
{
  // A row holds id, kind, x, y, width and height. Cancel starts at 175 and is 50 wide, so it ends
  // at 225 and leaves the same 7 units at the right edge of 232 as the fields do at the left.
  static const DialogTemplate t{10757,
                                232,
                                89,
                                false,
                                false,
                                {
                                    {kNameLabel, ControlKind::Static, 7, 7, 218, 8},
                                    {kNameField, ControlKind::Edit, 7, 18, 218, 14},
                                    {kAddressLabel, ControlKind::Static, 7, 36, 218, 8},
                                    {kAddressField, ControlKind::Edit, 7, 47, 218, 14},
                                    {kDeleteButton, ControlKind::PushButton, 42, 68, 75, 14},
                                    {IDOK, ControlKind::DefPushButton, 121, 68, 50, 14},
                                    {IDCANCEL, ControlKind::PushButton, 175, 68, 50, 14},
                                }};
  return t;
}

AddContact::AddContact(const Glib::ustring &name, const Glib::ustring &address)
    : AddContact(name, address, false)
{
}

AddContact::AddContact(const Glib::ustring &name_in, const Glib::ustring &address_in, bool editing)
    : ZunaDialog(true), name(name_in), address(address_in), editing_(editing)
{
}

void AddContact::on_init_dialog()
{
  set_window_text(string_resource(editing_ ? kEditContactText : kNewContactText));
  set_static_text(kNameLabel, string_resource(kNameText) + ":");
  set_static_text(kAddressLabel, string_resource(kAddressText) + ":");
  // The template holds this button in both modes, so it is attached in both and hidden below for a
  // new contact.
  attach_button(delete_button, kDeleteButton, string_resource(kDeleteContactText));
  attach_button(save_button, IDOK, string_resource(kSaveText));
  attach_button(cancel_button, IDCANCEL, string_resource(kCancelText));
  attach_edit(name_field, kNameField, name);
  attach_edit(address_field, kAddressField, address);
  if (!editing_) {
    // Neither seen nor reached with Tab.
    delete_button.hide();
    delete_button.set_can_focus(false);
  }
  name_field.grab_focus();
}

// Delete while editing returns false without going through save, so the dialog ends with that id
// and name and address keep the texts they had. For a new contact the same id is swallowed.
bool AddContact::on_command(unsigned id, int)
{
  if (id == kDeleteButton && !editing_)
    return true;
  if (id == IDOK)
    return !save(); // accepted input goes on to end the dialog with IDOK
  return false;
}

// The members take the trimmed texts before the checks, so after a refused Save they already
// differ from the caller's values; they are fit for use only when the dialog ended with IDOK. The
// name is checked first, so two empty fields give one balloon, on the name.
bool AddContact::save()
{
  name = trim_white_space(name_field.get_text());
  address = trim_white_space(address_field.get_text());
  if (name.empty()) {
    show_balloon(name_field, kNameField, kNameText);
    return false;
  }
  // A bare scheme is no address.
  if (address.empty() || address.lowercase() == "sip:") {
    // The comparison ignores case, so "SIP:" is refused too, while "sip:a" passes.
    show_balloon(address_field, kAddressField, kAddressText);
    return false;
  }
  return true;
}

void AddContact::show_balloon(ZunaEdit &field, unsigned field_id, unsigned title_id)
{
  field.grab_focus();
  // The previous handler may sit on the other field; left connected, typing there would close the
  // new balloon.
  balloon_hide_.disconnect();
  balloon_ = std::make_unique<Gtk::Popover>(field);
  // Typing goes on in the field while the balloon shows; a change of the text dismisses it.
  balloon_->set_modal(false);
  balloon_->set_transitions_enabled(false);
  balloon_->set_position(Gtk::POS_BOTTOM);
  auto *box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  auto *icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name("dialog-warning", Gtk::ICON_SIZE_DIALOG);
  auto *texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  auto *title = Gtk::manage(new Gtk::Label());
  // The title goes in as markup, so a & or < in the string must be escaped or the label could not
  // parse it.
  title->set_markup("<b>" + Glib::Markup::escape_text(string_resource(title_id)) + "</b>");
  title->set_xalign(0);
  auto *text = Gtk::manage(new Gtk::Label(string_resource(kEmptyFieldText)));
  text->set_xalign(0);
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  texts->pack_start(*text, Gtk::PACK_SHRINK);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  box->pack_start(*texts, Gtk::PACK_SHRINK);
  box->set_border_width(6);
  balloon_->add(*box);
  box->show_all();
  balloon_field_ = field_id;
  balloon_->popup();
  // Works once: the first change closes the balloon and drops the connection. The popover object
  // itself stays until the next refusal replaces it, so balloon() still returns it.
  balloon_hide_ = field.signal_changed().connect([this] {
    if (balloon_)
      balloon_->popdown();
    balloon_hide_.disconnect();
  });
}

const DialogTemplate &YesNoDialog::dialog_template()
{
  static const DialogTemplate t{10761,
                                232,
                                51,
                                false,
                                false,
                                {
                                    {kQuestion, ControlKind::CenteredStatic, 10, 7, 212, 20},
                                    {IDYES, ControlKind::PushButton, 64, 30, 50, 14},
                                    {IDNO, ControlKind::PushButton, 118, 30, 50, 14},
                                }};
  return t;
}

YesNoDialog::YesNoDialog(const Glib::ustring &title_in, const Glib::ustring &question_in)
    : ZunaDialog(true), title(title_in), question(question_in)
{
}

YesNoDialog::YesNoDialog(unsigned title_id, unsigned question_id)
    : YesNoDialog(string_resource(title_id), string_resource(question_id))
{
}

void YesNoDialog::on_init_dialog()
{
  set_window_text(title);
  set_static_text(kQuestion, question);
  attach_button(yes_button, IDYES, string_resource(kYesText));
  attach_button(no_button, IDNO, string_resource(kNoText));
  yes_button.grab_focus();
}

// The answer is inverted: Yes stores false. Ids other than these two leave it as it was, which is
// true unless a caller changed it.
bool YesNoDialog::on_command(unsigned id, int)
{
  if (id == IDYES)
    answer = false;
  else if (id == IDNO)
    answer = true;
  return false;
}

bool ask_add_duplicate(Gtk::Window *window)
{
  // Presenting a hidden window would make it appear, so only a visible one is raised. Null is
  // allowed here.
  if (window && window->get_visible())
    window->present();
  YesNoDialog dialog(kDuplicateTitle, kDuplicateQuestion);
  dialog.DoModal(window);
  return dialog.answer;
}
} // namespace Rux::GUI::Dialog
