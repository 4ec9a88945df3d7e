// The call-information panel's table: the rows it starts with, what each update writes where,
// the presentation section coming and going, and updates that must change nothing; and its
// frame: title, the table's place inside it, and the close button asking the presenter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunaui-info-panel.h"
#include "zunaui_test_fixture.h"

// ---- An info presenter that counts its closes.
#define TEST_TYPE_INFO_PRESENTER (test_info_presenter_get_type())
// Declares the type, its class struct and the checked cast TEST_INFO_PRESENTER(); the instance
// struct itself has to follow under the name _TestInfoPresenter.
G_DECLARE_FINAL_TYPE(TestInfoPresenter, test_info_presenter, TEST, INFO_PRESENTER, GObject)
struct _TestInfoPresenter {
  GObject parent_instance;
  int closes;
};
static void test_info_presenter_iface_init(ZunaInterfaceInfoPresenterInterface *iface) {
  // A lambda without captures converts to the plain function pointer the slot needs; the counter
  // is therefore reached through the instance passed in.
  iface->close = [](ZunaInterfaceInfoPresenter *p) { TEST_INFO_PRESENTER(p)->closes++; };
}
G_DEFINE_TYPE_WITH_CODE(TestInfoPresenter, test_info_presenter, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_INFO_PRESENTER,
                                              test_info_presenter_iface_init))
static void test_info_presenter_class_init(TestInfoPresenterClass *) {}
static void test_info_presenter_init(TestInfoPresenter *) {}

namespace {

// Tests push plain structs through the ZunaInfoView interface and read the result back from the
// panel's model, by row number and column. The row numbers follow from the section order, so a row
// added or moved in the table shifts the numbers used throughout these tests.
class ZunauiInfoViewTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    panel = add(zunaui_info_view_new(stage));
    view = ZUNA_INFO_VIEW(panel);
    model = zunaui_info_view_get_model(ZUNAUI_INFO_VIEW(panel));
  }
  // Gives a cell's text as a string that can be compared even when something is absent: a missing
  // row and a null text each have their own marker, distinct from an empty cell. The iterator and
  // the text read from it belong to the caller, hence the unref and the g_free.
  std::string cell(guint row, guint column) {
    ClutterModelIter *iter = clutter_model_get_iter_at_row(model, row);
    if (!iter)
      return "<no row " + std::to_string(row) + ">";
    gchar *text = nullptr;
    clutter_model_iter_get(iter, column, &text, -1);
    g_object_unref(iter);
    std::string result = text ? text : "<null>";
    g_free(text);
    return result;
  }
  std::string tx(guint row) { return cell(row, ZUNAUI_INFO_VIEW_COLUMN_TX); }
  std::string rx(guint row) { return cell(row, ZUNAUI_INFO_VIEW_COLUMN_RX); }
  // Turns the row's text resource, a quark, back into its name and puts "*" before section
  // headers, so row 0 reads "*general". The row must exist, which is why tests assert the row
  // count before calling it on rows they expect to be new.
  std::string label(guint row) {
    ClutterModelIter *iter = clutter_model_get_iter_at_row(model, row);
    guint quark = 0;
    gboolean header = FALSE;
    clutter_model_iter_get(iter, ZUNAUI_INFO_VIEW_COLUMN_TEXT_RESOURCE, &quark,
                           ZUNAUI_INFO_VIEW_COLUMN_HEADER, &header, -1);
    g_object_unref(iter);
    return std::string(header ? "*" : "") + g_quark_to_string(quark);
  }
  // Every cell of every row, to show an update changed nothing.
  std::vector<std::string> all_cells() {
    std::vector<std::string> cells;
    // An entry joins label, transmit and receive with bars; an untouched first row is
    // "*general||".
    for (guint r = 0; r < clutter_model_get_n_rows(model); r++)
      cells.push_back(label(r) + "|" + tx(r) + "|" + rx(r));
    return cells;
  }
  // A sample whose two directions differ, so that swapped columns show up: the transmit size is
  // 1280 by 720 but the receive size 1280 by 0, and the rates 25 and 30 are for receive and
  // transmit in that order.
  static ZunaInfoVideoChannel channel(const char *type, const char *role, gboolean sending,
                                      gboolean receiving) {
    return {type, role, sending, receiving, "H264", "H264", 1234567, 1280, 720, 1280, 0, 25, 30};
  }

  ClutterActor *panel = nullptr;
  // The same object as panel, seen through its interface.
  ZunaInfoView *view = nullptr;
  ClutterModel *model = nullptr;
};

