// The lists' add and edit flows on the real contact dialogs, answered as a user would.
#include "contact_dialogs.h"
#include "gui_events.h"
#include "list_dialogs.h"
#include "my_contacts_window.h"

#include <cxxkez.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <functional>
#include <string>
#include <vector>

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
// Records adds, edits and deletes as strings to compare. Of the look-ups only
// find_contact_by_address_wide can succeed, and only for stored_first_address, which is how a test
// stages a duplicate.
class Contacts : public Rux::IMyContactsControl
{
public:
  std::vector<std::string> log;
  std::string stored_first_address;
  void add_contact(const Kez::Contact &c) override
  {
    Kez::Contact k(c);
    log.push_back("add " + k.uri.get() + "|" + k.display_name.get());
  }
  void add_contact_with_method(const Kez::Contact &, const Kez::ContactMethod &) override {}
  bool delete_contact(const Glib::ustring &id) override
  {
    log.push_back("delete " + id.raw());
    return true;
  }
  bool edit_contact(const Glib::ustring &id, const Kez::PbContact &c) override
  {
    Kez::PbContact k(c);
    std::string s = "edit " + id.raw() + " " + k.display_name.get();
    for (int i = 0; i < k.get_contact_methods_size(); ++i) {
      // get_contact_method hands out an object to delete, hence the unique_ptr.
      std::unique_ptr<Kez::ContactMethod> m(k.get_contact_method(i));
      s += " " + m->uri.get();
    }
    log.push_back(s);
    return true;
  }
  Kez::PbContact *find_contact(const Glib::ustring &) override { return nullptr; }
  Kez::PbContact *find_contact_wide(const Glib::ustring &) override { return nullptr; }
  Kez::PbContact *find_contact_by_address(const Glib::ustring &) override { return nullptr; }
  Kez::PbContact *find_contact_by_address_wide(const Glib::ustring &a) override
  {
    // No pointer is kept here, so the caller has to free the result.
    return a.raw() == stored_first_address ? new Kez::PbContact : nullptr;
  }
};

class Calls : public Rux::IInitiateConferenceControl
{
public:
  bool call_contact(const Kez::Contact &) override { return true; }
  bool chat_with_contact(const Kez::Contact &) override { return true; }
};

// The first shown dialog of type D, or null.
template <class D> D *shown_dialog()
{
  // A hidden toplevel is passed over, so a step does not answer a dialog that has already closed.
  for (Gtk::Window *w : Gtk::Window::list_toplevels())
    if (auto *d = dynamic_cast<D *>(w); d && d->get_visible())
      return d;
  return nullptr;
}

// Steps run one after another, each once its dialog shows.
class User
{
public:
  // A step returns false while its dialog is missing, to be tried again on the next tick, and true
  // once it has answered.
  void then(std::function<bool()> step) { steps_.push_back(std::move(step)); }
  void start()
  {
    // A tick runs at most one step. The timer also fires in the main loop that runs while a dialog
    // waits, so start() must come before the call that opens the dialog.
    timer_ = Glib::signal_timeout().connect(
        [this] {
          if (next_ < steps_.size() && steps_[next_]())
            ++next_;
          return next_ < steps_.size();
        },
        20);
  }
  bool done() const { return next_ == steps_.size(); }
  // The callback holds this, so the timer must end with the object even when steps are left over.
  ~User() { timer_.disconnect(); }

private:
  std::vector<std::function<bool()>> steps_;
  size_t next_ = 0;
  sigc::connection timer_;
};

class ListDialogs : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    init_gtk();
    Kez::Persona::startup();
  }
};

Kez::PbContact contact(const std::string &id, const std::string &name, std::vector<std::string> uris)
{
  Kez::PbContact c;
  c.id.set(id);
  c.display_name.set(name);
  for (auto &u : uris) {
    Kez::ContactMethod m;
    m.uri.set(u);
    c.add_contact_method(&m);
  }
  return c;
}

// The typed address equals the stored one, so saving brings up the question, and Yes still adds
// the contact.
TEST_F(ListDialogs, AddAsksAboutTheDuplicateAndYesAddsIt)
{
  Contacts contacts;
  contacts.stored_first_address = "sip:bob@example.com";
  Calls calls;
  Gtk::Window win;
  MyContactsWindow list(&contacts, &calls);
  use_contact_dialogs(list.dialogs, list);
  list.create(300, 200);
  win.add(list);
  win.show_all();
  ASSERT_TRUE(pump_until([&] { return list.get_mapped(); }));

  User user;
  user.then([] {
    auto *d = shown_dialog<Dialog::AddContact>();
    if (!d)
      return false;
    EXPECT_EQ("", d->name_field.get_text().raw());
    // The spaces must be gone from the logged name.
    d->name_field.set_text(" Bob ");
    d->address_field.set_text("sip:bob@example.com");
    d->save_button.clicked();
    return true;
  });
  user.then([] {
    auto *d = shown_dialog<Dialog::YesNoDialog>();
    if (!d)
      return false;
    d->yes_button.clicked();
    return true;
  });
  user.start();
  // The call returns after both dialogs are answered, so done() can be checked without pumping.
  list.on_command(MyContactsWindow::kAddContactLink, BN_CLICKED);
  EXPECT_TRUE(user.done());
  EXPECT_EQ(std::vector<std::string>{"add sip:bob@example.com|Bob"}, contacts.log);
}

// Ann's two addresses make two rows, and row 1 shows sip:ann@b. Saving must replace that address
// alone, and the second edit_flow deletes the contact by its id.
TEST_F(ListDialogs, EditSavesTheRowsAddressAndKeepsTheOthers)
{
  Contacts contacts;
  Calls calls;
  Gtk::Window win;
  MyContactsWindow list(&contacts, &calls);
  use_contact_dialogs(list.dialogs, list);
  list.create(300, 200);
  win.add(list);
  win.show_all();
  ASSERT_TRUE(pump_until([&] { return list.get_mapped(); }));
  list.set_contacts([] {
    Kez::PbContactGroup g;
    Kez::PbContact c = contact("id1", "Ann", {"sip:ann@a", "sip:ann@b"});
    g.add_contact(&c);
    return g;
  }());
  pump();

  User user;
  user.then([] {
    auto *d = shown_dialog<Dialog::EditContact>();
    if (!d)
      return false;
    EXPECT_EQ("Ann", d->name_field.get_text().raw());
    EXPECT_EQ("sip:ann@b", d->address_field.get_text().raw());
    d->address_field.set_text("sip:ann@new");
    d->save_button.clicked();
    return true;
  });
  user.then([] {
    auto *d = shown_dialog<Dialog::EditContact>();
    if (!d)
      return false;
    d->delete_button.clicked();
    return true;
  });
  user.start();
  // The row is copied under the lock and the lock released, so it is not held while a dialog runs
  // the main loop.
  PbContactContainer<void> row;
  {
    std::lock_guard guard(list.row_lock);
    row = list.row_at_index(1)->data;
  }
  list.edit_flow(row);
  list.edit_flow(row);
  EXPECT_TRUE(user.done());
  // An edit sends the whole address list in its old order: sip:ann@a unchanged, then the new
  // second address.
  EXPECT_EQ((std::vector<std::string>{"edit id1 Ann sip:ann@a sip:ann@new", "delete id1"}), contacts.log);
}
}  // namespace
