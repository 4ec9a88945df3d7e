// Program classes the framework calls back: types, references, conversions and lifetime.
#include <gtest/gtest.h>

#include <glib-object.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cxxkez.h"
#include "cxxkez_test_support.h"
#include "kezconferencestatuslistener.h"
#include "kezdispatcher.h"
#include "kezlogappender.h"
#include "kezloginlistener.h"
#include "kezstreamlistener.h"

namespace
{

// Initialising this constant runs start_framework() before main hands over to the tests, so the
// type system is up when the first wrapper is built. No test reads the pointer; the call is what
// counts.
const auto *environment = cxxkez_test::start_framework();

using cxxkez_test::c_handle;

// Writes one string per callback into calls, so a single vector comparison checks which methods
// ran, in what order and with which converted arguments.
class Login : public Kez::LoginListenerBase
{
public:
  std::vector<std::string> calls;
  void on_login_progress(Kez::LoginListenerProgress stage, const std::string &text) override
  {
    // The enum goes in as its number, and the text follows a space even when it is empty: stage 2
    // with no text gives "progress 2 ", trailing space included.
    calls.push_back("progress " + std::to_string(int(stage)) + " " + text);
  }
  void on_login_success() override { calls.push_back("success"); }
  void on_login_failure(Kez::LoginListenerFailure reason, const std::string &phrase) override
  {
    // Recorded before either throw below, so a call that ends in an exception still leaves its
    // entry.
    calls.push_back("failure " + std::to_string(int(reason)) + " " + phrase);
    // The phrase picks the exception. "throw" raises one derived from std::exception, whose what()
    // can be logged; "throw anything" raises an int, which only a catch-all handler can stop.
    if (phrase == "throw")
      throw std::runtime_error("refused");
    if (phrase == "throw anything")
      throw 7;
  }
  void on_sign_out() override { calls.push_back("sign-out"); }
};

// Keeps the "KEZ" warnings a test expects, so the log shows them and the test can count them.
struct KezWarnings {
  // Holds copies of the messages, because GLib's text is valid only during the handler call.
  std::vector<std::string> lines;
  guint id;
  KezWarnings()
  {
    // Catches just warnings of the "KEZ" domain; other levels and domains keep their usual
    // handler. GLib stores the address of this object, so it must stay where it is until the
    // destructor runs.
    id = g_log_set_handler("KEZ", GLogLevelFlags(G_LOG_LEVEL_WARNING), keep, this);
  }
  // The handler has to go before lines does, or a later warning would be written through a
  // dangling pointer.
  ~KezWarnings() { g_log_remove_handler("KEZ", id); }
  // Static because GLib takes a plain function pointer; self is the object address that the
  // constructor registered as user data.
  static void keep(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
  {
    static_cast<KezWarnings *>(self)->lines.push_back(message);
  }
};

TEST(CxxkezListenerBase, InstanceIsTheRegisteredSubtype)
{
  Login login;
  // A borrowed pointer: the count of 1 checked below shows that c_handle adds no reference, so
  // nothing is released here.
  GObject *instance = c_handle<GObject>(login);
  EXPECT_STREQ("KezLoginListenerBase", G_OBJECT_TYPE_NAME(instance));
  EXPECT_TRUE(KEZ_IS_LOGIN_LISTENER(instance));
  EXPECT_EQ(1, login.ref_count());
  // A second object of the same program class must reuse the GType made for the first, since
  // GObject refuses to register a type name twice.
  Login other;
  EXPECT_EQ(G_OBJECT_TYPE(instance), G_OBJECT_TYPE(c_handle<GObject>(other)))
      << "registered once per process";

  Kez::Persona persona(static_cast<Kez::Factory *>(nullptr));
  persona.login_listener.set(&login);
  EXPECT_EQ(2, login.ref_count()) << "the persona keeps its own reference";
  // Setting null makes the persona drop the reference it took, which brings the count from 2 back
  // to 1. The cast gives the null its pointer type.
  persona.login_listener.set(static_cast<Kez::LoginListener *>(nullptr));
  EXPECT_EQ(1, login.ref_count());
  persona.close();
}

TEST(CxxkezListenerBase, FrameworkCallsReachTheOverrides)
{
  Login login;
  KezLoginListener *instance = c_handle<KezLoginListener>(login);
  // Calls the C entry point as the framework would. The plain integer 4 has to arrive as the enum
  // value 4, and the C string as a std::string.
  kez_login_listener_on_login_failure(instance, 4, "wrong password");
  // A null C string must become an empty std::string, as building one straight from a null pointer
  // is undefined.
  kez_login_listener_on_login_progress(instance, 2, nullptr);
  // A forwarder of the wrapper goes through the framework too.
  static_cast<Kez::LoginListener &>(login).on_login_success();
  EXPECT_EQ((std::vector<std::string>{"failure 4 wrong password", "progress 2 ", "success"}),
            login.calls);
}

// One table over several bases: framework slot k reaches virtual method k.
class Stream : public Kez::StreamListenerBase
{
public:
  // Entries begin with the method's position in the class, 1 to 4, followed by its arguments. The
  // test passes an id equal to that position, so a crossed slot would show up as a mismatched pair
  // such as "2 4".
  std::vector<std::string> order;
  void on_stream_added(int id, const std::string &cname) override
  {
    order.push_back("1 " + std::to_string(id) + " " + cname);
  }
  void on_stream_setup_finished(int id) override { order.push_back("2 " + std::to_string(id)); }
  void on_stream_updated(int id, const std::string &cname, const std::string &name) override
  {
    order.push_back("3 " + std::to_string(id) + " " + cname + " " + name);
  }
  void on_stream_removed(int id) override { order.push_back("4 " + std::to_string(id)); }
};

// Gives each override its own label, so a callback wired to the wrong slot records the wrong word.
// The base is built with a dispatcher, which must outlive this object in the tests; they declare
// it first.
class Status : public Kez::ConferenceStatusListenerBase
{
public:
  explicit Status(Kez::Dispatcher *dispatcher) : Kez::ConferenceStatusListenerBase(dispatcher) {}
  std::vector<std::string> calls;
  bool conference_was_null = false;
  // Shared by the overrides that receive a conference. It appends the label and overwrites
  // conference_was_null, so the flag tells only about the latest such call.
  void seen(const char *what, Kez::Conference *conference)
  {
    calls.push_back(what);
    conference_was_null = conference == nullptr;
  }
  void on_conference_starting(Kez::Conference *c) override { seen("starting", c); }
  void on_conference_ringing(Kez::Conference *c) override { seen("ringing", c); }
  void on_incoming_transfer(Kez::Conference *c, Kez::Conference *) override { seen("transfer", c); }
  void on_conference_started(Kez::Conference *c) override { seen("started", c); }
  void on_conference_incoming_hold(Kez::Conference *c) override { seen("incoming-hold", c); }
  void on_conference_outgoing_hold(Kez::Conference *c) override { seen("outgoing-hold", c); }
  void on_conference_incoming_resume(Kez::Conference *c) override { seen("incoming-resume", c); }
  void on_conference_outgoing_resume(Kez::Conference *c) override { seen("outgoing-resume", c); }
  void on_send_media_started(Kez::Conference *c) override { seen("media-started", c); }
  void on_send_presentation_denied(Kez::Conference *c) override { seen("pres-denied", c); }
  void on_send_presentation_started(Kez::Conference *c) override { seen("pres-started", c); }
  void on_send_presentation_stopped(Kez::Conference *c) override { seen("pres-stopped", c); }
  void on_conference_ended(Kez::Conference *c, Kez::ConferenceStatusListenerEndedReason reason,
                           const std::string &phrase) override
  {
    seen("ended", c);
    // Extends the entry that seen() has just pushed, so seen() must come first; back() on an empty
    // vector is undefined. Reason 3 with "busy" ends up as "ended 3 busy".
    calls.back() += " " + std::to_string(int(reason)) + " " + phrase;
  }
  void on_conference_refer_status(Kez::Conference *c,
                                  Kez::ConferenceStatusListenerReferStatus) override
  {
    seen("refer", c);
  }
  void on_conference_updated(Kez::Conference *c) override { seen("updated", c); }
  void on_audio_only_update(Kez::Conference *c, bool a, bool b) override
  {
    // The two flags are folded into the label so that their order is checked too: only true
    // followed by false gives "audio-only 1 0", and swapped arguments give "audio-only ?".
    seen(a && !b ? "audio-only 1 0" : "audio-only ?", c);
  }
  void on_microphone_mute(Kez::Conference *c, bool) override { seen("mic", c); }
  void on_camera_mute(Kez::Conference *c, bool) override { seen("camera", c); }
  void on_farend_microphone_mute(Kez::Conference *c, bool) override { seen("far-mic", c); }
  void on_farend_camera_mute(Kez::Conference *c, bool) override { seen("far-camera", c); }
  void on_speaker_mute(Kez::Conference *c, bool) override { seen("speaker", c); }
  void on_speaker_level_change(Kez::Conference *c, int level) override
  {
    // The temporary string lives until the end of this statement, long enough for seen() to copy
    // its characters into calls.
    seen(("level " + std::to_string(level)).c_str(), c);
  }
  void on_update_presentation_window_list(Kez::WindowInfoList *) override
  {
    // There is no conference in this callback, so it bypasses seen() and leaves
    // conference_was_null as it was.
    calls.push_back("windows");
  }
  void on_fecc_enable(Kez::Conference *c, bool) override { seen("fecc", c); }
};

TEST(CxxkezListenerBase, EverySlotReachesItsOwnMethod)
{
  Stream stream;
  auto *s = c_handle<KezStreamListener>(stream);
  // The calls go out as 4, 1, 3, 2 rather than in slot order, so the recorded sequence reflects
  // the calls made and not the layout of the table.
  kez_stream_listener_on_stream_removed(s, 4);
  kez_stream_listener_on_stream_added(s, 1, "a");
  // The null name reads as an empty string, hence the trailing space in the expected "3 3 b ".
  kez_stream_listener_on_stream_updated(s, 3, "b", nullptr);
  kez_stream_listener_on_stream_setup_finished(s, 2);
  EXPECT_EQ((std::vector<std::string>{"4 4", "1 1 a", "3 3 b ", "2 2"}), stream.order);

  Kez::Dispatcher dispatcher;
  Status status(&dispatcher);
  auto *l = c_handle<KezConferenceStatusListener>(status);
  using Call = void (*)(KezConferenceStatusListener *);
  // Pairs a framework call with the label its override records. The lambdas capture nothing and so
  // convert to plain function pointers; the listener is the one argument that varies, while
  // conferences are null and other values fixed. A new slot needs a row here and an override in
  // Status.
  const std::vector<std::pair<Call, const char *>> one_argument = {
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_starting(x, nullptr); }, "starting"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_ringing(x, nullptr); }, "ringing"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_incoming_transfer(x, nullptr, nullptr); }, "transfer"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_started(x, nullptr); }, "started"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_incoming_hold(x, nullptr); }, "incoming-hold"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_outgoing_hold(x, nullptr); }, "outgoing-hold"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_incoming_resume(x, nullptr); }, "incoming-resume"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_outgoing_resume(x, nullptr); }, "outgoing-resume"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_send_media_started(x, nullptr); }, "media-started"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_send_presentation_denied(x, nullptr); }, "pres-denied"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_send_presentation_started(x, nullptr); }, "pres-started"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_send_presentation_stopped(x, nullptr); }, "pres-stopped"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_ended(x, nullptr, 3, "busy"); }, "ended 3 busy"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_refer_status(x, nullptr, 1); }, "refer"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_conference_updated(x, nullptr); }, "updated"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_audio_only_update(x, nullptr, 5, 0); }, "audio-only 1 0"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_microphone_mute(x, nullptr, 1); }, "mic"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_camera_mute(x, nullptr, 1); }, "camera"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_farend_microphone_mute(x, nullptr, 1); }, "far-mic"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_farend_camera_mute(x, nullptr, 1); }, "far-camera"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_speaker_mute(x, nullptr, 1); }, "speaker"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_speaker_level_change(x, nullptr, 42); }, "level 42"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_update_presentation_window_list(x, nullptr); }, "windows"},
      {[](KezConferenceStatusListener *x) { kez_conference_status_listener_on_fecc_enable(x, nullptr, 1); }, "fecc"},
  };
  // Clearing before each row means a size of 1 proves that the call ran exactly one recording
  // method. The ASSERT also guards the access to calls[0], which would be undefined on an empty
  // vector.
  for (const auto &[call, expected] : one_argument) {
    status.calls.clear();
    call(l);
    ASSERT_EQ(1u, status.calls.size()) << expected;
    EXPECT_EQ(expected, status.calls[0]);
  }
  // Reports on the last row, as each call of seen() overwrites the flag.
  EXPECT_TRUE(status.conference_was_null) << "a null framework object arrives as a null pointer";
}

