// Phonebook search for what the user types: pages of 10 results gathered into one list, further
// pages fetched while the user scrolls, a typed address called directly, and the presence of
// the selected result asked for.
#pragma once

#include "back_end_slot.h"
#include "rux_controls.h"
#include "rux_lists.h"

#include "cxxkez.h"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Rux
{
class SearchController : public ISearchControl,
                         public Kez::PresenceSubscriptionListenerBase,
                         public Kez::PhonebookSearchListenerBase
{
public:
  static constexpr int kPageSize = 10;
  // The results window's code of a search that could not be started.
  static constexpr int kNotStarted = 3;

  explicit SearchController(IInitiateConferenceControl *calls = nullptr,
                            ISearchResultsUI *window = nullptr);
  ~SearchController() override;
  SearchController(const SearchController &) = delete;
  SearchController &operator=(const SearchController &) = delete;

  void set_window(ISearchResultsUI *window) { window_ = window; }
  // Main thread. Takes both wrappers (either may be null) and forgets the search state.
  void set_back_ends(Kez::PhonebookSearcher *searcher, Kez::PresenceBackend *presence);

  // ISearchControl: the main thread. A null text is an empty one.
  void search(const Glib::ustring *text) override;
  void call_text(const Glib::ustring *text) override;
  void load_more(unsigned first, unsigned last) override;
  // The back end's request number; -2 without a presence back end.
  int query_presence(const Glib::ustring &address) override;

  // Kez::PresenceSubscriptionListenerBase: the protocol thread.
  void on_subscribe_success(int, const std::string &) override {}
  void on_subscribe_failure(int, const std::string &, const std::string &) override {}
  void on_presence_updated(int, const std::string &, Kez::PresenceContext *) override {}
  void on_query_returned(int request_id, const std::string &uri,
                         Kez::PresenceContext *context) override;

  // Kez::PhonebookSearchListenerBase: the protocol thread, or inside the search call of a
  // searcher that answers at once.
  void on_search_result(int search_id, Kez::PbContactGroup *group, int offset,
                        int count) override;
  void on_search_failed(int search_id, Kez::PhonebookSearchListenerSearchFailure code) override;

private:
  struct Request {
    std::string text;
    int offset = 0;
    int count = kPageSize;
    bool forced = false;
  };
  // What a searcher reported while its search call was still running.
  struct Outcome {
    int id;
    std::optional<Kez::PbContactGroup> group; // none: a failure
    int offset;
    int code;
  };
  using Next = std::optional<Request>;

  // The following run with lock_ held.
  // Starts the search and then each one its outcomes ask for, one after the other.
  void start_search(Request request);
  Next run_search(const Request &request);
  Next handle_result(int id, Kez::PbContactGroup &group, int offset);
  Next handle_failure(int id, int code);
  // The forced search for the text typed since, when one can start.
  Next search_again(const std::string &text, int offset);
  void show_state(bool searching, int code);
  void log_debug(const std::string &text);

  IInitiateConferenceControl *calls_;
  ISearchResultsUI *window_;
  BackEndSlot<Kez::PresenceBackend> presence_;
  std::unique_ptr<Kez::Logger> logger_;

  // Guards everything below; taken again by a searcher that answers inside its search call.
  GRecMutex lock_;
  std::unique_ptr<Kez::PhonebookSearcher> searcher_;
  int pending_id_ = -1;
  int result_count_ = -1;
  std::string current_text_;
  std::string searched_text_;
  int shown_count_ = 0;
  int next_offset_ = 0;
  Kez::PbContactGroup accumulated_;
  bool in_search_call_ = false;
  std::vector<Outcome> delivered_in_call_;
};
} // namespace Rux
