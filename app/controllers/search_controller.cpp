#include "search_controller.h"

#include "shell_support.h"

#include <cstdint>

namespace Rux
{
namespace
{
constexpr int kDebug = 500;
// How close to the last shown result the user may scroll before the next page is fetched.
constexpr int64_t kLoadAhead = 5;

class Locked
{
public:
  explicit Locked(GRecMutex &lock) : lock_(lock) { g_rec_mutex_lock(&lock_); }
  ~Locked() { g_rec_mutex_unlock(&lock_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

private:
  GRecMutex &lock_;
};
} // namespace

SearchController::SearchController(IInitiateConferenceControl *calls, ISearchResultsUI *window)
    : calls_(calls), window_(window), logger_(Kez::Logger::the_logger())
{
  g_rec_mutex_init(&lock_);
}

SearchController::~SearchController()
{
  {
    // The searcher keeps the listener part: it must not call into a deleted controller.
    Locked guard(lock_);
    if (searcher_)
      searcher_->assign_phonebook_search_listener(nullptr);
    searcher_.reset();
  }
  if (auto presence = presence_.replace(nullptr))
    presence->assign_subsription_listener(nullptr);
  g_rec_mutex_clear(&lock_);
}

void SearchController::set_back_ends(Kez::PhonebookSearcher *searcher,
                                     Kez::PresenceBackend *presence)
{
  Locked guard(lock_);
  pending_id_ = -1;
  result_count_ = -1;
  shown_count_ = 0;
  current_text_.clear();
  searched_text_.clear();
  // A late answer of the old searcher would be taken for one of the new searcher's.
  if (searcher_)
    searcher_->assign_phonebook_search_listener(nullptr);
  searcher_.reset(searcher);
  presence_.replace(presence);
  if (searcher_)
    searcher_->assign_phonebook_search_listener(
        static_cast<Kez::PhonebookSearchListener *>(this));
  if (presence)
    presence->assign_subsription_listener(static_cast<Kez::PresenceSubscriptionListener *>(this));
}

void SearchController::search(const Glib::ustring *typed)
{
  const std::string text = typed ? typed->raw() : std::string();
  if (window_)
    window_->set_search_text(Glib::ustring(text));
  Locked guard(lock_);
  current_text_ = text;
  start_search(Request{text, 0, kPageSize, false});
}

void SearchController::call_text(const Glib::ustring *text)
{
  if (!text || text->empty() || !calls_)
    return;
  Kez::Contact contact(text->raw());
  contact.display_name.set(text->raw());
  calls_->call_contact(contact);
}

void SearchController::load_more(unsigned, unsigned last)
{
  Locked guard(lock_);
  if (pending_id_ < 0 && next_offset_ != 0 && shown_count_ < int64_t(last) + kLoadAhead)
    start_search(Request{current_text_, next_offset_, kPageSize, true});
}

int SearchController::query_presence(const Glib::ustring &address)
{
  auto presence = presence_.get();
  return presence ? presence->query_presence(address.raw()) : -2;
}

void SearchController::on_query_returned(int, const std::string &uri,
                                         Kez::PresenceContext *context)
{
  if (window_ && context)
    window_->set_presence(uri, *context);
}

void SearchController::start_search(Request request)
{
  // A follow-up starts only after the search before it returned: a searcher that answers
  // inside its search call never finds itself called again from that answer.
  for (Next next = std::move(request); next;)
    next = run_search(*next);
}

SearchController::Next SearchController::run_search(const Request &r)
{
  if (!searcher_ || r.text.empty())
    return {};
  if (r.forced) {
    pending_id_ = -1;
  } else {
    if (pending_id_ >= 0)
      return {};
    // A longer text cannot find more than the one that found nothing.
    if (result_count_ == 0 && !searched_text_.empty() &&
        r.text.compare(0, searched_text_.size(), searched_text_) == 0)
      return {};
  }
  in_search_call_ = true;
  const int id = searcher_->phonebook_simple_search(r.text, r.offset, r.count);
  in_search_call_ = false;
  pending_id_ = id;
  if (id >= 0) {
    searched_text_ = r.text;
    result_count_ = -1;
    shown_count_ = 0;
    next_offset_ = r.offset + r.count;
    show_state(true, -1);
  } else {
    show_state(false, kNotStarted);
  }
  // What the searcher answered inside the call, now that its id and text are stored.
  std::vector<Outcome> outcomes;
  outcomes.swap(delivered_in_call_);
  Next next;
  for (Outcome &o : outcomes) {
    Next asked = o.group ? handle_result(o.id, *o.group, o.offset) : handle_failure(o.id, o.code);
    if (asked)
      next = std::move(asked);
  }
  return next;
}

void SearchController::on_search_result(int search_id, Kez::PbContactGroup *group, int offset,
                                        int)
{
  Locked guard(lock_);
  Kez::PbContactGroup none;
  Kez::PbContactGroup &results = group ? *group : none;
  if (in_search_call_) {
    delivered_in_call_.push_back(Outcome{search_id, Kez::PbContactGroup(results), offset, 0});
    return;
  }
  if (Next next = handle_result(search_id, results, offset))
    start_search(std::move(*next));
}

void SearchController::on_search_failed(int search_id,
                                        Kez::PhonebookSearchListenerSearchFailure failure)
{
  // The results window shows the framework's code beside the program's own.
  const int code = int(failure);
  Locked guard(lock_);
  if (in_search_call_) {
    delivered_in_call_.push_back(Outcome{search_id, std::nullopt, 0, code});
    return;
  }
  if (Next next = handle_failure(search_id, code))
    start_search(std::move(*next));
}

SearchController::Next SearchController::handle_result(int id, Kez::PbContactGroup &results,
                                                       int offset)
{
  if (id != pending_id_) {
    // A search replaced since: its page would be mixed into the newer results.
    log_debug("SearchController: Ignoring the results of search " + std::to_string(id) +
              ", waiting for " + std::to_string(pending_id_));
    result_count_ = accumulated_.get_contacts_size();
    return {};
  }
  if (offset == 0)
    accumulated_ = Kez::PbContactGroup();
  const int n = results.get_contacts_size();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<Kez::PbContact> contact(results.get_contact(i));
    if (!contact)
      continue;
    contact->trim_contact_methods();
    accumulated_.add_contact(contact.get());
  }
  const bool complete = n != kPageSize;
  shown_count_ = window_ ? window_->set_results(accumulated_, offset == 0, complete) : 0;
  pending_id_ = -1;
  if (complete)
    next_offset_ = 0;
  result_count_ = accumulated_.get_contacts_size();
  log_debug("SearchController: Search " + std::to_string(id) + " shows " +
            std::to_string(shown_count_) + " rows of " + std::to_string(result_count_) +
            " results");
  if (current_text_ != searched_text_) {
    // The user typed on while the search ran.
    if (Next next = search_again(current_text_, 0))
      return next;
  } else if (next_offset_ != 0 && shown_count_ < kPageSize) {
    if (Next next = search_again(current_text_, next_offset_))
      return next;
  }
  show_state(false, -1);
  return {};
}

SearchController::Next SearchController::handle_failure(int id, int code)
{
  if (id != pending_id_) {
    log_debug("SearchController: Ignoring the failure of search " + std::to_string(id) +
              ", waiting for " + std::to_string(pending_id_));
    return {};
  }
  pending_id_ = -1;
  result_count_ = -1;
  if (current_text_ != searched_text_)
    if (Next next = search_again(current_text_, 0))
      return next;
  show_state(false, code);
  searched_text_.clear();
  return {};
}

SearchController::Next SearchController::search_again(const std::string &text, int offset)
{
  // Without a searcher or a text nothing would start, and the window would go on searching.
  if (!searcher_ || text.empty())
    return {};
  return Request{text, offset, kPageSize, true};
}

void SearchController::show_state(bool searching, int code)
{
  if (window_)
    window_->set_status(searching, code);
}

void SearchController::log_debug(const std::string &text)
{
  if (logger_)
    LogStatement(*logger_, kDebug) << text;
}
} // namespace Rux