// The order is the row order within a section. The video rows start at 6 and the presentation rows
// at 26, so "jitter", at index 8, is row 14 in one and row 34 in the other.
const char *const kVideoLabels[] = {
    "protocol", "resolution", "configured-bitrate", "bitrate", "total-packet-loss",
    "current-packet-loss", "post-fec-total-packet-loss", "post-fec-current-packet-loss",
    "jitter", "frame-rate"};

TEST_F(ZunauiInfoViewTest, RowsOfTheThreeSections) {
  // 5 general rows, 11 for video and 9 for audio, headers included. Asserted, because label()
  // cannot be used on a row that is missing.
  ASSERT_EQ(clutter_model_get_n_rows(model), 25u);
  std::vector<std::string> want = {"*general", "max-bitrate", "signaled-bitrate",
                                   "configured-bitrate", "encryption", "*video"};
  want.insert(want.end(), std::begin(kVideoLabels), std::end(kVideoLabels));
  want.insert(want.end(), {"*audio", "protocol", "configured-bitrate", "bitrate",
                           "total-packet-loss", "current-packet-loss",
                           "post-fec-total-packet-loss", "post-fec-current-packet-loss",
                           "jitter"});
  for (guint r = 0; r < 25; r++) {
    EXPECT_EQ(label(r), want[r]) << r;
    EXPECT_EQ(tx(r), "") << r;
    EXPECT_EQ(rx(r), "") << r;
  }
}

// Successive updates go to the same rows, so the later ones also show that new values replace old
// ones. The receive side of the configured bitrate reads "N/A", as that setting exists for sending
// alone.
TEST_F(ZunauiInfoViewTest, MediaCodecsResolutionsAndRates) {
  zuna_info_view_show_video_channel(view, channel("video", "main", TRUE, TRUE));
  EXPECT_EQ(tx(6), "H.264");
  EXPECT_EQ(rx(6), "H.264");
  EXPECT_EQ(tx(7), "1280*720");
  EXPECT_EQ(rx(7), "") << "1280 by 0 is no resolution";
  EXPECT_EQ(tx(8), "1235 kbps");
  EXPECT_EQ(rx(8), "N/A");
  EXPECT_EQ(tx(15), "30.0 fps");
  EXPECT_EQ(rx(15), "25.0 fps");
  // The numbers are zero because audio has no resolution or frame rate row; a configured bitrate
  // of 0 leaves its transmit cell blank.
  ZunaInfoVideoChannel audio = {"audio", "main", TRUE, TRUE, "PCMA", "MP4A-LATM", 0,
                                0,       0,      0,    0,    0,      0};
  zuna_info_view_show_video_channel(view, audio);
  EXPECT_EQ(tx(17), "G.711");
  EXPECT_EQ(rx(17), "AAC-LD");
  EXPECT_EQ(tx(18), "") << "no configured rate";
  EXPECT_EQ(rx(18), "N/A");
  ZunaInfoVideoChannel other = channel("video", "main", TRUE, TRUE);
  other.encoder_name = "H263-1998";
  other.decoder_name = "VP8";
  zuna_info_view_show_video_channel(view, other);
  EXPECT_EQ(tx(6), "H.263+");
  EXPECT_EQ(rx(6), "<unknown codec>");
  // A codec name that becomes null must clear the cell, not leave "H.263+" standing.
  other.encoder_name = nullptr;
  zuna_info_view_show_video_channel(view, other);
  EXPECT_EQ(tx(6), "");
}

