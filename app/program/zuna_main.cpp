// The program's entry: single instance, GL check, framework and logging, then the main window
// and its loop; torn down in the reverse order.
#include "app_frame.h"
#include "command_line.h"
#include "datastore_manager.h"
#include "desktop_identity.h"
#include "glcheck.h"
#include "instance.h"
#include "ipc.h"
#include "log_setup.h"
#include "message_box.h"
#include "shell_support.h"
#include "simulated_caller.h"
#include "x11_window.h"
#include "string_table.h"
#include "zuna_dialog.h"
#include "zunaui-accessible.h"

#include "Logger.h"
#include "Persona.h"

#include "zunaui-threads.h"
#include "zunaui.h"

#include <glib-unix.h>
#include <malloc.h>
#include <glibmm/main.h>
#include <gtkmm/main.h>

#include <clocale>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr char kLockId[] = "A8CB408E-5CDB-11DD-9819-005056C00008";
constexpr char kVersion[] = "4.0 dev build 7438";
constexpr Port::GlCheck::Version kRequiredGl{1, 2};

// Warnings from before logging is set up: shown at once and written to the log once it is.
struct EarlyWarnings {
  std::vector<std::string> texts;
  void add(const std::string &text)
  {
    g_warning("%s", text.c_str());
    texts.push_back(text);
  }
  void replay() const
  {
    for (const std::string &text : texts)
      g_warning("%s", text.c_str());
  }
};

// True when start-up may go on: a display we cannot ask goes on (with a warning).
bool check_opengl_support(EarlyWarnings &warnings)
{
  Port::GlCheck::Version found;
  try {
    found = Port::GlCheck::query_opengl_version();
  } catch (const std::exception &e) {
    warnings.add(std::string("OpenGL version not known (") + e.what() + "); starting anyway");
    return true;
  }
  if (!(found < kRequiredGl))
    return true;
  Rux::show_message_box(
      Rux::format_string_resource(12462, {int(kRequiredGl.major), int(kRequiredGl.minor),
                                          int(found.major), int(found.minor)}),
      Rux::MessageIcon::Error);
  return false;
}

// Test runs on the simulated back end only (ZUNA_STUB_BACKEND=1 and ZUNA_STUB_CALLER=<uri>): a
// far end of this process under that address calls the signed-in user on SIGUSR1 and gives up
// on SIGUSR2, as a remote caller would.
class TestCaller
{
public:
  explicit TestCaller(Rux::AppFrame &frame) : frame_(frame)
  {
    const char *stub = g_getenv("ZUNA_STUB_BACKEND");
    const char *uri = g_getenv("ZUNA_STUB_CALLER");
    if (!stub || strcmp(stub, "1") != 0 || !uri || !*uri)
      return;
    caller_ = std::make_unique<Rux::SimulatedCaller>(uri);
    ring_ = g_unix_signal_add(SIGUSR1, &TestCaller::ring, this);
    give_up_ = g_unix_signal_add(SIGUSR2, &TestCaller::give_up, this);
  }
  ~TestCaller()
  {
    if (ring_)
      g_source_remove(ring_);
    if (give_up_)
      g_source_remove(give_up_);
  }

private:
  static gboolean ring(gpointer data)
  {
    auto *self = static_cast<TestCaller *>(data);
    Rux::AppController *controller = self->frame_.application_controller();
    if (controller && Rux::SimulatedCaller::make_reachable(controller->factory()))
      self->caller_->call(Rux::SimulatedCaller::local_user());
    else
      g_warning("test caller: nobody signed in on the simulated back end to call");
    return G_SOURCE_CONTINUE;
  }
  static gboolean give_up(gpointer data)
  {
    static_cast<TestCaller *>(data)->caller_->hang_up();
    return G_SOURCE_CONTINUE;
  }
  Rux::AppFrame &frame_;
  std::unique_ptr<Rux::SimulatedCaller> caller_;
  guint ring_ = 0, give_up_ = 0;
};

