// The conference window: the drawn frame around a GtkClutterEmbed that shows the call's stage,
// the managers and presenters that drive the stage, and the two interfaces through which it
// calls back into the main window.
#pragma once

#include "zunaui-frame-factory.h"
#include "zunaui-frame-interfaces.h"
#include "zunaui-frame-window.h"

#include <memory>
#include <optional>

typedef struct _KezDispatcher KezDispatcher;

namespace Kez
{
class Conference;
class RendererFactory;
} // namespace Kez

namespace Zunaui
{

// An outer window rectangle while the user drags one of its edges.
struct SizingRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const SizingRect &) const = default;
};
// The dragged edge, numbered as the window system numbers them.
enum class SizingEdge {
  kLeft = 1,
  kRight = 2,
  kTop = 3,
  kTopLeft = 4,
  kTopRight = 5,
  kBottom = 6,
  kBottomLeft = 7,
  kBottomRight = 8,
};
// Keeps the picture inside the frame (18 pixels of border across, 49 down) at 16:9 and at
// least 432 x 243: a side edge sets the height from the width, the others the width from the
// height; any other edge value leaves the rectangle as it is.
SizingRect size_16_9(SizingRect proposed, int edge);
// The outer height that gives an outer width a 16:9 picture.
int height_16_9(int width);

class FramePrivate;

class Frame : public FrameWindowImpl<Frame>, public FrameFactoryClient
{
public:
  static constexpr int kMinWidth = 146, kMinHeight = 121;
  // The outer width a window starts with (its height from the 16:9 picture): a 640 x 360
  // picture, on which the toolbar, the panels and the held calls' list show whole.
  static constexpr int kDefaultWidth = 658;
  // The drawn frame's borders across, around the stage.
  static constexpr int kChromeAcross = 18;
  // Requests queued to the frame's own main context, numbered as the window's messages.
  enum Message { kFullscreen = 1025 };

  // `ringing` must not be null; `dispatcher` is the main thread's framework dispatcher, on
  // which the calls' status events reach the presenters.
  Frame(IRingingProvider *ringing, IConferenceControl *control, KezDispatcher *dispatcher);
  ~Frame() override;

  // Builds the stage and the presenters; false when the embed has no stage (no GL).
  bool create();
  // Shows the window on top of the others.
  bool show_frame();
  // Attaches the call to the stage and the presenter, keeps the display awake and shows the
  // window. `internal`: a call the framework made itself (the conference-starting poster).
  // Any thread: handed to the main context.
  void set_conference(Kez::Conference *conference, bool internal);
  // Ends the calls, detaches them and releases the stage objects; the window goes.
  void destroy();
  // What the user's close does: the calls end, the self view is hidden and the window hidden,
  // kept for the next call.
  void close_window();
  // Puts the window at an outer rectangle (screen coordinates); it shows there from now on.
  void place(const SizingRect &outer);
  // The window's last outer rectangle in its normal state (not minimised, maximised or full
  // screen), kept while it is hidden; none before it was placed or shown.
  std::optional<SizingRect> placement() const { return placement_; }
  bool is_fullscreen() const;
  // A new factory the caller owns, through which the framework asks for video renderers.
  Kez::RendererFactory *get_renderer_factory() const;

  // Queued to the main context; runs there after the requests queued before it.
  void post_message(int message, long wparam);

  // For tests: the stage actor (null before create), and whether a call is being kept awake.
  void *stage() const;
  void *presenter() const;
  bool keeping_awake() const;

  // FrameFactoryClient
  void factory_destroyed() override;

protected:
  bool on_delete_event(GdkEventAny *event) override;
  bool on_configure_event(GdkEventConfigure *event) override;

private:
  friend class FramePrivate;
  friend class FrameFactory;
  void setup_stage();
  void handle_message(int message, long wparam);
  void set_fullscreen_chrome(bool fullscreen);
  // The window no narrower than the stage's toolbar with the frame around it.
  void fit_toolbar();

  std::unique_ptr<FramePrivate> priv_;
  FrameFactory *factory_ = nullptr;
  Gtk::Widget *embed_ = nullptr;
  // The size the frame last settled on: a configure of another size is the user's drag.
  int settled_width_ = 0, settled_height_ = 0;
  bool fullscreen_ = false;
  std::optional<SizingRect> placement_;
  // The minimum width last given to the window manager (0: the fixed one).
  int min_width_ = 0;
  // Queued requests hold this; they do nothing once the frame is gone.
  std::shared_ptr<Frame *> self_;
};

} // namespace Zunaui
