// What the application controller offers the windows, and what it asks of the frame and of the
// incoming-call controller.
#pragma once

#include "rux_types.h"

namespace Kez
{
class ConferenceListener;
class ConferenceManagerStatusListener;
class RendererFactory;
} // namespace Kez

namespace Rux
{
// The frame: the video renderer factory each sign-in hands to the framework.
class IRendererFactoryProvider
{
public:
  virtual ~IRendererFactoryProvider() = default;
  // A new wrapper the caller deletes; null leaves the framework's own.
  virtual Kez::RendererFactory *create_renderer_factory() = 0;
};

// The incoming-call controller: the persona's conference listener (borrowed, may be null).
class IConferenceListenerProvider
{
public:
  virtual ~IConferenceListenerProvider() = default;
  virtual Kez::ConferenceListener *get_conference_listener() = 0;
};

class ISelfViewControl
{
public:
  virtual ~ISelfViewControl() = default;
  virtual bool is_self_view_shown() = 0;
  virtual void start_self_view() = 0;
  virtual void stop_self_view() = 0;
};

class IUpgradeProvider
{
public:
  virtual ~IUpgradeProvider() = default;
  // True with the download address when the server offers a newer version than ours.
  virtual bool is_upgrade_available(Glib::ustring &url) = 0;
};

class IApplicationControl
{
public:
  virtual ~IApplicationControl() = default;
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void exit_application() = 0;
  virtual void set_camera_mute(bool mute) = 0;
  virtual bool is_camera_mute() = 0;
  virtual void set_microphone_mute(bool mute) = 0;
  virtual bool is_microphone_mute() = 0;
  virtual void set_microphone_level(int level) = 0;
  virtual int get_microphone_level() = 0;
  virtual void set_speaker_mute(bool mute) = 0;
  virtual bool is_speaker_mute() = 0;
  virtual void set_speaker_level(int level) = 0;
  virtual int get_speaker_level() = 0;
};
} // namespace Rux
