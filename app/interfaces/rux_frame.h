// Requests to the main window from its children.
#pragma once

namespace Rux
{
// Callable from any thread: only queues the request.
class ILayeredControl
{
public:
  virtual ~ILayeredControl() = default;
  virtual void set_layered_later(bool layered) = 0;
};
} // namespace Rux
