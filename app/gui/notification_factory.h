// Turns the controllers' events into what the user notices outside the main window: stacked
// alert pop-ups, the ringtone, the notification-area icon and its balloons.
#pragma once

#include "alerts.h"
#include "rux_notifications.h"
#include "rux_settings.h"

#include <atomic>
#include <list>
#include <mutex>

namespace Rux::GUI
{
class NotificationFactory : public IIncomingConferenceUI,
                            public IPublishedPresenceListener,
                            public IDialogListener,
                            public ICpuUsageUI,
                            public IFullScreenMonitorUI
{
public:
  NotificationFactory(IIncomingConferenceControl *incoming_control, IAudioControl *audio,
                      Settings::INotificationsRead *notifications_read,
                      Settings::INotificationsWrite *notifications_write,
                      IFullscreenDuoControl *duo_control);
  ~NotificationFactory() override;

  void set_dialog_host(IAsyncDialogFactory *host) { dialog_host_ = host; }
  void set_tray(ITrayIconUI *tray) { tray_ = tray; }
  void set_presence_listener(IPublishPresenceUI *listener) { presence_listener_ = listener; }

  void show_incoming_alert(const Kez::Conference *conference) override;
  void remove_incoming_alert(const Kez::Conference *conference) override;
  void close_alert(const Kez::Conference *conference) override;
  // Closes the newest pop-up at once (the program is ending); the ringtone stops with the last
  // incoming one.
  void close_current_alert();

  // From any thread: handed to the main loop in order before the panel or the tray is touched.
  void on_own_presence(const Kez::PresenceContext *presence) override;
  void on_publish_failure(const Kez::PresenceContext *current, const Kez::PresenceContext *failed,
                          const Glib::ustring &reason) override;

  void on_dialog_closed(IModelessDialogUI *dialog) override;

  void warn_high_usage() override;
  void warn_low_resources() override;

  void hide_duo_alert() override;
  void show_duo_alert(const Kez::Conference *conference, ForeignWindow window) override;

  void set_layered(bool flag);
  // 0 shown, 1 minimised, 2 hidden in the notification area.
  void set_frame_state(int state);

  int pending_incoming() const { return pending_incoming_; }
  int own_presence_status() const { return own_presence_status_; }
  // The open pop-ups, oldest first.
  std::list<AlertElement *> alerts() const;

  // Tests set the last published status without a presence context.
  void set_own_presence_status_for_test(int status) { own_presence_status_ = status; }

  // The notification-area icon of a presence status.
  static int presence_icon(int status);

private:
  struct Anchor
  {
    int x, y;
  };
  Anchor next_anchor();
  void balloon(unsigned text_id, unsigned title_id, const Glib::ustring &argument = {});
  void publish_on_main(std::unique_ptr<Kez::PresenceContext> presence);
  // One incoming pop-up fewer; the ringtone stops with the last.
  void incoming_gone();
  void publish_failure_on_main(Glib::ustring reason);

  IAsyncDialogFactory *dialog_host_ = nullptr;
  ITrayIconUI *tray_ = nullptr;
  IPublishPresenceUI *presence_listener_ = nullptr;
  std::list<AlertElement *> alerts_;
  mutable std::recursive_mutex lock_;
  std::atomic<int> pending_incoming_{0};
  IIncomingConferenceControl *incoming_control_;
  IFullscreenDuoControl *duo_control_;
  IAudioControl *audio_;
  Settings::INotificationsRead *notifications_read_;
  Settings::INotificationsWrite *notifications_write_;
  bool layered_ = true;
  std::atomic<int> own_presence_status_{-1};
  std::atomic<int> frame_state_{0};
  AlertElement *duo_alert_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
}  // namespace Rux::GUI