TEST_F(ZunauiInfoViewTest, ReceiveAndTransmitStatistics) {
  // Bit rates are in bits per second and losses in tenths of a percent: 1234567 becomes 1235 kbps
  // and 25 becomes 2.5 %. The 3 lost and 997 received packets make "3 of 1000", and the 1000
  // received after error correction with none lost make "0 of 1000".
  ZunaInfoSessionStatistics s = {"video", "main", 1234567, 997, -1, 3, 25, 1000, 0, 0, 12};
  zuna_info_view_show_session_statistics(view, s);
  EXPECT_EQ(tx(9), "1235 kbps");
  EXPECT_EQ(rx(9), "");
  EXPECT_EQ(rx(10), "3 of 1000");
  EXPECT_EQ(rx(11), "2.5 %");
  EXPECT_EQ(rx(12), "0 of 1000");
  EXPECT_EQ(rx(13), "0.0 %");
  EXPECT_EQ(rx(14), "12 ms");
  EXPECT_EQ(tx(10), "") << "the far end's report fills the transmit column";
  // A send rate of -1 blanks the bitrate row in both columns, even though a receive rate of 64000
  // is given. The other -1 values blank just their own cells.
  s.current_send_bitrate = -1;
  s.current_receive_bitrate = 64000;
  s.jitter = -1;
  s.current_fraction_lost = -1;
  zuna_info_view_show_session_statistics(view, s);
  EXPECT_EQ(tx(9), "");
  EXPECT_EQ(rx(9), "");
  EXPECT_EQ(rx(11), "");
  EXPECT_EQ(rx(14), "");
  // Audio rows sit one higher (no resolution).
  ZunaInfoSessionStatistics a = {"audio", "main", 64000, 100, 32000, 1, 5, 100, 0, 0, 20};
  zuna_info_view_show_session_statistics(view, a);
  EXPECT_EQ(tx(19), "64 kbps");
  EXPECT_EQ(rx(19), "32 kbps");
  EXPECT_EQ(rx(20), "1 of 101");
  EXPECT_EQ(rx(24), "20 ms");
  // These statistics carry received before lost, so 997 and 3 give "3 of 1000". They go to the
  // transmit column, and the receive cell of the same row must keep its "1 of 101".
  ZunaInfoStreamStatistics t = {"audio", "main", 997, 3, 25, 7};
  zuna_info_view_show_stream_statistics(view, t);
  EXPECT_EQ(tx(20), "3 of 1000");
  EXPECT_EQ(tx(21), "2.5 %");
  EXPECT_EQ(tx(24), "7 ms");
  EXPECT_EQ(rx(20), "1 of 101");
}

TEST_F(ZunauiInfoViewTest, Encryption) {
  // The rates come in pairs, transmit then receive, followed by the single configured rate and the
  // two cipher suites. They are whole kbps already, unlike the bit rates in the statistics, and
  // are shown undivided.
  ZunaInfoBandwidth b = {2048, 1024, 1920, 960, 1500, nullptr, "AES_CM_128_HMAC_SHA1_80"};
  zuna_info_view_show_bandwidth(view, b);
  EXPECT_EQ(tx(1), "2048 kbps");
  EXPECT_EQ(rx(1), "1024 kbps");
  EXPECT_EQ(tx(2), "1920 kbps");
  EXPECT_EQ(rx(2), "960 kbps");
  EXPECT_EQ(tx(3), "1500 kbps");
  EXPECT_EQ(rx(3), "N/A");
  EXPECT_EQ(tx(4), "");
  EXPECT_EQ(rx(4), "") << "no transmit suite: not encrypted, whatever the far end says";
  b.send_crypto_suite = "AES_CM_256_HMAC_SHA1_80";
  zuna_info_view_show_bandwidth(view, b);
  EXPECT_EQ(tx(4), "AES 256 bit");
  EXPECT_EQ(rx(4), "AES 128 bit");
  // The transmit suite is still set, so this blank comes from the missing receive suite alone and
  // must replace the "AES 128 bit" shown before.
  b.receive_crypto_suite = nullptr;
  zuna_info_view_show_bandwidth(view, b);
  EXPECT_EQ(rx(4), "");
}

