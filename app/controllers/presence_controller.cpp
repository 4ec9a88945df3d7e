#include "presence_controller.h"

#include "string_table.h"

#include <glib.h>

namespace Rux
{
PresenceController::~PresenceController()
{
  if (auto back_end = back_end_.replace(nullptr))
    back_end->assign_published_listener(nullptr);
}

void PresenceController::set_back_end(Kez::PresenceBackend *back_end)
{
  if (auto old = back_end_.replace(back_end))
    old->assign_published_listener(nullptr);
  {
    // A publication sent to the old back end is never answered now.
    std::lock_guard guard(lock_);
    pending_.reset();
    pending_id_ = -1;
  }
  auto now = back_end_.get();
  if (now)
    now->assign_published_listener(this);
  if (!listener_)
    return;
  std::unique_ptr<Kez::PresenceContext> current(now ? now->get_presence_status() : nullptr);
  listener_->on_own_presence(current.get());
}

Kez::PresenceContext *PresenceController::get_presence_status()
{
  auto back_end = back_end_.get();
  return back_end ? back_end->get_presence_status() : nullptr;
}

bool PresenceController::publish(int status)
{
  auto back_end = back_end_.get();
  if (!back_end)
    return false;
  std::unique_ptr<Kez::PresenceContext> current(back_end->get_presence_status());
  std::string presentity, note;
  if (current) {
    presentity = current->presentity.get();
    note = current->note.get();
  }
  auto next = std::make_unique<Kez::PresenceContext>(
      presentity, Kez::PresenceContextPresenceStatus(status), note);
  // The call gets its own reference: an outcome on another thread may release pending_.
  Kez::PresenceContext sent(*next);
  {
    std::lock_guard guard(lock_);
    if (pending_ && pending_id_ >= 0)
      return false;
    if (publishing_)
      return false;
    pending_ = std::move(next);
    publishing_ = true;
    finished_while_publishing_ = false;
  }
  const int id = back_end->publish_presence(&sent);
  std::unique_ptr<Kez::PresenceContext> refused;
  {
    std::lock_guard guard(lock_);
    publishing_ = false;
    pending_id_ = finished_while_publishing_ ? -1 : id;
    if (id < 0 && !finished_while_publishing_)
      refused = std::move(pending_);
  }
  // A publication the back end would not send (no presence service) changes nothing: the
  // user is told so, as of a publication the server refused, rather than left guessing.
  if (refused && listener_) {
    std::unique_ptr<Kez::PresenceContext> now(back_end->get_presence_status());
    listener_->on_publish_failure(now.get(), refused.get(), Rux::string_resource(28674));
  }
  return true;
}

std::unique_ptr<Kez::PresenceContext> PresenceController::finish_publication()
{
  std::lock_guard guard(lock_);
  pending_id_ = -1;
  if (publishing_)
    finished_while_publishing_ = true;
  return std::move(pending_);
}

void PresenceController::on_publish_success(int id)
{
  // Id -1 answers no publication of ours (the presence changed by itself): one of ours that
  // is under way stays so. Inside the publish call it is the answer to it (a back end that
  // answers at once has no id to give yet).
  bool ours = id >= 0;
  if (!ours) {
    std::lock_guard guard(lock_);
    ours = publishing_;
  }
  if (ours)
    finish_publication();
  auto back_end = back_end_.get();
  if (!listener_ || !back_end)
    return;
  std::unique_ptr<Kez::PresenceContext> current(back_end->get_presence_status());
  listener_->on_own_presence(current.get());
}

void PresenceController::on_publish_failure(int, const std::string &reason)
{
  std::unique_ptr<Kez::PresenceContext> failed = finish_publication();
  auto back_end = back_end_.get();
  if (!listener_)
    return;
  std::unique_ptr<Kez::PresenceContext> current(back_end ? back_end->get_presence_status()
                                                         : nullptr);
  // The reason comes from the server: shown only as valid text.
  gchar *valid = g_utf8_make_valid(reason.c_str(), gssize(reason.size()));
  const Glib::ustring text(valid);
  g_free(valid);
  listener_->on_publish_failure(current.get(), failed.get(), text);
}
} // namespace Rux
