// The application controller: sessions on the framework, calls and chats, settings, devices,
// the upgrade notice and the auto-start entry.
#include "app_controller.h"

#include "desktop_identity.h"
#include "installed_program.h"
#include "saved_names.h"
#include "shell_support.h"

#include "kezpersona.h"

#include <glib-object.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace Rux
{
namespace
{
constexpr int kWarning = 300;
constexpr int kDebug = 500;
constexpr guint kCloseLimitSeconds = 10;

std::string to_std(const Glib::ustring &text)
{
  return std::string(text.raw());
}

// Inside the quotes of a desktop entry's Exec argument these four need a backslash.
std::string quote_argument(const std::string &text)
{
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A desktop entry's string value: backslashes escaped; Exec also doubles '%' (field codes).
std::string exec_value(const std::string &command)
{
  std::string value;
  for (char c : command) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

bool has_control_characters(const std::string &text)
{
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

// A desktop entry's string value other than Exec: backslashes escaped.
std::string string_value(const std::string &text)
{
  std::string value;
  for (char c : text)
    value += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return value;
}

// Closes the persona on a thread of its own while this (the main) thread keeps serving the main
// context: closing may wait for work that only the main thread does.
void close_persona(Kez::Persona &persona, Kez::Logger &logger)
{
  struct Closing {
    std::atomic<bool> done{false};
    Kez::Logger *logger;
  } closing;
  closing.logger = &logger;
  GMainContext *context = g_main_context_default();
  std::thread closer([&persona, &closing, context] {
    persona.close();
    closing.done = true;
    g_main_context_wakeup(context);
  });
  GSource *limit = g_timeout_source_new_seconds(kCloseLimitSeconds);
  g_source_set_callback(
      limit,
      [](gpointer data) -> gboolean {
        LogStatement(*static_cast<Closing *>(data)->logger, kWarning)
            << "AppController: closing the persona takes longer than "
            << "10 s";
        return G_SOURCE_REMOVE;
      },
      &closing, nullptr);
  g_source_attach(limit, context);
  while (!closing.done)
    if (!g_main_context_iteration(context, TRUE))
      g_usleep(1000);  // woken without work, or another thread runs the context
  g_source_destroy(limit);
  g_source_unref(limit);
  closer.join();
}
} // namespace

bool is_newer_version(const std::string &offered)
{
  // Four unsigned decimal numbers, each followed by one separating character except the last;
  // signs, blanks and numbers beyond 32 bits make the text unreadable (no notice).
  std::array<unsigned, 4> v{};
  size_t at = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0 && ++at > offered.size())
      return false;
    const size_t start = at;
    uint64_t n = 0;
    while (at < offered.size() && g_ascii_isdigit(offered[at])) {
      n = n * 10 + unsigned(offered[at++] - '0');
      if (n > UINT32_MAX)
        return false;
    }
    if (at == start)
      return false;
    v[i] = unsigned(n);
  }
  return std::lexicographical_compare(kProgramVersion.begin(), kProgramVersion.end(), v.begin(),
                                      v.end());
}

std::string autostart_command(const std::string &program_path)
{
  if (!program_path.empty() && program_path.front() == '"')
    return program_path + " /logon";
  return quote_argument(program_path) + " /logon";
}

bool set_autostart(bool on, const std::string &program_path, const std::string &config_dir)
{
  const std::string folder =
      (config_dir.empty() ? std::string(g_get_user_config_dir()) : config_dir) + "/autostart";
  const std::string file = folder + "/zuna.desktop";
  if (!on) {
    if (g_remove(file.c_str()) != 0 && errno != ENOENT) {
      g_warning("%s cannot be removed: %s", file.c_str(), g_strerror(errno));
      return false;
    }
    return true;
  }
  // As designed, the entry names the installed program: one run from its build folder writes
  // none, so that no entry outlives the build it points into.
  const std::string path =
      program_path.empty() ? Port::Shell::installed_program_path(kDesktopId) : program_path;
  if (path.empty()) {
    static bool said = false;
    if (!std::exchange(said, true))
      g_message("no auto-start entry: this program runs from its build folder, not installed");
    return false;
  }
  if (has_control_characters(path)) {
    g_warning("no usable program path for the auto-start entry");
    return false;
  }
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    g_warning("%s cannot be made: %s", folder.c_str(), g_strerror(errno));
    return false;
  }
  // TryExec: once the program is removed, the desktop skips the entry.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=BRASOLIN Zuna\nExec=" +
                            exec_value(autostart_command(path)) +
                            "\nTryExec=" + string_value(path) + "\nIcon=" + kDesktopId +
                            "\nX-GNOME-Autostart-enabled=true\n";
  GError *error = nullptr;
  if (!g_file_set_contents_full(file.c_str(), entry.data(), gssize(entry.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    g_warning("%s cannot be written: %s", file.c_str(), error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

AppController::AppController(IConferenceDispatchControl *dispatch,
                             IConferenceListenerProvider *listeners,
                             IRendererFactoryProvider *renderers, IWaitClock *wait_clock,
                             const std::string &machine_id_file)
    : LoginController(settings_, settings_, wait_), dispatch_(dispatch), listeners_(listeners),
      renderers_(renderers), settings_(this, this, machine_id_file), wait_(wait_clock),
      logger_(Kez::Logger::the_logger())
{
}

AppController::~AppController()
{
  shutting_down_ = true;
  stop_reports();
  wait_.cancel();
  release_session();
}

void AppController::notify_pending_events()
{
  if (app_ui_)
    app_ui_->wake_dispatcher();
}

void AppController::release_session()
{
  if (persona_) {
    persona_->login_listener.set(static_cast<Kez::LoginListener *>(nullptr));
    close_persona(*persona_, *logger_);
  }
  persona_.reset();
  factory_.reset();
  session_listener_.reset();
  self_view_shown_ = false;
}

void AppController::start_session(const Kez::BootstrapConfig &config)
{
  if (shutting_down_ || changing_session_) {
    LogStatement(*logger_, kWarning) << "AppController: sign-in ignored while the session changes";
    return;
  }
  changing_session_ = true;
  ScopeGuard done([this] { changing_session_ = false; });
  // From here on reports of the earlier persona are stale.
  std::unique_ptr<Kez::LoginListenerBase> listener = make_session_listener();
  release_session();

  const char *stub = std::getenv("ZUNA_STUB_BACKEND");
  const bool stub_backend = stub && std::strcmp(stub, "1") == 0;
  if (stub_backend) {
    factory_ = std::make_unique<Kez::StubFactory>(nullptr, nullptr);
  } else {
    factory_ = std::make_unique<Kez::SipFactory>();
  }
  session_user_ = config.user.get();
  session_domain_ = config.domain.get();
  set_profile_files();
  std::unique_ptr<Kez::RendererFactory> renderer(renderers_ ? renderers_->create_renderer_factory()
                                                            : nullptr);
  if (renderer)
    factory_->set_renderer_factory(renderer.get());
  persona_ = std::make_unique<Kez::Persona>(factory_.get());
  session_listener_ = std::move(listener);
  persona_->login_listener.set(session_listener_.get());
  if (Kez::ConferenceListener *conferences =
          listeners_ ? listeners_->get_conference_listener() : nullptr)
    persona_->set_conference_listener(conferences);
  if (manager_listener_)
    persona_->set_conference_manager_status_listener(manager_listener_);
  if (stub_backend) {
    // The simulated back end carries its own provisioning; there is no server to ask.
    persona_->start(nullptr);
  } else {
    Kez::BootstrapConfig shared(config);
    persona_->start(&shared);
  }
}

// The factory's files are those of the account it was made for, signed in yet or not: the
// framework opens them while the sign-in succeeds, before anyone counts as signed in.
void AppController::set_profile_files()
{
  if (!Kez::SipFactory::is_sip_factory(factory_.get()))
    return;
  auto *sip = static_cast<Kez::SipFactory *>(factory_.get());
  Settings::DatastoreManager::ProfileFiles files;
  if (!settings_.profile_files(session_user_, session_domain_, files))
    LogStatement(*logger_, kWarning)
        << "AppController: the account has no profile folder; its contacts and recent calls "
           "are not kept";
  sip->my_contacts_file.set(files.my_contacts);
  sip->recent_calls_file.set(files.recent_calls);
  sip->bitrate_history_file.set(files.bitrate_history);
}

void AppController::end_session()
{
  if (persona_) {
    persona_->set_conference_listener(nullptr);
    if (persona_->sign_out() || persona_->get_state() != Kez::PersonaState::Stopped)
      return; // the persona reports the end (or already has one on its way)
  }
  // Nothing left to sign out, so no report will come: end the sign-out here, after this call.
  post_to_main([this] {
    if (get_state() == CANCELLING)
      on_sign_out();
  });
}

bool AppController::session_signed_in()
{
  return persona_ && persona_->get_state() == Kez::PersonaState::Started;
}

bool AppController::call_contact(const Kez::Contact &contact)
{
  if (!persona_)
    return false;
  Kez::Contact shared(contact);
  // Named before the call exists: its recent-calls entry takes the name it has then.
  std::unique_ptr<Kez::Contact> copy = with_saved_name(shared, names_);
  if (!copy)
    copy.reset(shared.copy());
  std::unique_ptr<Kez::Conference> conference(persona_->create_conference(copy.get()));
  if (!conference)
    return false;
  const bool accepted = dispatch_ && dispatch_->dispatch_conference(conference.get());
  if (accepted)
    conference->start();
  return accepted;
}

bool AppController::chat_with_contact(const Kez::Contact &contact)
{
  if (!persona_)
    return false;
  Kez::Contact shared(contact);
  std::unique_ptr<Kez::Contact> copy = with_saved_name(shared, names_);
  if (!copy)
    copy.reset(shared.copy());
  std::unique_ptr<Kez::ImConference> chat(persona_->create_im_conference(copy.get()));
  return chat && dispatch_ && dispatch_->open_chat(chat.get());
}

void AppController::start_self_view()
{
  if (persona_)
    persona_->start_self_view();
  self_view_shown_ = true;
}

void AppController::stop_self_view()
{
  if (persona_)
    persona_->stop_self_view();
  self_view_shown_ = false;
}

namespace
{
// A configuration the caller owns: the given one, or an empty one in place of none.
Kez::Configuration *or_empty(Kez::Configuration *c)
{
  if (c && !Kez::detail::Access::handle(c)) {
    delete c;
    c = nullptr;
  }
  return c ? c : Kez::Configuration::create_empty();
}
} // namespace

Kez::Configuration *AppController::get_user_configuration()
{
  return or_empty(persona_ ? persona_->get_user_configuration() : nullptr);
}

Kez::Configuration *AppController::get_provisioned_configuration()
{
  return or_empty(persona_ ? persona_->get_provisioned_configuration() : nullptr);
}

void AppController::apply_settings()
{
  std::unique_ptr<Kez::Configuration> user(get_user_configuration());
  // Nobody signed in: no account settings, so the auto-start entry stays as it is.
  const bool merged_account = settings_.merge_user_configuration(*user);
  if (persona_)
    persona_->set_user_configuration(user.get());
  set_profile_files();
  if (persona_) {
    Glib::ustring input, output, video;
    settings_.audio_input_device(input);
    settings_.audio_output_device(output);
    settings_.video_input_device(video);
    persona_->set_audio_input_device(to_std(input));
    persona_->set_audio_output_device(to_std(output));
    persona_->set_video_input_device(to_std(video));
  }
  if (!merged_account)
    return;
  std::unique_ptr<Kez::Configuration> provisioned(get_provisioned_configuration());
  std::unique_ptr<Kez::Configuration> merged(
      Kez::Configuration::merge(provisioned.get(), user.get(), nullptr));
  set_autostart(merged && merged->auto_start_at_logon.get() == "On");
}

bool AppController::is_upgrade_available(Glib::ustring &url)
{
  if (!persona_)
    return false;
  auto *handle = reinterpret_cast<KezPersona *>(Kez::detail::Access::handle(persona_.get()));
  GObject *software = kez_persona_get_upgrade_info(handle);
  if (!software)
    return false;
  gchar *version = nullptr, *address = nullptr;
  g_object_get(software, "version", &version, "url", &address, nullptr);
  bool newer = false;
  if (version && is_newer_version(version)) {
    url = address ? address : "";
    newer = true;
  }
  g_free(version);
  g_free(address);
  g_object_unref(software);
  return newer;
}

void AppController::show_main_window()
{
  if (app_ui_)
    app_ui_->show_main_window(true);
}

void AppController::hide_main_window()
{
  if (app_ui_)
    app_ui_->show_main_window(false);
}

void AppController::exit_application()
{
  if (app_ui_)
    app_ui_->request_exit();
}

void AppController::set_camera_mute(bool mute)
{
  settings_.store_camera_mute(mute);
  if (persona_)
    persona_->mute_camera(mute);
}

bool AppController::is_camera_mute()
{
  return persona_ ? persona_->is_camera_mute() : settings_.camera_muted();
}

void AppController::set_microphone_mute(bool mute)
{
  settings_.store_microphone_mute(mute);
  if (persona_)
    persona_->mute_microphone(mute);
}

bool AppController::is_microphone_mute()
{
  return persona_ ? persona_->is_microphone_mute() : settings_.microphone_muted();
}

void AppController::set_speaker_mute(bool mute)
{
  settings_.store_speaker_mute(mute);
  if (persona_)
    persona_->mute_speaker(mute);
}

bool AppController::is_speaker_mute()
{
  return persona_ ? persona_->is_speaker_mute() : settings_.speaker_muted();
}

void AppController::set_speaker_level(int level)
{
  settings_.store_speaker_volume(level);
  if (persona_)
    persona_->set_speaker_level(level);
}

int AppController::get_speaker_level()
{
  return persona_ ? persona_->get_speaker_level() : settings_.speaker_volume();
}

namespace
{
void device_names(Kez::MediaDeviceList *list, TextList &names)
{
  names.clear();
  std::unique_ptr<Kez::MediaDeviceList> owned(list);
  if (!owned)
    return;
  for (int i = 0; i < owned->size(); ++i) {
    std::unique_ptr<Kez::MediaDevice> device(owned->get_at(i));
    if (device)
      names.push_back(device->name.get());
  }
}
} // namespace

void AppController::get_audio_input_devices(TextList &names)
{
  device_names(persona_ ? persona_->get_audio_input_devices() : nullptr, names);
}

void AppController::get_audio_output_devices(TextList &names)
{
  device_names(persona_ ? persona_->get_audio_output_devices() : nullptr, names);
}

void AppController::get_video_input_devices(TextList &names)
{
  device_names(persona_ ? persona_->get_video_input_devices() : nullptr, names);
}
} // namespace Rux
