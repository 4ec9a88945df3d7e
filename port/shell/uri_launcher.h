// Opening a link with the desktop's handler for its scheme (the browser, the mail program).
#pragma once

#include <string>

namespace Port::Shell
{
// Starts the default handler of the URI's scheme and returns without waiting for it. False,
// with a message in error, for text that is not an absolute URI or when no handler starts.
bool open_uri(const std::string &uri, std::string &error);
}  // namespace Port::Shell
