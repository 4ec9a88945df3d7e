// Types shared by the main window's interfaces: framework wrappers are only named here, a
// window is a GTK window, a foreign window (the one a sharing offer is about) an X11 XID.
#pragma once

#include <glibmm/ustring.h>

#include <vector>

namespace Gtk
{
class Window;
}

namespace Kez
{
class BootstrapConfig;
class Conference;
class Configuration;
class ConferenceStoryboard;
class Contact;
class ImConference;
class ContactMethod;
class PbContact;
class PbContactGroup;
class PresenceContext;
class RecentCalls;
}  // namespace Kez

namespace Rux
{
// X11 window id of a window of another program (0 = none).
using ForeignWindow = unsigned long;
// Texts of the windows are UTF-8; the designed wide strings become Glib::ustring.
using TextList = std::vector<Glib::ustring>;
}  // namespace Rux
