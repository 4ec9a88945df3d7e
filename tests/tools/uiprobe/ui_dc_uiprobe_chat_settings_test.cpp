// The chat and settings scenes of uiprobe: data in, real clicks and keys, the modal end printed
// with the changes, every send printed; each shot kept as a test artefact.
#include <json-glib/json-glib.h>

#include "uiprobe_probe.h"

using namespace uiprobe_test;

namespace
{
std::string data_file(const char *name, const std::string &json)
{
  const std::string path = temp_path(name);
  g_file_set_contents(path.c_str(), json.c_str(), -1, nullptr);
  return path;
}

void step(Probe &probe, const std::string &command)
{
  probe.send(command);
  const std::string verb = command.substr(0, command.find(' '));
  ASSERT_TRUE(probe.wait_for("{\"done\": \"" + verb + "\"}")) << probe.seen;
}

// A dump's root; items by id and kind, and a control's centre in window pixels.
struct Parsed {
  Parsed(Probe &probe, const char *name)
  {
    const std::string path = temp_path(name);
    step(probe, "dump " + path);
    parser = json_parser_new();
    EXPECT_TRUE(json_parser_load_from_file(parser, path.c_str(), nullptr)) << path;
    root = json_node_get_object(json_parser_get_root(parser));
  }
  ~Parsed() { g_object_unref(parser); }
  JsonObject *find(const char *array, const char *kind, unsigned id) const
  {
    JsonArray *a = json_object_get_array_member(root, array);
    for (guint i = 0; a && i < json_array_get_length(a); ++i) {
      JsonObject *o = json_array_get_object_element(a, i);
      if (json_object_get_int_member(o, "id") == id &&
          (!kind || json_object_get_string_member(o, "kind") == std::string(kind)))
        return o;
    }
    ADD_FAILURE() << "no " << (kind ? kind : "") << " " << id << " in " << array;
    return nullptr;
  }
  std::string centre(const char *kind, unsigned id) const
  {
    JsonObject *c = json_object_get_object_member(root, "client"), *o = find("items", kind, id);
    if (!c || !o)
      return "0 0";
    const auto n = [](JsonObject *j, const char *m) { return int(json_object_get_int_member(j, m)); };
    return std::to_string(n(c, "x") + n(o, "x") + n(o, "w") / 2) + " " +
           std::to_string(n(c, "y") + n(o, "y") + n(o, "h") / 2);
  }
  long scale(unsigned id, const char *member) const
  {
    JsonObject *o = find("scales", nullptr, id);
    return o ? long(json_object_get_int_member(o, member)) : -1;
  }
  JsonParser *parser;
  JsonObject *root;
};

void finish(Probe &probe)
{
  probe.send("quit");
  EXPECT_TRUE(probe.wait_for("{\"done\": \"quit\"}")) << probe.seen;
  EXPECT_EQ(probe.wait(), 0);
}
}  // namespace

TEST(UiprobeSettings, NoLimitsResetAndOkGivesTheEmptyValues)
{
  Probe probe({"settings", data_file("settings.json", "{}")});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  step(probe, "shot " + shot_path("settings-application.png"));
  step(probe, R"(feed {"op": "show_page", "args": [2]})");
  step(probe, "settle");
  step(probe, "shot " + shot_path("settings-network.png"));
  Parsed d(probe, "settings-network.dump");
  EXPECT_EQ(d.scale(20673, "lower"), 24);
  EXPECT_EQ(d.scale(20673, "upper"), 2048);
  EXPECT_EQ(d.scale(20674, "fill"), 2048);
  JsonObject *row = d.find("items", "list-row", 5);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(json_object_get_string_member(row, "text"), std::string("About"));
  step(probe, "click " + d.centre("button", 20675));
  Parsed after(probe, "settings-reset.dump");
  EXPECT_EQ(after.scale(20673, "value"), 512);
  EXPECT_EQ(after.scale(20674, "value"), 384);
  step(probe, "click " + after.centre("button", 1));
  EXPECT_TRUE(probe.wait_for(R"({"result": 1, "changes": {"MaxInBandwidth": null, "MaxOutBandwidth": null}})"))
      << probe.seen;
  finish(probe);
}

