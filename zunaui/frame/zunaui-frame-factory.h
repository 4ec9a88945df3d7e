// Start-up and shutdown of the conference video UI for the main window, which owns one
// factory.
#pragma once

#include <vector>

typedef struct _KezDispatcher KezDispatcher;

namespace Zunaui
{

class Frame;
class IConferenceControl;
class IRingingProvider;

// What a frame made by the factory is told when the factory goes.
class FrameFactoryClient
{
public:
  virtual void factory_destroyed() = 0;

protected:
  ~FrameFactoryClient() = default;
};

class FrameFactory
{
public:
  // Starts GTK and Clutter once for the process (zunaui_init). Without a display or usable GL
  // the factory is not available and makes no frame.
  FrameFactory();
  FrameFactory(const FrameFactory &) = delete;
  FrameFactory &operator=(const FrameFactory &) = delete;

  bool available() const { return available_; }
  // A new frame (no stage yet: Frame::create), remembered by the factory; null when the
  // factory is not available. The caller owns it.
  Frame *create_frame(IRingingProvider *ringing, IConferenceControl *control,
                      KezDispatcher *dispatcher);
  // Stops the hand-over of calls to the GUI thread (callers waiting on it return), tells each
  // frame's renderer factory that no more video is made, then forgets the frames; called
  // before the main loop stops.
  void destroy();
  // A frame deleted before the factory goes.
  void forget(FrameFactoryClient *frame);

private:
  bool available_ = false;
  std::vector<FrameFactoryClient *> frames_; // not owned
};

} // namespace Zunaui
