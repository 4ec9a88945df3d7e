// Requests to the main window from its children and from the application controller.
#pragma once

namespace Kez
{
class RendererFactory;
}

namespace Rux
{
// Callable from any thread: only queues the request.
class ILayeredControl
{
public:
  virtual ~ILayeredControl() = default;
  virtual void set_layered_later(bool layered) = 0;
};

// The video renderer factory given to the framework at each sign-in.
class IRendererFactoryProvider
{
public:
  virtual ~IRendererFactoryProvider() = default;
  // A new wrapper the caller deletes, or null.
  virtual Kez::RendererFactory *create_renderer_factory() = 0;
};
} // namespace Rux
