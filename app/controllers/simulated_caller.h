// A far end on the simulated back end: a call agent of its own in this process that calls the
// simulated agent signed in here, and hangs up before or after the answer. For test runs only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

typedef struct _KezStubCallAgent KezStubCallAgent;

namespace Kez
{
class Factory;
} // namespace Kez

namespace Rux
{
class SimulatedCaller
{
public:
  // Registers an agent under own_uri, the address the called side sees.
  explicit SimulatedCaller(const std::string &own_uri, const std::string &display_name = "");
  ~SimulatedCaller();
  SimulatedCaller(const SimulatedCaller &) = delete;
  SimulatedCaller &operator=(const SimulatedCaller &) = delete;

  // The address a simulated sign-in of this process is called at.
  static std::string local_user();
  // A simulated sign-in without a server has no address of its own: this gives the factory's
  // call agent local_user(), so that far ends reach it. False when the factory is not simulated.
  static bool make_reachable(Kez::Factory *factory);

  // Starts a call to the agent registered under uri; false while one is under way.
  bool call(const std::string &uri);
  // Hangs the call up (before the answer: a missed call on the other side); false without one.
  bool hang_up();
  // Returns once everything this caller asked of the other side has been delivered.
  void settle();

  // What the called side answered.
  int confirms() const { return confirms_; }
  int rejects() const { return rejects_; }
  int reject_reason() const { return reject_reason_; }
  int remote_hangups() const { return remote_hangups_; }

private:
  static void on_confirm(KezStubCallAgent *, int, void *, const char *, int, SimulatedCaller *);
  static void on_reject(KezStubCallAgent *, int, int, const char *, SimulatedCaller *);
  static void on_remote_hangup(KezStubCallAgent *, int, int, const char *, SimulatedCaller *);
  static void on_incoming_update(KezStubCallAgent *, int, void *, SimulatedCaller *);

  KezStubCallAgent *agent_ = nullptr;
  int conference_id_ = 0;
  std::atomic<bool> calling_{false};
  std::atomic<int> confirms_{0}, rejects_{0}, reject_reason_{0}, remote_hangups_{0};
};
} // namespace Rux
