/*
 * Runs one conversation window on the GTK main loop. Listener calls copy their message and go
 * through hand_over to receive or delivery_failed, which write to the history; typed text goes
 * from on_send through send_message to the conference. Until show sets created_, arriving messages
 * wait in pending_, and on_init_dialog replays them. The alive_ flag is shared with queued work
 * and cleared by close and the destructor, so late work does not touch a deleted chat.
 */
#include "chat.h"

#include "gui_helpers.h"
#include "main_loop.h"
#include "settings_values.h"
#include "string_table.h"
#include "ui_clock.h"

#include <gdk/gdkkeysyms.h>
#include <glib.h>
#include <pangomm/layout.h>

namespace Rux::GUI::Dialog
{
namespace
{
// Template sizes in dialog units.
constexpr int kChatWidth = 352, kChatHeight = 288;
constexpr int kEntryHeight = 14, kButtonWidth = 50, kButtonHeight = 14;
constexpr int kHeaderHeight = 52;

ChatNames names_of(const Kez::Contact &contact)
{
  // String 12451 becomes the title when the contact has neither a name nor an address.
  return chat_names(contact.display_name.get(), contact.uri.get(), string_resource(12451));
}

DialogBase gui_base()
{
  return measure_dialog_base(get_default_gui_font());
}
}  // namespace

const DialogTemplate &Chat::dialog_template()
{
  static const DialogTemplate t{10760,
                                kChatWidth,
                                kChatHeight,
                                true,
                                true,
                                {
                                    {kEntry, ControlKind::Edit, 6, 270, 284, kEntryHeight},
                                    {IDOK, ControlKind::DefPushButton, 296, 270, kButtonWidth,
                                     kButtonHeight},
                                }};
  return t;
}

Chat::Chat(const Kez::ImConference &conference, const Kez::Contact &own, IDialogListener *owner)
  : ZunaDialog(true),
    conference_(std::make_unique<Kez::ImConference>(conference)),
    own_(std::make_unique<Kez::Contact>(own)),
    owner_(owner)
{
  own_names_ = names_of(*own_);
  update_names();
  GdkGeometry geometry{};
  // The minimum size is in pixels here, though the figures equal the template's size in dialog
  // units.
  geometry.min_width = 352;
  geometry.min_height = 288;
  gtk_window_set_geometry_hints(gobj(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  core().fixed().signal_size_allocate().connect(
      [this](Gtk::Allocation &a) { lay_out(a.get_width(), a.get_height()); });
  property_is_active().signal_changed().connect([this] {
    if (is_active()) {
      set_urgency_hint(false);
      set_unread(0);
    }
  });
  // Installed last, because calls may come from other threads from here on and the members set
  // above must be ready by then.
  conference_->set_im_listener(this);
}

void Chat::on_init_dialog()
{
  attach_button(send_, IDOK, string_resource(1).empty() ? Glib::ustring("OK") : string_resource(1));
  attach_edit(entry_, kEntry, "");
  entry_.signal_changed().connect(sigc::mem_fun(*this, &Chat::on_entry_changed));
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  scroll_.set_shadow_type(Gtk::SHADOW_IN);
  scroll_.add(history_);
  // A provisional place: lay_out below gives the scroller its real rectangle.
  core().fixed().place(scroll_, Rect{0, 0, 100, 100});
  const Size client = core().client_size();
  lay_out(client.cx, client.cy);
  scroll_.show_all();
  // Messages that came before the window existed are written now, in arrival order, since receive
  // needs the controls set up above.
  for (auto &message : pending_)
    receive(*message);
  pending_.clear();
}

bool Chat::on_command(unsigned id, int code)
{
  if (id == IDOK) {
    on_send();
    return true;
  }
  if (id == IDCANCEL || (id == kCancelCommand && code == 0)) {
    on_user_close();
    return true;
  }
  return false;
}

// After close the listener is gone already, so it is removed here only when the chat is destroyed
// without close. The cleared flag disarms work still queued on the main loop.
Chat::~Chat()
{
  *alive_ = false;
  hint_timer_.disconnect();
  idle_timer_.disconnect();
  if (!closed_)
    conference_->set_im_listener(nullptr);
}

// A name the user saved for the address wins over the display name in the contact. receive calls
// this for every message, so a changed name shows from the next message on.
void Chat::update_names()
{
  Kez::Contact remote = conference_->contact.get();
  const std::string saved = saved_names_ ? saved_names_(remote.uri.get()) : std::string();
  remote_names_ = saved.empty() ? names_of(remote)
                                : chat_names(saved, remote.uri.get(), string_resource(12451));
  set_title(remote_names_.title);
  set_caption_text(remote_names_.title);
}

void Chat::hand_over(std::function<void()> work)
{
  // The lambda holds its own share of alive_, so the flag outlives the chat and can still be read
  // after the chat is deleted.
  on_main_loop([alive = alive_, work = std::move(work)] {
    if (*alive)
      work();
  });
}

void Chat::message_received(Kez::ImConference *conference, Kez::ImMessage *message)
{
  if (!message)
    return;
  // Copied on the calling thread, because the work runs later and must not depend on the caller's
  // pointers.
  auto copy = std::make_shared<Kez::ImMessage>(*message);
  auto conf = conference ? std::make_shared<Kez::ImConference>(*conference) : nullptr;
  hand_over([this, copy, conf] {
    if (!created_) {
      pending_.push_back(std::make_unique<Kez::ImMessage>(*copy));
      return;
    }
    receive(*copy);
  });
}

void Chat::message_sent(Kez::ImConference *conference, Kez::ImMessage *message, bool delivered)
{
  // Only failures matter here: on_send wrote the text to the history when it sent the message.
  if (!message || delivered)
    return;
  // The copies and the failure reason are taken on the calling thread; the work on the main loop
  // then uses only data of its own.
  auto copy = std::make_shared<Kez::ImMessage>(*message);
  auto conf = conference ? std::make_shared<Kez::ImConference>(*conference) : nullptr;
  // The reason comes from the peer: shown only as valid text.
  const std::string given = conference ? conference->get_failure_reason(message) : "";
  // g_utf8_make_valid returns a new string, which is freed once the ustring has copied it.
  gchar *valid = g_utf8_make_valid(given.c_str(), gssize(given.size()));
  const Glib::ustring reason(valid);
  g_free(valid);
  hand_over([this, copy, conf, reason] {
    if (created_ && copy->is_displayable())
      delivery_failed(*copy, reason);
  });
}

// Sorts a message by kind. An unknown format leaves an error line, a typing indication changes
// only the header, and anything else that is not displayable is ignored. A displayable message
// goes to the history, ends the typing hint and, when the window is minimised or inactive, calls
// for attention and counts as unread.
void Chat::receive(Kez::ImMessage &message)
{
  update_names();
  if (Kez::ImUnknownMessage::is_im_unknown_message(&message)) {
    history_.write({{format_s("Unknown message format received (%s)\n",
                              message.get_transport_mime_type()),
                     ChatFormat::Error}});
    return;
  }
  if (Kez::ImIsComposingMessage::is_im_is_composing_message(&message)) {
    Kez::ImIsComposingMessage indication(
        reinterpret_cast<Kez::ImIsComposingMessage::Handle *>(Kez::detail::Access::handle(&message)));
    const int refresh = indication.get_refresh();
    // A refresh time of 0 or less is passed as 0, which sets no deadline: the hint then stays
    // until an idle indication or a message comes.
    typing_in_.on_indication(indication.is_active(), refresh > 0 ? unsigned(refresh) : 0, ui_clock());
    start_hint_timer();
    queue_draw();
    return;
  }
  if (!message.is_displayable())
    return;
  // A chat that was put away returns minimised, so it does not take the focus from what the user
  // is doing.
  if (put_away_)
    bring_back(false);
  Glib::ustring body;
  utf8_to_cstring(message.get_plain_text().c_str(), body);
  history_.write({{remote_names_.history, ChatFormat::RemoteName},
                  {":\n", ChatFormat::Default},
                  {trim_white(body) + "\n", ChatFormat::RemoteText, true}});
  // The message has arrived, so the hint that announced it goes, together with its timer.
  typing_in_.on_message();
  hint_timer_.disconnect();
  queue_draw();
  // The GDK window exists only once the widget is realized, hence the test first. Gtk::Widget is
  // spelled out because the chat's own get_window returns the dialog.
  const bool minimised =
      get_realized() && (Gtk::Widget::get_window()->get_state() & Gdk::WINDOW_STATE_ICONIFIED);
  if (minimised || !is_active()) {
    flash();
    notify_message(body);
    set_unread(unread_ + 1);
  }
}

void Chat::set_unread(int unread)
{
  // Focus and activation both set the count to 0; the listener hears only of real changes.
  if (unread == unread_)
    return;
  unread_ = unread;
  if (unread_listener_)
    unread_listener_();
}

Glib::ustring Chat::remote_uri() const
{
  return conference_->contact.get().uri.get();
}

void Chat::put_away()
{
  if (closed_ || !created_ || put_away_)
    return;
  // receive checks this flag to bring the window back. Unlike close, this leaves the listener, the
  // history and the timers in place.
  put_away_ = true;
  set_urgency_hint(false);
  hide();
}

void Chat::bring_back(bool activate)
{
  if (closed_ || !created_)
    return;
  if (put_away_) {
    put_away_ = false;
    // The focus rule and the minimised state are set while the window is still hidden, so that
    // they already hold when show_all maps it.
    if (!activate) {
      set_focus_on_map(false);
      iconify();
    } else {
      set_focus_on_map(true);
      deiconify();
    }
    show_all();
  }
  if (activate)
    present();
  else
    flash();
}

void Chat::notify_message(const Glib::ustring &body)
{
  if (!notifier_)
    return;
  const Glib::ustring text = trim_white(body);
  // Only the first line is passed on: a text of "hi", a line break and "there" gives "hi".
  const Glib::ustring::size_type end = text.find('\n');
  // The click may come long after the notification was shown, so the callback carries alive_ and
  // checks it before it touches the chat.
  notifier_(remote_names_.history, end == Glib::ustring::npos ? text : text.substr(0, end),
            [this, alive = alive_] {
              if (*alive && created_)
                bring_back(true);
            });
}

void Chat::delivery_failed(Kez::ImMessage &message, const Glib::ustring &reason)
{
  Glib::ustring own;
  utf8_to_cstring(own_->display_name.get().c_str(), own);
  Glib::ustring body;
  utf8_to_cstring(message.get_plain_text().c_str(), body);
  const Glib::ustring why = trim_white(reason);
  // Writes who sent to whom, the undelivered text and the reason, all in the error format. Without
  // a reason string 28672 stands alone; otherwise string 28673 is the format the reason is put
  // into.
  history_.write({{trim_white(own) + " > " + remote_names_.history + "\n", ChatFormat::Error},
                  {trim_white(body) + "\n", ChatFormat::Error, true},
                  {why.empty() ? string_resource(28672) + "\n"
                               : format_s(string_resource(28673).c_str(), why) + "\n",
                   ChatFormat::Error, true}});
}

// Replaces any running timer, so only the latest indication's deadline counts. With a deadline of
// 65000 at clock 5000 it waits 60000 ms; a deadline already past waits 0 ms, which also keeps the
// unsigned subtraction from wrapping. Without a deadline no timer runs.
void Chat::start_hint_timer()
{
  hint_timer_.disconnect();
  if (const auto at = typing_in_.hide_at()) {
    const uint64_t now = ui_clock();
    const unsigned ms = *at > now ? unsigned(*at - now) : 0;
    hint_timer_ = Glib::signal_timeout().connect(
        [this] {
          typing_in_.on_message();
          queue_draw();
          return false;
        },
        ms);
  }
}

void Chat::send_message(Kez::ImMessage &message)
{
  conference_->send_message(&message);
}

void Chat::on_send()
{
  const Glib::ustring typed = trim_white(entry_.get_text());
  if (!typed.empty()) {
    Kez::ImHtmlTextMessage message(outgoing_html(typed));
    send_message(message);
    history_.write({{own_names_.history, ChatFormat::OwnName},
                    {":\n", ChatFormat::Default},
                    {typed + "\n", ChatFormat::OwnText, true}});
    // The sent message itself ends the composing state, so the pending idle indication is dropped
    // and the next typing is announced afresh.
    typing_out_.reset();
    idle_timer_.disconnect();
  }
  // Clearing the entry fires its changed signal; on_entry_changed returns at once on empty text,
  // so this starts no new typing indication.
  entry_.set_text("");
  entry_.grab_focus();
}

// TypingOut decides whether an active indication is due again, so steady typing does not send one
// per key. Each change restarts the idle timer, so the idle indication goes out only after
// kRefreshSeconds without a change.
void Chat::on_entry_changed()
{
  if (entry_.get_text().empty())
    return;
  if (typing_out_.on_change(ui_clock())) {
    if (std::unique_ptr<Kez::ImIsComposingMessage> active{
            Kez::ImIsComposingMessage::new_active(int(TypingOut::kRefreshSeconds), "text/html")})
      send_message(*active);
  }
  idle_timer_.disconnect();
  idle_timer_ = Glib::signal_timeout().connect_seconds(
      [this] {
        // take_idle gets its own deadline as the time, so it succeeds even if the timer fires
        // slightly before ui_clock reaches it. The deadline is set whenever this runs: on_change
        // sets it, and on_send stops the timer when it resets it.
        if (typing_out_.take_idle(*typing_out_.idle_at()))
          if (std::unique_ptr<Kez::ImIsComposingMessage> idle{
                  Kez::ImIsComposingMessage::new_idle("text/html")})
            send_message(*idle);
        return false;
      },
      TypingOut::kRefreshSeconds);
}

// Only tells the owner, which can answer with put_away or close; without an owner nothing happens.
void Chat::on_user_close()
{
  if (owner_)
    owner_->on_dialog_closed(this);
}

bool Chat::on_focus_in_event(GdkEventFocus *event)
{
  // Activation ends the call for attention, also when "is-active" never dropped while minimised.
  set_urgency_hint(false);
  set_unread(0);
  return ZunaDialog<Chat>::on_focus_in_event(event);
}

void Chat::close()
{
  if (closed_)
    return;
  // The flag and the listener go first, so that neither queued work nor new calls reach the chat
  // while it is being taken down.
  closed_ = true;
  *alive_ = false;
  conference_->set_im_listener(nullptr);
  hint_timer_.disconnect();
  idle_timer_.disconnect();
  hide();
  created_ = false;
  // Its owner counts the chats it still has.
  unread_listener_ = nullptr;
  unread_ = 0;
  // Deletion waits for the main loop because close can be reached from the chat's own handlers,
  // for instance on_command through the owner, and these must still return through a living
  // object.
  Glib::signal_idle().connect_once([this] { delete this; });
}

void Chat::show(Gtk::Window *, bool activate, bool)
{
  if (closed_ || created_)
    return;
  // Set before Create, so that messages handed over from now on go straight to receive instead of
  // pending_.
  created_ = true;
  if (!activate) {
    // Mapped minimised and without the focus, so that the window manager leaves it so and
    // the attention it asks for stays until the user turns to it.
    set_focus_on_map(false);
    iconify();
  }
  Create(nullptr);
  show_all();
  entry_.grab_focus();
  if (activate)
    present();
  else
    flash();
}

void Chat::flash()
{
  set_urgency_hint(true);
  // GTK passes on only a change of its own flag, and not at all the flag set before the
  // window existed: the window's own hint is set each time.
  if (get_realized())
    Gtk::Widget::get_window()->set_urgency_hint(true);
}

Rect Chat::header_rect() const
{
  // The margins scale with the GUI font, while the band's height is a fixed number of pixels.
  const DialogBase base = gui_base();
  const int mx = dialog_units_to_pixels_x(base, 3), my = scale_to_font_height(base, 3);
  Rect b{0, 0, const_cast<Chat *>(this)->core().fixed().get_allocated_width(),
         const_cast<Chat *>(this)->core().fixed().get_allocated_height()};
  deflate_rect(b, mx, my);
  b.bottom = b.top + kHeaderHeight;
  return b;
}

void Chat::lay_out(int width, int height)
{
  // Placing the children can lead to another size allocation, so an unchanged size ends here.
  if (width == last_width_ && height == last_height_)
    return;
  last_width_ = width;
  last_height_ = height;
  const DialogBase base = gui_base();
  const int mx = dialog_units_to_pixels_x(base, 3), my = scale_to_font_height(base, 3);
  Rect r{0, 0, width, height};
  deflate_rect(r, mx, my);
  // Leaves room for the header band and a gap. If my is 5 and 13 units scale to 21 pixels, the
  // history starts 56 + 21 + 5 = 82 pixels below the top margin.
  r.top += 56 + scale_to_font_height(base, 13) + my;

  // The button keeps its template size, the entry its template height.
  const Rect button_rect = core().rect_of(IDOK), entry_rect = core().rect_of(kEntry);
  const int bw = button_rect.width(), bh = button_rect.height(), eh = entry_rect.height();
  // The button sits in the bottom right corner and the entry takes the rest of the row. With a
  // width of 600, mx 5 and an 80 pixel button, the button spans 515 to 595 and the entry 5 to 510.
  const Rect button{r.right - bw, r.bottom - bh, r.right, r.bottom};
  const Rect entry{r.left, r.bottom - eh, button.left - mx, r.bottom};
  const int history_bottom = entry.top - my;
  TemplateFixed &fixed = core().fixed();
  fixed.place(send_, button);
  fixed.place(entry_, entry);
  // Never smaller than the scroll bar needs, whatever the window manager allows.
  fixed.place(scroll_, Rect{r.left, r.top, std::max(r.right, r.left + 40),
                            std::max(history_bottom, r.top + 40)});
}

void Chat::do_paint(const Cairo::RefPtr<Cairo::Context> &cr, const Size &client)
{
  paint_dialog_background(cr, Rect{0, 0, client.cx, client.cy}, client.cy);

  const DialogBase base = gui_base();
  const int mx = dialog_units_to_pixels_x(base, 3), my = scale_to_font_height(base, 3);
  const Rect b = header_rect();
  fill_rect_solid(cr, b, kHeaderColour);
  Rect t = b;
  deflate_rect(t, 2 * mx, my);

  const Pango::FontDescription &gui = get_default_gui_font();
  Pango::FontDescription big = gui;
  big.set_size(int(gui.get_size() * 1.5));
  big.set_weight(Pango::WEIGHT_BOLD);
  cr->save();
  cr->set_source_rgb(1, 1, 1);
  auto first = Pango::Layout::create(cr);
  first->set_font_description(big);
  first->set_text(remote_names_.header);
  first->set_ellipsize(Pango::ELLIPSIZE_END);
  // Pango takes a negative width as no limit, which would switch the ellipsis off, so the width
  // stays at 1 pixel or more.
  first->set_width(std::max(t.width(), 1) * PANGO_SCALE);
  int w = 0, h = 0;
  first->get_pixel_size(w, h);
  cr->move_to(t.left, t.top);
  first->show_in_cairo_context(cr);

  // The hint is drawn only when room is left beside the name. It is aligned to the name's lower
  // edge: with heights 24 and 16 it starts 8 pixels below the name's top.
  if (typing_in_.shown() && t.left + w + mx < t.right) {
    auto hint = Pango::Layout::create(cr);
    hint->set_font_description(gui);
    hint->set_text("is typing...");
    hint->set_ellipsize(Pango::ELLIPSIZE_END);
    hint->set_width((t.right - (t.left + w + mx)) * PANGO_SCALE);
    int hw = 0, hh = 0;
    hint->get_pixel_size(hw, hh);
    cr->move_to(t.left + w + mx, t.top + h - hh);
    hint->show_in_cairo_context(cr);
  }
  // chat_names leaves the address empty when the header already shows it, so it is not drawn
  // twice.
  if (!remote_names_.address.empty()) {
    auto second = Pango::Layout::create(cr);
    second->set_font_description(gui);
    second->set_text(remote_names_.address);
    second->set_ellipsize(Pango::ELLIPSIZE_END);
    second->set_width(std::max(t.right - (t.left + 2 * mx), 1) * PANGO_SCALE);
    cr->move_to(t.left + 2 * mx, t.top + h);
    second->show_in_cairo_context(cr);
  }
  cr->restore();
}
}  // namespace Rux::GUI::Dialog