TEST(UiprobeSettings, MediumReadOnlyAndPlainOkOrCancel)
{
  {
    Probe probe({"settings", data_file("medium.json",
                                       R"({"current": {"ResolutionPreferences": "High"},
                                           "limits": {"ResolutionPreferences": "Medium"},
                                           "read_only": true})")});
    ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
    step(probe, R"(feed {"op": "show_page", "args": [1]})");
    step(probe, "settle");
    step(probe, "shot " + shot_path("settings-video-read-only.png"));
    Parsed d(probe, "medium.dump");
    EXPECT_EQ(d.scale(20657, "fill"), 1);
    EXPECT_EQ(d.scale(20657, "value"), 1);
    for (unsigned id : {20657u, 20660u, 20661u, 20662u}) {
      JsonObject *o = d.find("items", nullptr, id);
      ASSERT_NE(o, nullptr);
      EXPECT_FALSE(json_object_get_boolean_member(o, "sensitive")) << id;
    }
    step(probe, "click " + d.centre("button", 1));
    EXPECT_TRUE(probe.wait_for(R"({"result": 1, "changes": {}})")) << probe.seen;
    finish(probe);
  }
  {
    Probe probe({"settings", data_file("cancel.json", "{}")});
    ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
    step(probe, "key Escape");
    EXPECT_TRUE(probe.wait_for(R"({"result": 2})")) << probe.seen;
    finish(probe);
  }
}

TEST(UiprobeChat, QueuedMessagesEscapedSendsAndFailures)
{
  Probe probe({"chat", data_file("chat.json", R"({"show": false,
      "own": {"display_name": "Me", "uri": "sip:me@sim.zuna.test"},
      "remote": {"display_name": "Bob", "uri": "sip:1234@sim.zuna.test"}})")});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  step(probe, R"(feed {"op": "message_received", "args": [{"kind": "html", "body": "<span>first</span>"}], "thread": true})");
  step(probe, R"(feed {"op": "message_received", "args": [{"kind": "plain", "body": "second www.zuna.test"}], "thread": true})");
  step(probe, R"(feed {"op": "show", "args": [true]})");
  step(probe, "settle");
  Parsed d(probe, "chat.dump");
  EXPECT_EQ(json_object_get_string_member(d.root, "history"),
            std::string("Bob:\nfirst\nBob:\nsecond www.zuna.test\n"));
  EXPECT_EQ(json_object_get_string_member(d.root, "title"), std::string("Bob (1234@sim.zuna.test)"));
  step(probe, "shot " + shot_path("chat.png"));

  for (const char *key : {"space", "space", "space", "Return"})
    step(probe, std::string("key ") + key);
  for (const char *key : {"a", "less", "ampersand", "Return"})
    step(probe, std::string("key ") + key);
  step(probe, "settle");
  EXPECT_NE(probe.seen.find(
                R"({"call": "ImConference.send_message", "args": ["text/html", "<span>a&lt;&amp;</span>"], "main": true})"),
            std::string::npos)
      << probe.seen;
  EXPECT_EQ(probe.seen.find("<span> "), std::string::npos) << "blanks sent nothing";
  step(probe, R"(feed {"op": "message_sent", "args": [{"kind": "html", "body": "<span>lost</span>"}, false], "thread": true})");
  step(probe, "settle");
  Parsed after(probe, "chat-after.dump");
  EXPECT_EQ(json_object_get_string_member(after.root, "history"),
            std::string("Bob:\nfirst\nBob:\nsecond www.zuna.test\nMe:\na<&\nMe > Bob\nlost\n"
                        "not delivered\n"));
  EXPECT_EQ(json_object_get_string_member(after.root, "focus"), std::string("entry"));
  step(probe, "shot " + shot_path("chat-failure.png"));
  step(probe, "key Escape");
  step(probe, "settle");
  EXPECT_NE(probe.seen.find(R"("IDialogListener.on_dialog_closed")"), std::string::npos) << probe.seen;
  finish(probe);
}
