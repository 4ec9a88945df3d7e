/* One signed-in user for multi-persona runs: a persona on its own simulated back end, a login
 * recorder, recorders of its calls' status events and buffer counters at its renderers'
 * fakesinks. Used by the call tests and by simcall --personas. */
#pragma once

#include <glib-object.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kezconference.h"
#include "kezpersona.h"
#include "kezrendererfactory.h"

namespace kezcalls
{

// Buffers that reached the renderers' fakesinks, counted on their sink pads.
struct Counter {
  std::atomic<long> audio{0};
  std::atomic<long> video{0};
  // Video by where it comes from: 0 own camera, 1 own presentation, 2 far camera, 3 far
  // presentation.
  std::atomic<long> video_by_origin[4]{};
  // Called on the streaming thread with every buffer counted; set before the call starts.
  std::function<void(bool video, int origin, GstBuffer *buffer)> on_buffer;
};

// Returns: (transfer full): renderers of @inner whose buffers @counter counts (the far-end
// camera stream goes to the product's own H.224 sink).
KezRendererFactory *counting_renderer_factory_new(KezRendererFactory *inner, Counter *counter);

// Status events of every call of one party, one line each: "<conference> <event> [args]".
class Events
{
public:
  void add(const std::string &line);
  std::vector<std::string> lines();
  // Waits for a line containing @needle; TRUE when it came within @seconds.
  bool wait(const std::string &needle, double seconds = 15);
  // The lines containing @needle.
  std::vector<std::string> matching(const std::string &needle);
  // Called with every line as it is added (under the lock, so in order); may be NULL.
  void (*echo)(const std::string &party, const std::string &line) = nullptr;
  std::string party;

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

enum class Answer { Auto, Never };

// A party whose far-end camera stream also announces, every 200 ms, the H.281 capabilities of
// a camera that pans, tilts and zooms, as a room system would; the product's own announces none.
enum class Camera { None, Announced };

class Party
{
public:
  // @user is the user part of the party's address at the simulated proxy domain; @renderers,
  // when given, makes the renderers the counters wrap (the test renderers otherwise);
  // @pattern, when given, is the videotestsrc pattern (its nick) the party's camera shows.
  explicit Party(const std::string &user, Answer answer = Answer::Auto,
                 Camera camera = Camera::None, KezRendererFactory *renderers = nullptr,
                 const std::string &pattern = "");
  ~Party();
  Party(const Party &) = delete;
  Party &operator=(const Party &) = delete;

  // Signs in through bootstrap provisioning; TRUE once the login listener had its success.
  bool sign_in(double seconds = 20);
  // Signs out; TRUE once the login listener had its sign-out.
  bool sign_out(double seconds = 20);
  // A new call to @address (a user at the proxy domain, or a whole address), started.
  // Returns: (transfer full).
  KezConference *call(const std::string &address, bool late = false);
  // The calls the party was offered, in order (new references).
  std::vector<KezConference *> incoming();
  static std::string name_of(KezConference *conference);

  std::string user;
  std::string uri;
  KezPersona *persona = nullptr;
  KezConferenceManager *manager = nullptr;
  KezLoginListener *login = nullptr;
  Counter counter;
  Events events;
  std::mutex incoming_lock;
  // Recorders and listeners, for the test's own use.
  GObject *status_recorder = nullptr;
  GObject *conference_listener = nullptr;

private:
  GObject *dispatcher_ = nullptr;
  GObject *factory_ = nullptr;
  GObject *prov_ = nullptr;
  bool signed_out_ = false;
};

// With KEZCALLS_LOG set (to "debug", "info" or "warning"; anything else means debug), the
// product's log records of that level and above go to standard error. Call after start-up.
void show_logs_when_asked();

// Every buffer count goes through here; prints "<party> audio|video buffers N" lines.
std::string buffer_report(const Party &party);
std::string buffer_report(const Counter &counter, const std::string &user);

} // namespace kezcalls
