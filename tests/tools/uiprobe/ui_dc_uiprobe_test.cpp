// The dialog scenes of uiprobe: data in, the dialog driven by real clicks and keys, its end
// printed as {"result": ID, ...members...}; dumps in client pixels with the balloon.
#include <json-glib/json-glib.h>

#include "uiprobe_probe.h"

using namespace uiprobe_test;

namespace
{
// The path comes back so that the call can stand inside a Probe's argument list: the data file is
// written before the program that reads it starts. The length -1 lets GLib measure the text up to
// its end.
std::string write_data(const char *name, const std::string &json)
{
  const std::string path = temp_path(name);
  g_file_set_contents(path.c_str(), json.c_str(), -1, nullptr);
  return path;
}

// The parsed dump; the centre of a control in window pixels.
struct Dump {
  // root is borrowed from the parser, so both live and die with this object. A copy would hold the
  // same parser and release it twice; dump_of() returns a fresh Dump that is built in the caller's
  // variable, so no copy is made.
  explicit Dump(const std::string &path)
  {
    parser = json_parser_new();
    EXPECT_TRUE(json_parser_load_from_file(parser, path.c_str(), nullptr)) << path;
    root = json_node_get_object(json_parser_get_root(parser));
  }
  ~Dump() { g_object_unref(parser); }
  // The first item with the id wins. A missing id is recorded as a failure but does not stop the
  // test, so callers have to cope with a null result.
  JsonObject *item(unsigned id) const
  {
    JsonArray *items = json_object_get_array_member(root, "items");
    for (guint i = 0; i < json_array_get_length(items); ++i) {
      JsonObject *o = json_array_get_object_element(items, i);
      if (json_object_get_int_member(o, "id") == id)
        return o;
    }
    ADD_FAILURE() << "no item " << id;
    return nullptr;
  }
  // Item positions count from the client area, clicks from the window, so the client's offset is
  // added. With the client at x 10 and a control at x 20, 75 wide, the result is 10 + 20 + 37 =
  // 67, as the half is rounded down. The text fits right behind "click ".
  std::string centre(unsigned id) const
  {
    JsonObject *client = json_object_get_object_member(root, "client");
    JsonObject *o = item(id);
    if (!o || !client)
      return "0 0";
    const auto n = [](JsonObject *j, const char *m) {
      return int(json_object_get_int_member(j, m));
    };
    return std::to_string(n(client, "x") + n(o, "x") + n(o, "w") / 2) + " " +
           std::to_string(n(client, "y") + n(o, "y") + n(o, "h") / 2);
  }
  JsonParser *parser;
  JsonObject *root;
};

// The answer is awaited before the file is opened, because the probe writes the file first and
// then reports it done. The name has to differ from the data file's, since both go through
// temp_path().
Dump dump_of(Probe &probe, const char *name)
{
  const std::string path = temp_path(name);
  probe.send("dump " + path);
  EXPECT_TRUE(probe.wait_for("{\"done\": \"dump\"}")) << probe.seen;
  return Dump(path);
}

void shot(Probe &probe, const char *name)
{
  probe.send("shot " + shot_path(name));
  EXPECT_TRUE(probe.wait_for("{\"done\": \"shot\"}")) << probe.seen;
}

// The last answer comes after the scene has been torn down, so this also checks that the dialog
// ends in good order and that the exit status is 0.
void quit(Probe &probe)
{
  probe.send("quit");
  EXPECT_TRUE(probe.wait_for("{\"done\": \"quit\"}")) << probe.seen;
  EXPECT_EQ(probe.wait(), 0);
}

TEST(UiprobeDialogs, AddContactSavesTrimmedTexts)
{
  Probe probe({"add-contact",
               write_data("add.json", R"({"name": "  Ann Lee  ", "address": " sip:ann "})")});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  shot(probe, "add-contact.png");
  Dump d = dump_of(probe, "add.json.dump");
  EXPECT_EQ(json_object_get_string_member(d.root, "title"), std::string("New contact"));
  ASSERT_TRUE(json_object_has_member(d.root, "client"));
  JsonObject *del = d.item(3);
  ASSERT_NE(del, nullptr);
  // Control 3 is in the dump here too, but not visible. The edit dialog below shows it and ends
  // with result 3 when it is clicked.
  EXPECT_FALSE(json_object_get_boolean_member(del, "visible"));
  probe.send("click " + d.centre(1));
  EXPECT_TRUE(probe.wait_for(R"({"result": 1, "name": "Ann Lee", "address": "sip:ann"})"))
      << probe.seen;
  quit(probe);
}

// Texts beyond ASCII, quotes and backslashes come out with JSON's own escapes (GLib's octal
// ones are no JSON, though json-glib reads them) and read back as typed.
TEST(UiprobeDialogs, TextsAreWrittenAsJsonStrings)
{
  Probe probe({"add-contact", write_data("mira.json", R"({"name": "Mira Öst \"M\\Ö\"",
                                                           "address": "sip:mira"})")});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  Dump d = dump_of(probe, "mira.dump");
  ASSERT_NE(d.root, nullptr);
  probe.send("click " + d.centre(1));
  ASSERT_TRUE(probe.wait_for("{\"result\": 1")) << probe.seen;
  // The last character, the line end, goes first; otherwise rfind() would stop at it and leave an
  // empty text. From "a\nb\n" this makes "a\nb", and then "b". With no earlier line end npos + 1
  // is 0 and the whole text stays.
  std::string line = probe.seen.substr(0, probe.seen.size() - 1);
  line = line.substr(line.rfind('\n') + 1);
  EXPECT_NE(line.find(R"("name": "Mira Öst \"M\\Ö\"")"), std::string::npos) << line;
  JsonParser *parser = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(parser, line.c_str(), -1, nullptr)) << line;
  JsonObject *result = json_node_get_object(json_parser_get_root(parser));
  EXPECT_EQ(json_object_get_string_member(result, "name"), std::string("Mira Öst \"M\\Ö\""))
      << line;
  g_object_unref(parser);
  quit(probe);
}

TEST(UiprobeDialogs, BareSchemeShowsTheBalloonOnTheAddress)
{
  Probe probe({"add-contact", write_data("scheme.json", R"({"name": "Bob", "address": "SIP:"})")});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  Dump before = dump_of(probe, "scheme-before.dump");
  probe.send("click " + before.centre(1));
  ASSERT_TRUE(probe.wait_for("{\"done\": \"click\"}")) << probe.seen;
  // A refused OK gives no result line to wait for, so the main loop gets time to bring up the
  // balloon before the dump.
  probe.send("settle");
  ASSERT_TRUE(probe.wait_for("{\"done\": \"settle\"}")) << probe.seen;
  Dump after = dump_of(probe, "scheme-after.dump");
  JsonArray *popovers = json_object_get_array_member(after.root, "popovers");
  ASSERT_EQ(json_array_get_length(popovers), 1u);
  JsonObject *p = json_array_get_object_element(popovers, 0);
  // "for" is the control id from the dialog's balloon_field(); the text is the balloon's labels,
  // title before message, joined by one line end.
  EXPECT_EQ(json_object_get_int_member(p, "for"), 20900);
  EXPECT_EQ(json_object_get_string_member(p, "text"),
            std::string("URI (number or address)\nThis field can not be empty"));
  shot(probe, "add-contact-balloon.png");
  EXPECT_EQ(probe.seen.find("\"result\""), std::string::npos) << "the dialog stays open";
  probe.send("key Escape");
  // Escape ends the dialog with result 2 although the balloon is still up, and the texts are
  // reported as they stood.
  EXPECT_TRUE(probe.wait_for(R"({"result": 2, "name": "Bob", "address": "SIP:"})")) << probe.seen;
  quit(probe);
}

// Each block has its own Probe, so one program is gone before the next scene starts.
TEST(UiprobeDialogs, EditDeleteYesNoCloseAndAdvancedEnter)
{
  {
    Probe probe(
        {"edit-contact", write_data("edit.json", R"({"name": "Ann", "address": "sip:ann"})")});
    ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
    shot(probe, "edit-contact.png");
    Dump d = dump_of(probe, "edit.dump");
    EXPECT_EQ(json_object_get_string_member(d.root, "title"), std::string("Edit contact"));
    probe.send("click " + d.centre(3));
    EXPECT_TRUE(probe.wait_for(R"({"result": 3, "name": "Ann", "address": "sip:ann"})"))
        << probe.seen;
    quit(probe);
  }
  {
    Probe probe(
        {"yes-no", write_data("yesno.json",
                              R"({"title": "Contact exists", "question": "Add a duplicate?"})")});
    ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
    shot(probe, "yes-no.png");
    probe.send("key Escape");
    // Escape counts as the answer "no", with the same result 2 as a cancelled contact dialog.
    EXPECT_TRUE(probe.wait_for(R"({"result": 2, "answer": "no"})")) << probe.seen;
    quit(probe);
  }
  {
    Probe probe(
        {"advanced",
         write_data(
             "advanced.json",
             R"({"internal_server": "", "external_server": " ext.example.com", "domain": "  example.com "})")});
    ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
    shot(probe, "advanced.png");
    probe.send("key Return");
    // Enter works as OK. The blanks around both names are cut, and an empty server comes back as
    // an empty text, not as a missing member.
    EXPECT_TRUE(probe.wait_for(
        R"({"result": 1, "internal_server": "", "external_server": "ext.example.com", "domain": "example.com"})"))
        << probe.seen;
    quit(probe);
  }
}
} // namespace
