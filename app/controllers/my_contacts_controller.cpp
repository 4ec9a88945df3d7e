/*
 * Keeps the contact window in step with the back end's contact list and looks up contacts for
 * callers. set_back_end registers the controller as listener and requests the list; the answer
 * fills the window and turns presence on. Adding, editing and deleting only pass the request on,
 * and the window changes when the back end reports back and the cached list is read again. Lookups
 * scan that cached list afresh through find_cached, and saved_name uses the own domain, guarded by
 * own_domain_lock_, to complete addresses without a host.
 */
#include "my_contacts_controller.h"

#include <glib.h>

#include <memory>
#include <string_view>

namespace Rux
{
MyContactsController::~MyContactsController()
{
  // The back end keeps the listener part: it must not call into a deleted controller.
  set_back_end(nullptr);
}

// Null just detaches. The old back end loses its listener before the new one gets it, so passing
// the same one twice still ends registered; the list is requested last, when the listener is there
// to receive it.
void MyContactsController::set_back_end(Kez::MyContactsBackend *back_end)
{
  if (auto old = back_end_.replace(back_end))
    old->set_my_contacts_listener(nullptr);
  if (auto now = back_end_.get()) {
    now->set_my_contacts_listener(this);
    now->request_my_contacts();
  }
}

void MyContactsController::add_new_contact(const Kez::Contact &given, Kez::ContactMethod &method)
{
  auto back_end = back_end_.get();
  if (!back_end)
    return;
  Kez::Contact contact(given);
  Kez::PbContact added;
  // Only the display name and the one method are carried over; other fields of given are not sent.
  added.display_name.set(contact.display_name.get());
  added.add_contact_method(&method);
  back_end->add_contact(&added);
}

void MyContactsController::add_contact(const Kez::Contact &given)
{
  Kez::Contact contact(given);
  Kez::ContactMethod method;
  method.uri.set(contact.uri.get());
  add_new_contact(contact, method);
}

void MyContactsController::add_contact_with_method(const Kez::Contact &contact,
                                                   const Kez::ContactMethod &given)
{
  Kez::ContactMethod from(given);
  Kez::ContactMethod method;
  method.type.set(from.type.get());
  method.uri.set(from.uri.get());
  method.protocol.set(from.protocol.get());
  add_new_contact(contact, method);
}

// The back ends answer -2 for an id they do not hold.
bool MyContactsController::delete_contact(const Glib::ustring &contact_id)
{
  auto back_end = back_end_.get();
  // An answer of -1 therefore still counts as accepted. False also means that no back end is set.
  return back_end && back_end->delete_contact_by_id(contact_id.raw()) >= -1;
}

bool MyContactsController::edit_contact(const Glib::ustring &contact_id,
                                        const Kez::PbContact &contact)
{
  auto back_end = back_end_.get();
  if (!back_end)
    return false;
  Kez::PbContact edited(contact);
  return back_end->edit_contact_by_id(contact_id.raw(), &edited) >= -1;
}

// Returns the first match, which the caller must delete, or null when there is no back end, no
// cached list or no match. The contacts passed over are freed as the loop goes on.
template <class Test> Kez::PbContact *MyContactsController::find_cached(Test test)
{
  auto back_end = back_end_.get();
  if (!back_end)
    return nullptr;
  std::unique_ptr<Kez::PbContactGroup> cached(back_end->get_cached_contacts());
  if (!cached)
    return nullptr;
  const int n = cached->get_contacts_size();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<Kez::PbContact> contact(cached->get_contact(i));
    if (contact && test(*contact))
      return contact.release();
  }
  return nullptr;
}

Kez::PbContact *MyContactsController::find_contact(const Glib::ustring &contact_id)
{
  return find_cached([&](Kez::PbContact &c) { return c.id.get() == contact_id.raw(); });
}

Kez::PbContact *MyContactsController::find_contact_wide(const Glib::ustring &contact_id)
{
  return find_contact(contact_id);
}