TEST_F(ZunauiInfoViewTest, PresentationSectionComesAndGoes) {
  // Taken before the first update; the checks below compare the whole table with it, so a stray
  // write to an unrelated row is caught too.
  std::vector<std::string> before = all_cells();
  // Nothing for a presentation that is not there, nor for application streams.
  ZunaInfoSessionStatistics s = {"video", "presentation", 1000, 1, 1000, 1, 1, 1, 1, 1, 1};
  zuna_info_view_show_session_statistics(view, s);
  ZunaInfoStreamStatistics t = {"video", "presentation", 1, 1, 1, 1};
  zuna_info_view_show_stream_statistics(view, t);
  zuna_info_view_show_video_channel(view, channel("video", "presentation", FALSE, FALSE));
  zuna_info_view_show_video_channel(view, channel("application", "main", TRUE, TRUE));
  s.media_type = "application";
  zuna_info_view_show_session_statistics(view, s);
  EXPECT_EQ(all_cells(), before);

  // A received presentation: eleven rows after the audio section, filled at once.
  zuna_info_view_show_video_channel(view, channel("video", "presentation", FALSE, TRUE));
  // 25 rows plus the header and the ten video labels. Asserted because the label reads below need
  // these rows.
  ASSERT_EQ(clutter_model_get_n_rows(model), 36u);
  EXPECT_EQ(label(25), "*presentation");
  for (guint i = 0; i < 10; i++)
    EXPECT_EQ(label(26 + i), kVideoLabels[i]);
  EXPECT_EQ(rx(26), "H.264");
  // The transmit cell is filled although sending is false: here the two flags bring the section
  // in, they do not hold back a column.
  EXPECT_EQ(tx(27), "1280*720");
  zuna_info_view_show_session_statistics(view, {"video", "presentation", -1, 97, 0, 3, 0, 0,
                                                0, 0, 5});
  EXPECT_EQ(rx(30), "3 of 100");
  EXPECT_EQ(rx(34), "5 ms");
  // Row 14 is the jitter of the main video. The text after the last bar of its saved entry is its
  // old receive cell, so the 5 ms of the presentation must not have landed there.
  EXPECT_EQ(rx(14), before[14].substr(before[14].rfind('|') + 1)) << "video rows untouched";
  // Both directions stopped: the rows go; a second stop changes nothing.
  zuna_info_view_show_video_channel(view, channel("video", "presentation", FALSE, FALSE));
  EXPECT_EQ(clutter_model_get_n_rows(model), 25u);
  zuna_info_view_show_video_channel(view, channel("video", "presentation", FALSE, FALSE));
  EXPECT_EQ(all_cells(), before);
  // It can come again.
  zuna_info_view_show_video_channel(view, channel("video", "presentation", TRUE, FALSE));
  // Sending alone is enough to bring the section back, as receiving alone was before.
  EXPECT_EQ(clutter_model_get_n_rows(model), 36u);
}

// A ClutterText under `actor` showing `text`, or NULL.
ClutterActor *find_text(ClutterActor *actor, const std::string &text) {
  // The actor is tested before its children, so with several matches the first in depth-first
  // order is returned. Hidden actors are found as well.
  if (CLUTTER_IS_TEXT(actor) && text == clutter_text_get_text(CLUTTER_TEXT(actor)))
    return actor;
  for (ClutterActor *c = clutter_actor_get_first_child(actor); c;
       c = clutter_actor_get_next_sibling(c))
    if (ClutterActor *found = find_text(c, text))
      return found;
  return nullptr;
}

