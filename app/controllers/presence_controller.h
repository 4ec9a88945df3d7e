// Publishing the user's own presence: one publication at a time, its outcome passed to the
// notification area's listener.
#pragma once

#include "back_end_slot.h"
#include "rux_controls.h"

#include "cxxkez.h"

#include <memory>
#include <mutex>

namespace Rux
{
class PresenceController : public IPresenceControl, public Kez::PresencePublishedListenerBase
{
public:
  explicit PresenceController(IPublishedPresenceListener *listener = nullptr)
      : listener_(listener)
  {
  }
  ~PresenceController() override;
  PresenceController(const PresenceController &) = delete;
  PresenceController &operator=(const PresenceController &) = delete;

  void set_listener(IPublishedPresenceListener *listener) { listener_ = listener; }
  // Main thread. Takes the wrapper (null detaches); the listener is told the own presence.
  void set_back_end(Kez::PresenceBackend *back_end);

  // IPresenceControl. Without a back end: false and null.
  bool publish(int status) override;
  Kez::PresenceContext *get_presence_status() override;

  // Kez::PresencePublishedListenerBase: the back end's thread.
  void on_publish_success(int request_id) override;
  void on_publish_failure(int request_id, const std::string &reason) override;

private:
  // Ends the pending publication; returns it (may be null).
  std::unique_ptr<Kez::PresenceContext> finish_publication();

  IPublishedPresenceListener *listener_;
  BackEndSlot<Kez::PresenceBackend> back_end_;
  std::mutex lock_;
  std::unique_ptr<Kez::PresenceContext> pending_;
  int pending_id_ = -1;
  // Set while publish_presence runs: an outcome reported meanwhile (a back end that answers
  // at once, or before its id is stored) ends the publication the call is about to record.
  bool publishing_ = false;
  bool finished_while_publishing_ = false;
};
} // namespace Rux