Kez::PbContact *MyContactsController::find_contact_by_address(const Glib::ustring &address)
{
  // Only the first address of a contact counts; a contact without one is passed over.
  return find_cached([&](Kez::PbContact &c) {
    if (c.get_contact_methods_size() < 1)
      return false;
    std::unique_ptr<Kez::ContactMethod> first(c.get_contact_method(0));
    return first && first->uri.get() == address.raw();
  });
}

Kez::PbContact *MyContactsController::find_contact_by_address_wide(const Glib::ustring &address)
{
  return find_contact_by_address(address);
}

namespace
{
struct Party {
  std::string user, host;
};

// "sip:bob@Example.test;transport=tcp" gives bob and example.test; a text without "@" is all
// user.
Party party_of(std::string_view address, const std::string &domain)
{
  const size_t colon = address.find(':');
  const size_t at = address.find('@');
  // Only a colon before the "@" ends a scheme; one after it belongs to the host part. Without an
  // "@", "sip:100" becomes "100".
  if (colon != std::string_view::npos && (at == std::string_view::npos || colon < at))
    address.remove_prefix(colon + 1);
  Party p;
  // Searched again because removing the scheme has shifted the positions.
  const size_t host_at = address.find('@');
  std::string_view host =
      host_at == std::string_view::npos ? std::string_view(domain) : address.substr(host_at + 1);
  p.user = std::string(address.substr(0, host_at));
  if (const size_t end = host.find_first_of(";?>"); end != std::string_view::npos)
    host = host.substr(0, end);
  // The length is passed because a string_view need not end in a null byte. Folding only ASCII
  // letters keeps the result independent of the locale.
  gchar *folded = g_ascii_strdown(host.data(), gssize(host.size()));
  p.host = folded;
  g_free(folded);
  return p;
}
} // namespace

bool MyContactsController::same_party(const std::string &saved, const std::string &address,
                                      const std::string &domain)
{
  const Party a = party_of(saved, domain), b = party_of(address, domain);
  return !a.user.empty() && a.user == b.user && a.host == b.host;
}

void MyContactsController::set_own_address(const std::string &uri)
{
  const size_t at = uri.find('@');
  std::lock_guard<std::mutex> hold(own_domain_lock_);
  own_domain_ = at == std::string::npos ? std::string() : party_of(uri, "").host;
}

std::string MyContactsController::saved_name(const std::string &address)
{
  if (address.empty())
    return {};
  std::string domain;
  {
    // Copied so that the lock is not held while the back end is asked for its contacts.
    std::lock_guard<std::mutex> hold(own_domain_lock_);
    domain = own_domain_;
  }
  std::unique_ptr<Kez::PbContact> found(find_cached([&](Kez::PbContact &c) {
    // Contacts without a name are skipped, so a later one with the same address can still supply
    // it.
    if (c.get_contact_methods_size() < 1 || c.display_name.get().empty())
      return false;
    std::unique_ptr<Kez::ContactMethod> first(c.get_contact_method(0));
    return first && same_party(first->uri.get(), address, domain);
  }));
  return found ? found->display_name.get() : std::string();
}

void MyContactsController::on_contacts_returned(Kez::PbContactGroup *group, int)
{
  if (window_ && group)
    window_->set_contacts(*group);
  // Done even when the group is null or no window is set, so presence does not depend on the
  // window.
  if (auto back_end = back_end_.get())
    back_end->enable_presence(true);
}

void MyContactsController::show_cached_contacts()
{
  auto back_end = back_end_.get();
  if (!back_end || !window_)
    return;
  std::unique_ptr<Kez::PbContactGroup> cached(back_end->get_cached_contacts());
  // Without a cached list the window keeps what it shows.
  if (cached)
    window_->set_contacts(*cached);
}

void MyContactsController::on_contact_added(Kez::PbContact *, int)
{
  show_cached_contacts();
}

void MyContactsController::on_contact_deleted(Kez::PbContact *, int)
{
  show_cached_contacts();
}

void MyContactsController::on_contact_updated(Kez::PbContact *, int)
{
  show_cached_contacts();
}

void MyContactsController::on_contact_presence_updated(Kez::PbContact *)
{
  // Presence leaves the list itself unchanged, so the window is only asked to update and the
  // contacts are not read again.
  if (window_)
    window_->request_update();
}
} // namespace Rux
