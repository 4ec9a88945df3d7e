// The window of one instant-message conversation: a green header with the party's name and its
// typing hint, the history, a one-line entry and the send button. It listens to its conference;
// calls from the framework's threads are handed to the main loop in arrival order and dropped
// once the chat is closed.
#pragma once

#include "chat_history.h"
#include "chat_text.h"
#include "rux_dialogs.h"
#include "zuna_button.h"
#include "zuna_edit.h"
#include "zuna_dialog.h"

#include <cxxkez.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <vector>

namespace Rux::GUI::Dialog
{
class Chat : public ZunaDialog<Chat>,
             public IModelessDialogUI,
             public Kez::ConferenceImListenerBase
{
public:
  // Copies the conference and the own contact and installs itself as the conference's listener.
  Chat(const Kez::ImConference &conference, const Kez::Contact &own, IDialogListener *owner);
  enum : unsigned { kEntry = 21042, kHistory = 21041 };
  static const DialogTemplate &dialog_template();
  ~Chat() override;

  // IModelessDialogUI. close() removes the listener, destroys the window and deletes the chat
  // from the main loop.
  void close() override;
  Gtk::Window *get_window() override { return created_ ? this : nullptr; }
  void set_layered(bool) override {}
  // Tells the desktop of a message the user is not looking at: the sender's name and the first
  // line of the text; on_click brings the chat up. Main thread.
  using MessageNotifier =
      std::function<void(const Glib::ustring &sender, const Glib::ustring &first_line,
                         std::function<void()> on_click)>;
  void set_message_notifier(MessageNotifier notifier) { notifier_ = std::move(notifier); }

  void show(Gtk::Window *owner, bool activate, bool second) override;

  // Closed by the user while the program lives on: the window goes, the chat keeps its
  // conversation and its conference. A message that comes brings it back minimised and asking
  // for attention, as a new chat comes; bring_back shows it again with what it holds.
  void put_away();
  bool put_away_now() const { return put_away_; }
  void bring_back(bool activate);
  // The remote party's address.
  Glib::ustring remote_uri() const;
  // Names the remote party as the user saved it: the saved name of an address, "" for none.
  using SavedNames = std::function<std::string(const std::string &address)>;
  void set_saved_names(SavedNames saved_names)
  {
    saved_names_ = std::move(saved_names);
    update_names();
  }
  // Messages that came since the user last looked at the chat; on_unread_changed is told of
  // every change. Main thread.
  int unread() const { return unread_; }
  void set_unread_listener(std::function<void()> on_unread_changed)
  {
    unread_listener_ = std::move(on_unread_changed);
  }

  // Any thread.
  void message_received(Kez::ImConference *conference, Kez::ImMessage *message) override;
  void message_sent(Kez::ImConference *conference, Kez::ImMessage *message, bool delivered) override;

  // What the window shows, for tests and probes.
  ChatHistory &history() { return history_; }
  ZunaEdit &entry() { return entry_; }
  ZunaButton &send_button() { return send_; }
  bool typing_shown() const { return typing_in_.shown(); }
  const ChatNames &names() const { return remote_names_; }
  // The header band in client pixels.
  Rect header_rect() const;

  static constexpr uint32_t kHeaderColour = 0x4DC476;  // RGB(118, 196, 77) as COLORREF

protected:
  // Every outgoing message goes through here.
  virtual void send_message(Kez::ImMessage &message);
  void on_init_dialog() override;
  bool on_command(unsigned id, int code) override;
  void do_paint(const Cairo::RefPtr<Cairo::Context> &cr, const Size &client) override;

private:
  void on_send();
  void on_entry_changed();
  void on_user_close();
  void receive(Kez::ImMessage &message);
  void delivery_failed(Kez::ImMessage &message, const Glib::ustring &reason);
  void lay_out(int width, int height);
  void notify_message(const Glib::ustring &body);
  void flash();
  void start_hint_timer();
  void hand_over(std::function<void()> work);
  void update_names();
  void set_unread(int unread);

  bool on_focus_in_event(GdkEventFocus *event) override;

  std::unique_ptr<Kez::ImConference> conference_;
  std::unique_ptr<Kez::Contact> own_;
  MessageNotifier notifier_;
  SavedNames saved_names_;
  IDialogListener *owner_;
  std::vector<std::unique_ptr<Kez::ImMessage>> pending_;
  // Main thread: set false by close(); queued calls check it before touching the chat.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool created_ = false;
  bool closed_ = false;
  bool put_away_ = false;
  int unread_ = 0;
  std::function<void()> unread_listener_;
  ChatNames remote_names_, own_names_;
  TypingIn typing_in_;
  TypingOut typing_out_;
  sigc::connection hint_timer_, idle_timer_;

  Gtk::ScrolledWindow scroll_;
  ChatHistory history_;
  ZunaEdit entry_;
  ZunaButton send_;
  int last_width_ = -1, last_height_ = -1;
};
}  // namespace Rux::GUI::Dialog
