// The identifiers of the standard buttons, which also end a dialog.
#pragma once

namespace Rux::GUI
{
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
} // namespace Rux::GUI
