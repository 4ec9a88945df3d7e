// The user's own contact list: the contact-list window's operations on the my-contacts back
// end, and the back end's reports passed on to the window.
#pragma once

#include "back_end_slot.h"
#include "rux_controls.h"
#include "rux_lists.h"

#include "cxxkez.h"

#include <mutex>
#include <string>

namespace Rux
{
class MyContactsController : public IMyContactsControl, public Kez::MyContactsListenerBase
{
public:
  explicit MyContactsController(IMyContactsUI *window = nullptr) : window_(window) {}
  ~MyContactsController() override;
  MyContactsController(const MyContactsController &) = delete;
  MyContactsController &operator=(const MyContactsController &) = delete;

  void set_window(IMyContactsUI *window) { window_ = window; }
  // Main thread. Takes the wrapper (null detaches): listens to it and asks for the list.
  void set_back_end(Kez::MyContactsBackend *back_end);

  // IMyContactsControl. Without a back end nothing is sent: false or null.
  void add_contact(const Kez::Contact &contact) override;
  void add_contact_with_method(const Kez::Contact &contact,
                               const Kez::ContactMethod &method) override;
  bool delete_contact(const Glib::ustring &contact_id) override;
  bool edit_contact(const Glib::ustring &contact_id, const Kez::PbContact &contact) override;
  Kez::PbContact *find_contact(const Glib::ustring &contact_id) override;
  Kez::PbContact *find_contact_wide(const Glib::ustring &contact_id) override;
  Kez::PbContact *find_contact_by_address(const Glib::ustring &address) override;
  Kez::PbContact *find_contact_by_address_wide(const Glib::ustring &address) override;
  // The display name of the first contact whose first address is the party's (same_party).
  std::string saved_name(const std::string &address) override;
  // Main thread: the signed-in account's own address, whose domain completes an address
  // typed without one, as the call agent completes it ("" when nobody is signed in).
  void set_own_address(const std::string &uri);

  // Whether a saved address and the address of a call or chat name the same party: equal
  // once a leading scheme, the URI's parameters and headers are left aside, the host
  // compared without regard to case; an address without a host is taken in the domain.
  static bool same_party(const std::string &saved, const std::string &address,
                         const std::string &domain);

  // Kez::MyContactsListenerBase: the back end's thread.
  void on_contacts_returned(Kez::PbContactGroup *group, int request_id) override;
  void on_contact_transaction_failed(Kez::PbContact *, int) override {}
  void on_contact_added(Kez::PbContact *contact, int result) override;
  void on_contact_deleted(Kez::PbContact *contact, int result) override;
  void on_contact_updated(Kez::PbContact *contact, int result) override;
  void on_contact_presence_updated(Kez::PbContact *contact) override;

private:
  void add_new_contact(const Kez::Contact &contact, Kez::ContactMethod &method);
  void show_cached_contacts();
  // The first cached contact the test accepts, as a new wrapper, or null.
  template <class Test> Kez::PbContact *find_cached(Test test);

  IMyContactsUI *window_;
  BackEndSlot<Kez::MyContactsBackend> back_end_;
  // Read on the back ends' threads too (names of incoming calls and chats).
  mutable std::mutex own_domain_lock_;
  std::string own_domain_;
};
} // namespace Rux