TEST(CxxkezListenerBase, ObjectArgumentIsAStackWrapperOfTheSameObject)
{
  Kez::Dispatcher dispatcher;
  // Looks at the conference wrapper from inside a callback, where its references can be counted,
  // and makes a copy that outlives the call.
  struct Keeper : Status {
    using Status::Status;
    std::unique_ptr<Kez::Conference> kept;
    int count_inside = 0;
    void on_conference_started(Kez::Conference *c) override
    {
      // Must be read before the copy on the next line, which takes four more references of its
      // own.
      count_inside = c->ref_count();
      // The wrapper behind c ends with the callback, so keeping the pointer would leave it
      // dangling. Copying the wrapper gives the program references of its own to the same
      // conference.
      kept = std::make_unique<Kez::Conference>(*c);
    }
  } keeper(&dispatcher);
  Kez::Config config;
  Kez::MainContextWrapper context;
  Kez::NoBitrateAdaption policy;
  Kez::Conference conference(&config, &context, &policy, Kez::ConferenceDirection::Outgoing,
                             "test");
  // A baseline rather than a fixed number, so the checks below don't depend on what else holds the
  // conference.
  int before = conference.ref_count();
  kez_conference_status_listener_on_conference_started(c_handle<KezConferenceStatusListener>(keeper),
                                                       c_handle<KezConference>(conference));
  EXPECT_EQ(before + 4, keeper.count_inside) << "the stack wrapper's own references";
  ASSERT_TRUE(keeper.kept);
  EXPECT_TRUE(*keeper.kept == conference);
  // During the callback the count rose to before + 8, four for the stack wrapper and four for the
  // copy. Four went when the callback returned.
  EXPECT_EQ(before + 4, conference.ref_count()) << "only the kept copy holds on";
  keeper.kept.reset();
  EXPECT_EQ(before, conference.ref_count());
}