int run_application(const Rux::CommandLine &options)
{
  std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
  Rux::LogStatement(*logger, Rux::LogStatement::kAudit)
      << "Starting application - version " << kVersion;
  setlocale(LC_ALL, "");
  int exit_code = 0;
  {
    std::unique_ptr<Rux::AppFrame> frame;
    if (gdk_display_get_default())
      frame = std::make_unique<Rux::AppFrame>();
    if (frame && frame->create()) {
      frame->watch_power_events();
      std::unique_ptr<Rux::IPC::Server> commands;
      try {
        commands = std::make_unique<Rux::IPC::Server>(*frame);
      } catch (const std::exception &e) {
        g_warning("instance commands not served: %s", e.what());
      }
      auto loop = Glib::MainLoop::create();
      frame->set_on_destroyed([loop] { loop->quit(); });
      if (options.has_option("logon"))
        frame->show_main_window(false);
      else
        frame->show();
      TestCaller test_caller(*frame);
      frame->start();
      loop->run();
    } else {
      g_warning("the main window cannot be created");
    }
    Rux::LogStatement(*logger, Rux::LogStatement::kAudit) << "Ending application";
  }
  return exit_code;
}

int start(int argc, char **argv)
{
  zunaui_threads_record_main_thread();
  // Before anything starts GTK (a message box may be the first): the names the desktop matches
  // to the program's desktop entry.
  g_set_prgname(Rux::kDesktopId);
  g_set_application_name(Rux::kApplicationName);
  Zunaui::prepare_accessibility();
  Rux::GUI::name_caption_buttons();
  const Rux::CommandLine options(argc, argv);
  Port::Instance::Lock lock(kLockId);
  if (lock.is_acquired()) {
    EarlyWarnings warnings;
    if (!check_opengl_support(warnings))
      return 0;
    if (zunaui_init(&argc, &argv) != CLUTTER_INIT_SUCCESS)
      warnings.add("the video display could not start; going on without it");
    // GTK's start sets the class from the program name: the entry's class instead.
    Port::Shell::set_program_window_class(Rux::kWindowClass);
    if (gdk_display_get_default())
      Gtk::Main::init_gtkmm_internals();
    Kez::Persona::startup();
    Rux::ScopeGuard framework([] { Kez::Persona::cleanup(); });
    Rux::LoggingSetup logging;
    {
      Rux::Settings::RegistryDatastore product("BRASOLIN", "Zuna");
      const std::string folder = product.local_folder("Logs");
      if (folder.empty())
        g_warning("no log folder; logging to files is off");
      else
        logging.setup_logging(options, folder);
    }
    warnings.replay();
    Rux::ScopeGuard release_logging([&logging] { logging.release(); });
    return run_application(options);
  }
  if (options.has_option("logon"))
    return 0;
  if (!lock.is_same_session()) {
    Glib::ustring text;
    Rux::load_string_resource(text, 12372);
    Rux::show_message_box(text, Rux::MessageIcon::Information);
  } else if (lock.is_same_user()) {
    Rux::IPC::send_show_command();
  } else {
    Glib::ustring text;
    Rux::load_string_resource(text, 12373);
    Rux::show_message_box(text, Rux::MessageIcon::Information);
  }
  return 0;
}
} // namespace

int main(int argc, char **argv)
{
  // Each call's media threads would otherwise spread their allocations over up to eight
  // arenas a core, where what outlives a call pins pages in every one of them: the resident
  // size climbed with each call. A few shared arenas keep it to what is in use. The variable
  // still decides where it is set.
  if (!getenv("MALLOC_ARENA_MAX"))
    mallopt(M_ARENA_MAX, 2);
  try {
    return start(argc, argv);
  } catch (const std::exception &e) {
    // Only the lock, the command line or the framework failing unexpectedly get here. The
    // user started the program from a menu more often than from a terminal: tell them.
    Glib::ustring text = Rux::string_resource(28678);
    if (const auto at = text.find("%s"); at != Glib::ustring::npos)
      text.replace(at, 2, e.what());
    Rux::show_message_box(text, Rux::MessageIcon::Error);
    return 1;
  }
}
