// A chat conversation's listener for tests: each callback a line handed to a function
// ("chat-received TEXT", "chat-sent TEXT delivered", "chat-sent TEXT failed: REASON"; typing
// indications give none).
#ifndef TESTS_INTEROP_CALLAGENT_CHAT_LOG_H
#define TESTS_INTEROP_CALLAGENT_CHAT_LOG_H

#include <functional>
#include <string>

#include "kezconferenceimlistener.h"
#include "kezimconference.h"

namespace
{

// A conversation's listener, each callback a line in the log.
struct ChatLog {
  GObject parent;
  const std::function<void(const std::string &)> *log;
};
struct ChatLogClass {
  GObjectClass parent;
};

inline void chat_log_iface_init(KezConferenceImListenerInterface *iface)
{
  iface->message_received = [](KezConferenceImListener *self, KezImConference *, KezImMessage *m) {
    gchar *text = kez_im_message_get_plain_text(m);
    (*reinterpret_cast<ChatLog *>(self)->log)(std::string("chat-received ") +
                                              (text ? text : "(null)"));
    g_free(text);
  };
  iface->message_sent = [](KezConferenceImListener *self, KezImConference *chat, KezImMessage *m,
                           gboolean delivered) {
    if (!kez_im_message_is_displayable(m))
      return; // a typing indication, shown nowhere
    gchar *text = kez_im_message_get_plain_text(m);
    gchar *reason = delivered ? NULL : kez_im_conference_get_failure_reason(chat, m);
    (*reinterpret_cast<ChatLog *>(self)->log)(
        std::string("chat-sent ") + (text ? text : "(null)") +
        (delivered ? " delivered" : std::string(" failed: ") + (reason ? reason : "(null)")));
    g_free(reason);
    g_free(text);
  };
}

inline GType chat_log_get_type()
{
  static GType type = 0;
  if (!type) {
    type = g_type_register_static_simple(G_TYPE_OBJECT, "KezTestChatLog", sizeof(ChatLogClass),
                                         nullptr, sizeof(ChatLog), nullptr, GTypeFlags(0));
    const GInterfaceInfo info = {(GInterfaceInitFunc)(void (*)())chat_log_iface_init, nullptr,
                                 nullptr};
    g_type_add_interface_static(type, KEZ_TYPE_CONFERENCE_IM_LISTENER, &info);
  }
  return type;
}

// Returns: (transfer full): a listener calling @log (which must outlive it) with each line.
inline GObject *chat_log_new(const std::function<void(const std::string &)> *log)
{
  auto *listener = static_cast<ChatLog *>(g_object_new(chat_log_get_type(), NULL));
  listener->log = log;
  return G_OBJECT(listener);
}

} // namespace

#endif
