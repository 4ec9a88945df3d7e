// The contact lists and the presence menu through uiprobe: data in, pointer and keys injected,
// the fakes' calls and the dumps read back.
#include "uiprobe_probe.h"

#include <json-glib/json-glib.h>

#include <memory>

using namespace uiprobe_test;

namespace
{
// A dump read back; members by name.
class Dump
{
public:
  explicit Dump(const std::string &path)
  {
    parser_ = json_parser_new();
    EXPECT_TRUE(json_parser_load_from_file(parser_, path.c_str(), nullptr)) << path;
    root_ = json_node_get_object(json_parser_get_root(parser_));
  }
  ~Dump() { g_object_unref(parser_); }
  std::string footer() const { return json_object_get_string_member(root_, "footer"); }
  JsonArray *array(const char *name) const { return json_object_get_array_member(root_, name); }
  JsonObject *row(guint i) const { return json_array_get_object_element(array("rows"), i); }
  guint rows() const { return json_array_get_length(array("rows")); }
  JsonObject *root() const { return root_; }

private:
  JsonParser *parser_;
  JsonObject *root_;
};

std::string str(JsonObject *o, const char *m)
{
  return json_object_get_string_member(o, m);
}
bool flag(JsonObject *o, const char *m)
{
  return json_object_get_boolean_member(o, m);
}

std::string write_data(const char *name, const std::string &json)
{
  const std::string path = temp_path(name);
  g_file_set_contents(path.c_str(), json.c_str(), -1, nullptr);
  return path;
}

void run(Probe &p, const std::string &cmd)
{
  p.send(cmd);
  const std::string verb = cmd.substr(0, cmd.find(' '));
  ASSERT_TRUE(p.wait_for("{\"done\": \"" + verb + "\"}")) << cmd << "\n" << p.seen;
}

// The scene up: the framework's start under the sanitizers is slow on a loaded machine.
bool ready(Probe &p)
{
  return p.wait_for("{\"ready\": ") || p.wait_for("{\"ready\": ") || p.wait_for("{\"ready\": ");
}

// A call printed already or printed within the wait.
bool saw(Probe &p, const std::string &what)
{
  return p.seen.find(what) != std::string::npos || p.wait_for(what);
}

std::unique_ptr<Dump> dump(Probe &p, const char *name)
{
  const std::string path = temp_path(name);
  run(p, "dump " + path);
  return std::make_unique<Dump>(path);
}

TEST(ListScenes, ContactsRowsFooterAndEditKeepsTheOtherAddress)
{
  const std::string data = write_data("contacts.json", R"({"size": [320, 500],
    "contacts": [{"id": "7", "display_name": "Ann", "methods": ["sip:ann@a", "sip:ann@b"], "presence": 2},
                 {"id": "8", "display_name": "Nobody", "methods": [], "presence": null},
                 {"id": "9", "display_name": "Bob", "methods": ["bob@c"], "presence": null}],
    "dialog": {"result": 1, "name": "Ann", "address": "sip:new@b"}})");
  Probe p({"contacts", data});
  ASSERT_TRUE(ready(p)) << p.seen;
  run(p, "settle");
  auto d = dump(p, "contacts-dump.json");
  ASSERT_EQ(3u, d->rows());
  EXPECT_EQ("3 contact(s)", d->footer());
  EXPECT_EQ("ann@b", str(d->row(1), "line2"));
  EXPECT_EQ("Away", str(d->row(0), "status"));
  EXPECT_EQ("", str(d->row(2), "status"));
  EXPECT_EQ(0, json_object_get_int_member(d->row(2), "icon"));
  const int h =
      int(json_object_get_int_member(json_object_get_object_member(d->root(), "window"), "h"));
  const int row_h = int(json_object_get_int_member(d->row(0), "h"));
  EXPECT_LT(h, 7 * row_h + row_h) << "six rows and the footer, not the 500 asked";

  // Select Ann's second address and follow its "Edit contact" link.
  run(p, "key Down");
  run(p, "key Down");
  run(p, "settle");
  d = dump(p, "contacts-dump2.json");
  ASSERT_TRUE(flag(d->row(1), "expanded"));
  JsonArray *links = json_object_get_array_member(d->row(1), "links");
  ASSERT_EQ(1u, json_array_get_length(links));
  JsonObject *link = json_array_get_object_element(links, 0);
  EXPECT_EQ("Edit contact", str(link, "text"));
  const int x = int(json_object_get_int_member(link, "x") + 5);
  const int y =
      int(json_object_get_int_member(link, "y") + json_object_get_int_member(link, "h") / 2);
  run(p, "shot " + shot_path("db-contacts.png"));
  run(p, "move " + std::to_string(x) + " " + std::to_string(y));
  run(p, "press " + std::to_string(x) + " " + std::to_string(y));
  run(p, "release " + std::to_string(x) + " " + std::to_string(y));
  ASSERT_TRUE(saw(p, "\"edit_contact\"")) << p.seen;
  EXPECT_NE(std::string::npos, p.seen.find(R"("dialog", "args": ["Ann", "sip:ann@b"])")) << p.seen;
  EXPECT_NE(std::string::npos,
            p.seen.find(R"(["7", {"display_name": "Ann", "methods": ["sip:ann@a", "sip:new@b"]}])"))
      << p.seen;

