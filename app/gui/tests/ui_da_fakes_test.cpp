#include "fakes.h"

#include <gtest/gtest.h>

using namespace Rux;

TEST(Fakes, LogNamesArgumentsAndThread)
{
  Fakes::CallLog log;
  Fakes::FakeAudioControl audio(log);
  Fakes::FakeTrayIconUI tray(log);
  audio.play_ringtone(2);
  std::thread([&] { audio.stop(); }).join();
  EXPECT_TRUE(tray.show_balloon("text", "title", 1, 30000));

  const auto calls = log.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "IAudioControl.play_ringtone");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"2"}));
  EXPECT_TRUE(calls[0].main);
  EXPECT_EQ(calls[1].name, "IAudioControl.stop");
  EXPECT_FALSE(calls[1].main);
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"text", "title", "1", "30000"}));
  EXPECT_EQ(log.count("IAudioControl.stop"), 1u);
}

TEST(Fakes, DispatchLogsTheMethodCalled)
{
  Fakes::CallLog log;
  Fakes::FakeConferenceDispatchControl dispatch(log);
  dispatch.open_chat(nullptr);
  dispatch.open_incoming_chat(nullptr);
  const auto calls = log.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "IConferenceDispatchControl.open_chat");
  EXPECT_EQ(calls[1].name, "IConferenceDispatchControl.open_incoming_chat");
}

TEST(Fakes, SettingsMapHoldsEmptyNumberOrText)
{
  Fakes::CallLog log;
  Fakes::FakeAllSettings settings(log);
  settings.current["MaxInBandwidth"] = 1024ul;
  settings.current["Domain"] = Glib::ustring("example.org");
  settings.current["Ringtone"] = std::monostate{};
  Settings::ValueMap values;
  settings.read_settings_values(values);
  EXPECT_EQ(std::get<unsigned long>(values["MaxInBandwidth"]), 1024ul);
  EXPECT_EQ(std::get<Glib::ustring>(values["Domain"]), "example.org");
  EXPECT_TRUE(Settings::is_empty(values["Ringtone"]));
  // Names compare exactly.
  EXPECT_EQ(values.count("domain"), 0u);
}
