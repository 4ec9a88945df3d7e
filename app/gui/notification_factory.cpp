/*
 * Manages the call pop-ups, the ringtone, the tray icon and the tray balloons. Incoming alerts and
 * the single sharing offer share one list under lock_, where each new pop-up is placed by the one
 * before it. A separate counter of incoming alerts starts the ringtone with the first and stops it
 * with the last. Presence and publish failures are passed to the main loop before they touch the
 * tray, and the own status kept there decides whether a later call rings.
 */
#include "notification_factory.h"

#include "main_loop.h"
#include "string_table.h"

#include <gdk/gdk.h>

namespace Rux::GUI
{
namespace
{
constexpr unsigned kBalloonInfo = 1;
constexpr unsigned kBalloonMs = 30000;
}  // namespace

NotificationFactory::NotificationFactory(IIncomingConferenceControl *incoming_control,
                                         IAudioControl *audio,
                                         Settings::INotificationsRead *notifications_read,
                                         Settings::INotificationsWrite *notifications_write,
                                         IFullscreenDuoControl *duo_control)
    : incoming_control_(incoming_control), duo_control_(duo_control), audio_(audio),
      notifications_read_(notifications_read), notifications_write_(notifications_write)
{
}

// Queued presence and failure calls hold their own copy of alive_ and test it before using this
// object. Those that run after destruction see false and merely free their data.
NotificationFactory::~NotificationFactory()
{
  *alive_ = false;
}

std::list<AlertElement *> NotificationFactory::alerts() const
{
  // The caller gets a copy of the list, but the pointers still refer to the live pop-ups, which
  // can be closed once the lock is released.
  std::lock_guard guard(lock_);
  return alerts_;
}

NotificationFactory::Anchor NotificationFactory::next_anchor()
{
  // Callers hold lock_, since the list is read here. A further pop-up starts at the right top
  // corner of the newest one; the first goes near the bottom right of the work area. A work area
  // of 1920 x 1040 at 0,0 gives 1888,1038.
  if (!alerts_.empty()) {
    const Rect r = alerts_.back()->get_window_rect();
    return Anchor{r.right, r.top};
  }
  GdkDisplay *display = gdk_display_get_default();
  GdkMonitor *monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Some displays report no primary monitor, so the first one serves instead.
  if (!monitor && display)
    monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 0, 0};
  if (monitor)
    gdk_monitor_get_workarea(monitor, &area);
  return Anchor{area.x + area.width - 32, area.y + area.height - 2};
}

void NotificationFactory::show_incoming_alert(const Kez::Conference *conference)
{
  if (!conference)
    return;
  std::lock_guard guard(lock_);
  // Taken before the new alert joins the list, or the alert would be placed by its own position.
  const Anchor anchor = next_anchor();
  // The increment comes first in the test so that the call is counted even without audio. Only the
  // step from 0 to 1 can start the ringtone; a second call adds just a pop-up.
  if (++pending_incoming_ == 1 && audio_) {
    const int status = own_presence_status_;
    // Status 3 and status 4 each have their own setting that can mute the ring. Without settings
    // nothing is muted and ringtone 0 is played.
    const bool silent = notifications_read_ &&
                        ((status == 3 && !notifications_read_->notifications_when_busy()) ||
                         (status == 4 && !notifications_read_->notifications_when_in_call()));
    if (!silent)
      audio_->play_ringtone(notifications_read_ ? notifications_read_->ringtone() : 0);
  }
  auto *alert = new IncomingAlertBox(anchor.x, anchor.y, *conference, incoming_control_);
  alert->delete_on_close = true;
  alerts_.push_back(alert);
  if (dialog_host_)
    dialog_host_->show_dialog_later(alert, false, layered_);
}

void NotificationFactory::remove_incoming_alert(const Kez::Conference *conference)
{
  std::lock_guard guard(lock_);
  for (auto it = alerts_.begin(); it != alerts_.end(); ++it) {
    // Only incoming pop-ups: the sharing offer about the same call stays.
    if (*it == duo_alert_ || !(*it)->is_for_conference(conference))
      continue;
    // The pointer is saved because erase invalidates the iterator. The loop returns after this one
    // match, so the iterator is not used again.
    AlertElement *alert = *it;
    alerts_.erase(it);
    if (dialog_host_)
      dialog_host_->call_later(alert);
    incoming_gone();
    // The storyboard is owned here and may be null; the balloon appears only for a call it reports
    // as missed.
    std::unique_ptr<Kez::ConferenceStoryboard> storyboard(
      const_cast<Kez::Conference *>(conference)->get_storyboard());
    if (storyboard && storyboard->is_missed())
      balloon(12438, 12437);
    return;
  }
}

void NotificationFactory::close_alert(const Kez::Conference *conference)
{
  remove_incoming_alert(conference);
}

void NotificationFactory::incoming_gone()
{
  // Lowers the counter without letting it fall below zero. A failed exchange reloads pending, so
  // after the loop it holds the value before the decrement: from 2 the ringtone goes on, from 1 it
  // stops, and from 0 nothing happens.
  int pending = pending_incoming_.load();
  while (pending > 0 && !pending_incoming_.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending == 1 && audio_)
    audio_->stop();
}