TEST(CxxkezListenerBase, ThrowingMethodLogsAndReturns)
{
  // Installed before the throwing calls so that both warnings are caught. An exception must not
  // unwind through the framework's C frames, so the binding has to stop it and log instead.
  KezWarnings warnings;
  Login login;
  kez_login_listener_on_login_failure(c_handle<KezLoginListener>(login), 1, "throw");
  kez_login_listener_on_login_failure(c_handle<KezLoginListener>(login), 1, "throw anything");
  // ASSERT rather than EXPECT, because the next lines index into the vector.
  ASSERT_EQ(2u, warnings.lines.size());
  EXPECT_NE(std::string::npos, warnings.lines[0].find("KezLoginListenerBase"));
  EXPECT_NE(std::string::npos, warnings.lines[0].find("refused"));
  // Both calls reached the override, so the first exception did not cut the instance off from its
  // object.
  EXPECT_EQ(2u, login.calls.size());
}

class Appender : public Kez::LogAppenderBase
{
public:
  int written = 0;
  std::string last;
  void write(Kez::LogRecord *record) override
  {
    ++written;
    // Copies the text out during the call, so nothing here depends on the record afterwards.
    last = record->message.get();
  }
};

TEST(CxxkezListenerBase, DeletedBaseHearsNothingMore)
{
  // The program owns the wrapper that the_logger() returns, hence the unique_ptr.
  std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
  ASSERT_TRUE(logger);
  auto *appender = new Appender;
  // A second wrapper of the appender's framework instance. It keeps that instance reachable once
  // the Appender itself has been deleted.
  Kez::LogAppender held(*appender); // what the program would keep to remove it later
  logger->add_appender(appender);
  Kez::LogRecord first("Client", Kez::LogRecordLevel::Audit, "before");
  logger->write(&first);
  EXPECT_EQ(1, appender->written);
  EXPECT_EQ("before", appender->last);
  // Ends the C++ object while the logger still refers to its framework instance. From here the
  // instance must no longer call write() on the freed memory.
  delete appender;
  EXPECT_EQ(2, held.ref_count()) << "the logger and our wrapper";
  Kez::LogRecord late("Client", Kez::LogRecordLevel::Audit, "after");
  logger->write(&late); // reaches a silent instance: ASan would see a use after free
  // Works although the Appender is gone, because held stands for the same framework instance that
  // was added.
  logger->remove_appender(&held);

  // The same rule for a listener with a call waiting in a dispatcher. This part has no expectation
  // of its own: it passes when neither the late call nor the queued one touches the deleted
  // Status.
  Kez::Dispatcher dispatcher;
  auto *status = new Status(&dispatcher);
  Kez::Config config;
  Kez::MainContextWrapper context;
  Kez::NoBitrateAdaption policy;
  Kez::Conference conference(&config, &context, &policy, Kez::ConferenceDirection::Outgoing,
                             "test");
  conference.add_status_listener(status);
  Kez::ConferenceStatusListener queued(*status);
  // The event_ form puts the call in the dispatcher's queue instead of running it, so it is still
  // pending when status is deleted.
  queued.event_on_conference_ended(&conference,
                                   Kez::ConferenceStatusListenerEndedReason::LocalHangup,
                                   "queued before the delete");
  // Taken from queued and not from status, since queued keeps the instance alive past the delete.
  auto *instance = c_handle<KezConferenceStatusListener>(queued);
  delete status;
  kez_conference_status_listener_on_conference_ended(instance, nullptr, 1, "late");
  dispatcher.dispatch_events(); // the queued call is dropped
  conference.remove_status_listener(&queued);
}

