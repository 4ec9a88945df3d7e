// Where the installed program is. The design reads what the installer recorded; here a program
// counts as installed when the install put its desktop entry in the prefix's share/applications
// beside the prefix's bin, which a build folder never has.
#pragma once

#include <string>

namespace Port::Shell
{
// program_path (empty: this program's own, /proc/self/exe) when <desktop_id>.desktop lies in
// the applications folder of the install it runs from; otherwise empty.
std::string installed_program_path(const std::string &desktop_id,
                                   const std::string &program_path = "");
} // namespace Port::Shell
