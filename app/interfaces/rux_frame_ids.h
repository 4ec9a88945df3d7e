// The main window's own messages and commands, numbered as the window's design numbers them.
// Every sender and handler uses these names; an id has no other name.
#pragma once

namespace Rux
{
// Requests: WM_USER + n and WM_APP + n.
enum FrameMessage : int {
  kShowAlert = 1025,
  kShowDialog = 1026,
  kCallLater = 1027,
  kShowLayout = 1028,
  kShowMainWindow = 1029,
  kSetLayered = 1030,
  kWakeDispatcher = 1031,
  kChildBackground = 32769,
  kForwardKey = 32770,
  kSignOutRequest = 32771,
  kShowVideoWindow = 32772,
  kSettingsDialog = 32773,
};

// Commands, from buttons, links, menus and the notification-area icon.
enum FrameCommand : int {
  kOk = 1,
  kCancel = 2,
  kQuit = 3,
  kSignOutShort = 17,
  kSearchChanged = 513,
  kShowMyContacts = 514,
  kShowRecentCalls = 515,
  kShowSearchResults = 516,
  kNoCommand = 1285,
  kAdvanced = 1286,
  kForgetSignIn = 1287,
  kRememberUser = 1288,
  kRememberPassword = 1289,
  kAutomatic = 1290,
  kRestore = 8193,
  kExit = 8194,
  kSignOut = 8195,
};
} // namespace Rux
