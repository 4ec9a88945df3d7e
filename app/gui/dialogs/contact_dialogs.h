// The contact lists' small modal dialogs: a new contact's name and address, editing (or
// deleting) a contact, and a yes/no question.
#pragma once

#include "zuna_dialog.h"

#include <gtkmm/popover.h>

#include <memory>

namespace Rux::GUI
{
// The text without leading and trailing white space (g_unichar_isspace, character by
// character).
Glib::ustring trim_white_space(const Glib::ustring &text);
} // namespace Rux::GUI

namespace Rux::GUI::Dialog
{
enum ContactControl : unsigned {
  kNameLabel = 20897,
  kAddressLabel = 20898,
  kNameField = 20899,
  kAddressField = 20900,
  kDeleteButton = 3,
};

class AddContact : public ZunaDialog<AddContact>
{
public:
  // Either may be empty.
  AddContact(const Glib::ustring &name, const Glib::ustring &address);
  static const DialogTemplate &dialog_template();

  // In: the fields' first texts. Out after IDOK: the entered texts, trimmed.
  Glib::ustring name;
  Glib::ustring address;

  ZunaButton delete_button, save_button, cancel_button;
  ZunaEdit name_field, address_field;

  // The balloon of the last refused Save (null before one), and the field it points at.
  Gtk::Popover *balloon() { return balloon_.get(); }
  unsigned balloon_field() const { return balloon_field_; }

protected:
  AddContact(const Glib::ustring &name, const Glib::ustring &address, bool editing);
  void on_init_dialog() override;
  bool on_command(unsigned id, int code) override;

private:
  // Save's checks: false, with the balloon on the first empty field, when the input is refused.
  bool save();
  void show_balloon(ZunaEdit &field, unsigned field_id, unsigned title_id);

  bool editing_;
  std::unique_ptr<Gtk::Popover> balloon_;
  unsigned balloon_field_ = 0;
  sigc::connection balloon_hide_;
};

// The same dialog for an existing contact, with Delete (ending with 3).
class EditContact : public AddContact
{
public:
  EditContact(const Glib::ustring &name, const Glib::ustring &address)
      : AddContact(name, address, true)
  {
  }
};

class YesNoDialog : public ZunaDialog<YesNoDialog>
{
public:
  enum : unsigned { kQuestion = 21073 };
  YesNoDialog(const Glib::ustring &title, const Glib::ustring &question);
  // Title and question from the string table.
  YesNoDialog(unsigned title_id, unsigned question_id);
  static const DialogTemplate &dialog_template();

  Glib::ustring title;
  Glib::ustring question;
  // false after Yes, true after No; No until the user says Yes, so closing the dialog is No.
  bool answer = true;
  ZunaButton yes_button, no_button;

protected:
  void on_init_dialog() override;
  bool on_command(unsigned id, int code) override;
};

// Asks whether to add a contact whose address is already in the list, over window (which gets
// the focus first). The answer: false to add the duplicate.
bool ask_add_duplicate(Gtk::Window *window);
} // namespace Rux::GUI::Dialog