TEST_F(ZunauiInfoViewTest, TableShownInThreeColumns) {
  zuna_info_view_show_video_channel(view, channel("video", "main", TRUE, TRUE));
  zuna_info_view_show_video_channel(view, channel("video", "presentation", FALSE, TRUE));
  gfloat w = 0, h = 0;
  clutter_actor_get_preferred_size(panel, nullptr, nullptr, &w, &h);
  // 150 for the labels plus twice 100 for the value columns.
  ASSERT_GE(w, 350);
  ClutterActorBox box = {0, 0, w, h};
  clutter_actor_allocate(panel, &box, CLUTTER_ALLOCATION_NONE);
  ClutterActor *transmit = find_text(panel, "Transmit"), *receive = find_text(panel, "Receive");
  ASSERT_NE(transmit, nullptr);
  ASSERT_NE(receive, nullptr);
  // "H.264" stands in both value columns; the search meets the transmit one first. "1280*720" can
  // come only from the transmit column, since the receive size has a zero height.
  ClutterActor *codec = find_text(panel, "H.264"), *size = find_text(panel, "1280*720");
  ASSERT_NE(codec, nullptr);
  ASSERT_NE(size, nullptr);
  gfloat tx_x, rx_x, codec_x, size_x, y;
  // Transformed positions are relative to the stage, so texts nested at different depths can be
  // compared directly.
  clutter_actor_get_transformed_position(transmit, &tx_x, &y);
  clutter_actor_get_transformed_position(receive, &rx_x, &y);
  clutter_actor_get_transformed_position(codec, &codec_x, &y);
  clutter_actor_get_transformed_position(size, &size_x, &y);
  // Label 150 wide, then transmit and receive 100 each.
  EXPECT_NEAR(rx_x - tx_x, 100, 1);
  EXPECT_NEAR(codec_x, tx_x, 1);
  EXPECT_NEAR(size_x, tx_x, 1);
  EXPECT_NE(find_text(panel, "Presentation"), nullptr) << "the section's rows are shown too";
}

// A row whose values change keeps its label's text, not the number naming it.
TEST_F(ZunauiInfoViewTest, LabelsKeepTheirTextsWhenTheirRowsChange) {
  zuna_info_view_show_video_channel(view, channel("video", "main", TRUE, TRUE));
  ASSERT_NE(find_text(panel, "1280*720"), nullptr) << "the row was refreshed";
  // The model stores each label as a quark. If a refresh wrote that number as text, the row would
  // show its decimal digits, which is what this looks for.
  for (const char *name : {"protocol", "resolution"})
    EXPECT_EQ(find_text(panel, std::to_string(g_quark_from_string(name))), nullptr) << name;
  EXPECT_NE(find_text(panel, "Protocol"), nullptr);
  EXPECT_NE(find_text(panel, "Resolution"), nullptr);
}

TEST_F(ZunauiInfoViewTest, ShowHideAndClose) {
  // The test keeps a reference of its own, because hiding takes the view off the stage and would
  // otherwise drop the last one.
  ClutterActor *own = g_object_ref_sink(zunaui_info_view_new(stage));
  zuna_info_view_show(ZUNA_INFO_VIEW(own));
  EXPECT_EQ(clutter_actor_get_parent(own), stage);
  zuna_info_view_hide(ZUNA_INFO_VIEW(own));
  EXPECT_EQ(clutter_actor_get_parent(own), nullptr);
  auto *presenter = TEST_INFO_PRESENTER(g_object_new(TEST_TYPE_INFO_PRESENTER, nullptr));
  zuna_info_view_set_presenter(ZUNA_INFO_VIEW(own),
                               ZUNA_INTERFACE_INFO_PRESENTER(presenter));
  // Closing goes from the overlay to the presenter set on the info view, which counts it.
  EXPECT_TRUE(zunaui_overlay_close(ZUNAUI_OVERLAY(own)));
  EXPECT_EQ(presenter->closes, 1);
  clutter_actor_destroy(own);
  g_object_unref(own);
  g_object_unref(presenter);
}

