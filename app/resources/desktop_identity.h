// The program as the desktop knows it. CMake reads these lines for the files it installs
// (app/resources/CMakeLists.txt), so each value is written once.
#pragma once

namespace Rux
{
// One reverse-DNS id for the desktop entry, the metainfo and the icon; also the program's
// name to GLib (on Wayland the window's application id, matched to the entry).
inline constexpr char kDesktopId[] = "com.brasolin.Zuna";
// The class of every window (WM_CLASS), which the entry's StartupWMClass names.
inline constexpr char kWindowClass[] = "Zuna";
// The application name the desktop shows.
inline constexpr char kApplicationName[] = "Zuna";
} // namespace Rux