TEST(CxxkezListenerBase, CopyCallsTheOriginalAndFallsSilentWithIt)
{
  auto *original = new Login;
  // The copy wraps the same framework instance and creates none, which is why the count is 2
  // below. That instance goes on calling the object that created it.
  auto *copy = new Login(*original);
  EXPECT_TRUE(*copy == *original);
  EXPECT_EQ(2, original->ref_count());
  kez_login_listener_on_sign_out(c_handle<KezLoginListener>(*copy));
  EXPECT_EQ(1u, original->calls.size());
  EXPECT_TRUE(copy->calls.empty());
  // Cuts the link from the instance to its object. The copy still keeps the instance alive, so the
  // next call has a valid target but reaches nobody.
  delete original;
  kez_login_listener_on_sign_out(c_handle<KezLoginListener>(*copy));
  EXPECT_TRUE(copy->calls.empty()) << "never the copy";
  EXPECT_EQ(1, copy->ref_count());
  delete copy; // the copy clears nothing it does not own

  // Assigned away, an object still answers for the instance it created.
  Login a, b;
  KezLoginListener *a_instance = c_handle<KezLoginListener>(a);
  // The test's own reference keeps a_instance valid whatever the assignments below do to a.
  g_object_ref(a_instance);
  // Now a wraps b's instance, yet a_instance still calls a, the object that created it.
  a = b;
  EXPECT_TRUE(a == b);
  kez_login_listener_on_sign_out(a_instance);
  EXPECT_EQ(1u, a.calls.size());
  EXPECT_TRUE(b.calls.empty());
  {
    Login c;
    // Here c is bound to the instance of b through a, then destroyed. That must silence only the
    // instance c itself created, so the next sign-out still reaches a and its count goes from 1 to
    // 2.
    c = a;
    (void)c;
  }
  kez_login_listener_on_sign_out(a_instance);
  EXPECT_EQ(2u, a.calls.size());
  g_object_unref(a_instance);
}

TEST(CxxkezListenerBase, DeletedAfterAssignmentSilencesItsOwnInstance)
{
  auto *a = new Login;
  Login b;
  KezLoginListener *a_instance = c_handle<KezLoginListener>(*a);
  g_object_ref(a_instance);
  *a = b;
  // One reference is the test's and the other belongs to a. Assignment changes what a wraps
  // without giving up the instance it created.
  EXPECT_EQ(2, G_OBJECT(a_instance)->ref_count) << "a still holds its own instance";
  // Must release and silence the instance a created, although a wraps b's by now. The count falls
  // to 1, the test's own reference.
  delete a;
  EXPECT_EQ(1, G_OBJECT(a_instance)->ref_count);
  // Nobody may answer: a is gone, and b was only ever wrapped by it, so b must not be called in
  // its place.
  kez_login_listener_on_sign_out(a_instance);
  EXPECT_TRUE(b.calls.empty());
  g_object_unref(a_instance);
}

} // namespace