  // A fill from another thread.
  run(p,
      R"(feed {"op": "set_contacts", "args": [[{"id": "1", "display_name": "Z", "methods": ["z@z"]}]], "thread": true})");
  run(p, "settle");
  d = dump(p, "contacts-dump3.json");
  EXPECT_EQ(1u, d->rows());
  EXPECT_EQ("1 contact(s)", d->footer());
  run(p, "quit");
  EXPECT_EQ(0, p.wait());
}

TEST(ListScenes, CallsFrameGoesAfterHideAndShowAndClearAsksNothing)
{
  const std::string data = write_data("calls.json", R"({"seen_mark": 0, "calls": [
    {"contact": {"display_name": "Miss", "methods": ["sip:miss@x"]}, "direction": 2, "started": false,
     "ended_reason": 2, "initiated": 3000, "duration": 0},
    {"contact": {"display_name": "Out", "methods": ["sip:out@x"]}, "direction": 1, "started": true,
     "ended_reason": 1, "initiated": 2000, "duration": 59}]})");
  Probe p({"calls", data});
  ASSERT_TRUE(ready(p)) << p.seen;
  run(p, "settle");
  auto d = dump(p, "calls-dump.json");
  ASSERT_EQ(2u, d->rows());
  EXPECT_TRUE(flag(d->row(0), "framed"));
  EXPECT_EQ(24626, json_object_get_int_member(d->row(0), "icon"));
  EXPECT_FALSE(flag(d->row(1), "framed"));
  EXPECT_EQ("1 missed call(s)", d->footer());
  run(p, "shot " + shot_path("db-calls.png"));
  run(p, R"(feed {"op": "hide"})");
  run(p, "settle");
  ASSERT_TRUE(saw(p, "\"mark_seen\"")) << p.seen;
  run(p, R"(feed {"op": "show"})");
  run(p, "settle");
  d = dump(p, "calls-dump2.json");
  EXPECT_FALSE(flag(d->row(0), "framed"));
  EXPECT_EQ("", d->footer());

  JsonObject *clear = json_array_get_object_element(d->array("items"), 0);
  ASSERT_EQ("Clear history", str(clear, "text"));
  const int x =
      int(json_object_get_int_member(clear, "x") + json_object_get_int_member(clear, "w") / 2);
  const int y =
      int(json_object_get_int_member(clear, "y") + json_object_get_int_member(clear, "h") / 2);
  run(p, "click " + std::to_string(x) + " " + std::to_string(y));
  run(p, "settle");
  EXPECT_TRUE(saw(p, "\"clear\"")) << p.seen;
  EXPECT_EQ(std::string::npos, p.seen.find("yes_no"));
  run(p, "quit");
  EXPECT_EQ(0, p.wait());
}

TEST(ListScenes, SearchTypedRowAndNoMatch)
{
  Probe p({"search"});
  ASSERT_TRUE(ready(p)) << p.seen;
  run(p, R"(feed {"op": "set_search_text", "args": ["sip:555"]})");
  run(p, R"(feed {"op": "set_results", "args": [[], true, true], "thread": true})");
  run(p, R"(feed {"op": "set_status", "args": [false, -1], "thread": true})");
  run(p, "settle");
  auto d = dump(p, "search-dump.json");
  ASSERT_EQ(1u, d->rows());
  EXPECT_EQ("sip:555", str(d->row(0), "line1"));
  EXPECT_EQ("555", str(d->row(0), "line2"));
  EXPECT_EQ("No exact match in phonebook.", d->footer());
  run(p, "shot " + shot_path("db-search.png"));
  run(p, "quit");
  EXPECT_EQ(0, p.wait());
}

TEST(ListScenes, PresenceMenuHighlightAndPublish)
{
  Probe p({"presence-menu"});
  ASSERT_TRUE(ready(p)) << p.seen;
  run(p, R"(feed {"op": "open_menu"})");
  run(p, "settle");
  run(p, R"(feed {"op": "highlight", "args": [1]})");
  run(p, "settle");
  auto d = dump(p, "menu-dump.json");
  JsonArray *menu = d->array("menu");
  ASSERT_EQ(6u, json_array_get_length(menu));
  EXPECT_TRUE(flag(json_array_get_object_element(menu, 1), "highlighted"));
  EXPECT_FALSE(flag(json_array_get_object_element(menu, 0), "highlighted"));
  EXPECT_EQ(24612, json_object_get_int_member(json_array_get_object_element(menu, 1), "image"));
  EXPECT_GE(json_object_get_int_member(json_array_get_object_element(menu, 5), "w"), 100);
  run(p, R"(feed {"op": "highlight", "args": [4]})");
  run(p, "settle");
  d = dump(p, "menu-dump2.json");
  EXPECT_FALSE(flag(json_array_get_object_element(d->array("menu"), 4), "highlighted"));
  run(p, R"(feed {"op": "activate", "args": [1]})");
  ASSERT_TRUE(saw(p, R"("publish", "args": [2])")) << p.seen;
  run(p, "settle");
  d = dump(p, "menu-dump3.json");
  EXPECT_EQ(1, json_object_get_int_member(d->root(), "state")) << "unchanged until published";
  run(p, R"(feed {"op": "show_presence", "args": [2], "thread": true})");
  run(p, "settle");
  d = dump(p, "menu-dump4.json");
  EXPECT_EQ(2, json_object_get_int_member(d->root(), "state"));
  run(p, "shot " + shot_path("db-presence-menu.png"));
  run(p, "quit");
  EXPECT_EQ(0, p.wait());
}
} // namespace