// The table in the "conference-info" frame, centred across it from the top of its inside.
TEST_F(ZunauiInfoViewTest, TableInsideTheTitledFrame) {
  // Asserted first because the calls below treat the panel as an overlay.
  ASSERT_TRUE(ZUNAUI_IS_OVERLAY_BIN(panel));
  guint title = 0;
  gboolean closeable = FALSE;
  ZunauiAlignment across, down;
  g_object_get(panel, "title-resource", &title, "closeable", &closeable, "horizontal-align",
               &across, "vertical-align", &down, nullptr);
  EXPECT_STREQ(g_quark_to_string(title), "conference-info");
  EXPECT_TRUE(closeable);
  EXPECT_EQ(across, ZUNAUI_ALIGNMENT_CENTER);
  EXPECT_EQ(down, ZUNAUI_ALIGNMENT_NEAR);
  EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(named(panel, "overlay-title"))),
               "Conference information");

  ClutterActor *list = named(panel, "list-view");
  gfloat table_w = 0, table_h = 0, w = 0, h = 0;
  clutter_actor_get_preferred_size(list, nullptr, nullptr, &table_w, &table_h);
  clutter_actor_get_preferred_size(panel, nullptr, nullptr, &w, &h);
  // Starting from an empty box, FALSE grows it outwards by the frame, so its width and height are
  // what the frame adds around the content. The panel's height is exactly that plus the table; its
  // width may be larger.
  ClutterActorBox frame = {0, 0, 0, 0};
  zunaui_overlay_get_content_box(ZUNAUI_OVERLAY(panel), &frame, FALSE);
  // Wide enough for the frame, the title and the close button beside the table.
  EXPECT_GE(w, table_w + frame.x2 - frame.x1);
  EXPECT_EQ(h, table_h + (frame.y2 - frame.y1));
  // Given 100 pixels more than it asks for, both ways.
  allocate(panel, 0, 0, w + 100, h + 100);
  // With TRUE the same call works the other way, shrinking the outer box in place to the room
  // inside the frame.
  ClutterActorBox inside = {0, 0, w + 100, h + 100};
  zunaui_overlay_get_content_box(ZUNAUI_OVERLAY(panel), &inside, TRUE);
  ClutterActorBox table = box_of(list);
  EXPECT_EQ(table.y1, inside.y1);
  EXPECT_NEAR((table.x1 + table.x2) / 2, (inside.x1 + inside.x2) / 2, 1);
  // The extra 100 pixels go to the space around the table, which keeps its preferred width.
  EXPECT_EQ(table.x2 - table.x1, table_w);
}

// The close button asks the presenter once and leaves the panel in place for it to hide.
TEST_F(ZunauiInfoViewTest, CloseButtonAsksThePresenterOnce) {
  auto *presenter = TEST_INFO_PRESENTER(g_object_new(TEST_TYPE_INFO_PRESENTER, nullptr));
  zuna_info_view_set_presenter(view, ZUNA_INTERFACE_INFO_PRESENTER(presenter));
  int destroyed = 0;
  // Swapped, so the handler gets the counter's address as its first argument. The plus sign turns
  // the lambda into the plain function pointer that G_CALLBACK can cast.
  g_signal_connect_swapped(panel, "destroy", G_CALLBACK(+[](int *n) { ++*n; }), &destroyed);
  ClutterActor *close = named(panel, "overlay-close");
  EXPECT_TRUE(send(close, CLUTTER_BUTTON_RELEASE, close));
  EXPECT_EQ(presenter->closes, 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(clutter_actor_get_parent(panel), stage);
  // Hidden by its presenter: a release on a hidden panel asks nothing.
  clutter_actor_hide(panel);
  // The return value is left unchecked; what counts is that the presenter is not asked again.
  send(close, CLUTTER_BUTTON_RELEASE, close);
  EXPECT_EQ(presenter->closes, 1);
  // The handler points at a local variable, so it must go before the test returns, or a later
  // destruction of the panel would write to a dead stack frame.
  g_signal_handlers_disconnect_by_data(panel, &destroyed);
  g_object_unref(presenter);
}

}  // namespace
