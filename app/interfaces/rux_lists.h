// What the controllers call of the three list windows; callable from any thread.
#pragma once

#include "rux_types.h"

namespace Rux
{
class IMyContactsUI
{
public:
  virtual ~IMyContactsUI() = default;
  virtual void request_update() = 0;
  virtual void set_contacts(const Kez::PbContactGroup &group) = 0;
};

class IRecentCallsUI
{
public:
  virtual ~IRecentCallsUI() = default;
  virtual void request_update() = 0;
  virtual void set_recent_calls(const Kez::RecentCalls &calls) = 0;
};

class ISearchResultsUI
{
public:
  virtual ~ISearchResultsUI() = default;
  virtual void focus_results(bool first) = 0;
  virtual bool scroll_results(int rows) = 0;
  virtual void set_search_text(const Glib::ustring &text) = 0;
  virtual int set_results(const Kez::PbContactGroup &group, bool replace, bool complete) = 0;
  virtual void set_presence(const std::string &address, const Kez::PresenceContext &presence) = 0;
  virtual void set_status(bool searching, int reason) = 0;
};
} // namespace Rux