void NotificationFactory::close_current_alert()
{
  std::lock_guard guard(lock_);
  if (alerts_.empty())
    return;
  AlertElement *alert = alerts_.back();
  alerts_.pop_back();
  // The sharing offer was never counted as incoming, so closing it must leave the counter and the
  // ringtone alone.
  if (alert == duo_alert_)
    duo_alert_ = nullptr;
  else
    incoming_gone();
  // Hidden now: the deletion queued behind it may never run once the loop has ended.
  if (Gtk::Window *window = alert->get_window())
    window->hide();
  if (dialog_host_)
    dialog_host_->call_later(alert);
}

int NotificationFactory::presence_icon(int status)
{
  // Statuses 3 and 4 share an icon. The default also covers the -1 that publish_on_main stores
  // when there is no presence.
  switch (status) {
  case 0: return 11782;
  case 1: return 11777;
  case 2: return 11778;
  case 3:
  case 4: return 11779;
  default: return 11776;
  }
}

void NotificationFactory::on_own_presence(const Kez::PresenceContext *presence)
{
  // The presence is copied because the queued call runs after this one may have returned. It
  // travels as a raw pointer since std::function needs a copyable callable, which a captured
  // unique_ptr would prevent.
  std::unique_ptr<Kez::PresenceContext> copy(presence ? new Kez::PresenceContext(*presence) : nullptr);
  auto alive = alive_;
  auto *shared = copy.release();
  on_main_loop([this, alive, shared] {
    // Ownership is taken back before the alive test, so the copy is freed even when the factory is
    // gone.
    std::unique_ptr<Kez::PresenceContext> owned(shared);
    if (*alive)
      publish_on_main(std::move(owned));
  });
}

void NotificationFactory::publish_on_main(std::unique_ptr<Kez::PresenceContext> presence)
{
  // The listener hears only of a real presence, while the stored status and the tray icon are
  // updated in both cases.
  if (presence) {
    if (presence_listener_)
      presence_listener_->show_presence(*presence);
    own_presence_status_ = presence->status.get();
  } else {
    own_presence_status_ = -1;
  }
  if (tray_)
    tray_->set_icon(presence_icon(own_presence_status_));
}

void NotificationFactory::on_publish_failure(const Kez::PresenceContext *,
                                             const Kez::PresenceContext *,
                                             const Glib::ustring &reason)
{
  auto alive = alive_;
  on_main_loop([this, alive, reason] {
    if (*alive)
      publish_failure_on_main(reason);
  });
}

void NotificationFactory::publish_failure_on_main(Glib::ustring reason)
{
  // Failures are announced only while the last state given to set_frame_state, or the initial one,
  // is 0.
  if (frame_state_ == 0)
    balloon(12396, 12395, reason);
}

void NotificationFactory::on_dialog_closed(IModelessDialogUI *dialog)
{
  if (dialog_host_ && dialog)
    dialog_host_->call_later(dialog);
}

void NotificationFactory::warn_high_usage()
{
  balloon(13344, 13342);
}

void NotificationFactory::warn_low_resources()
{
  balloon(13343, 13342);
}

void NotificationFactory::hide_duo_alert()
{
  std::lock_guard guard(lock_);
  if (!duo_alert_)
    return;
  // Leaves the incoming counter untouched; clearing duo_alert_ at the end lets show_duo_alert
  // offer again.
  alerts_.remove(duo_alert_);
  if (dialog_host_)
    dialog_host_->call_later(duo_alert_);
  duo_alert_ = nullptr;
}

void NotificationFactory::show_duo_alert(const Kez::Conference *conference, ForeignWindow window)
{
  std::lock_guard guard(lock_);
  // One offer at a time: further requests are ignored until hide_duo_alert or close_current_alert
  // clears the pointer.
  if (duo_alert_ || !conference)
    return;
  const Anchor anchor = next_anchor();
  auto *alert = new OutgoingDuoAlertBox(anchor.x, anchor.y, *conference, window, duo_control_);
  alert->delete_on_close = true;
  alerts_.push_back(alert);
  duo_alert_ = alert;
  if (dialog_host_)
    dialog_host_->show_dialog_later(alert, false, layered_);
}

void NotificationFactory::set_layered(bool flag)
{
  std::lock_guard guard(lock_);
  // Kept for pop-ups shown later, then applied to those already listed.
  layered_ = flag;
  for (AlertElement *alert : alerts_)
    alert->set_layered(flag);
}

void NotificationFactory::set_frame_state(int state)
{
  // Stored for every state, as publish_failure_on_main reads it; only state 2 goes on to the hint.
  frame_state_ = state;
  if (state != 2 || !notifications_read_)
    return;
  // The hint needs tray notifications switched on and is held back once hide_min_notification
  // reads true.
  if (notifications_read_->tray_notifications() && !notifications_read_->hide_min_notification()) {
    balloon(12424, 12423);
    if (notifications_write_)
      notifications_write_->set_hide_min_notification();
  }
}

void NotificationFactory::balloon(unsigned text_id, unsigned title_id,
                                  const Glib::ustring &argument)
{
  // Without a tray the message is dropped, so callers need no check of their own.
  if (!tray_)
    return;
  Glib::ustring text, title;
  load_string_resource(text, text_id);
  load_string_resource(title, title_id);
  // The text's one "%s" takes the argument as it is: no other directive is read.
  if (const auto at = text.find("%s"); at != Glib::ustring::npos)
    text.replace(at, 2, argument);
  tray_->show_balloon(text, title, kBalloonInfo, kBalloonMs);
}
}  // namespace Rux::GUI
