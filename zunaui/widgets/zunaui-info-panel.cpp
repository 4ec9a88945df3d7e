// Rows are made once; the presentation section is appended after the audio section when a
// presentation starts and taken out when it stops. Updates only write cells.

#include "zunaui-info-panel.h"

#include <cstring>
#include <string>

#include "zunaui-data-view-ui.h"
#include "zunaui-info-format.h"
#include "zunaui-list-item-factory-default.h"
#include "zunaui-list-view.h"
#include "zunaui-view.h"

namespace info = zunaui::info;

namespace {

// Shows call figures as a list of labelled rows with a transmit and a receive cell, fed by a
// presenter through the ZunaInfoView interface. The instance init fills the model with the fixed
// sections, and apply_resources later connects that model to the list. From then on each update
// finds its section's header row, adds an offset and overwrites text cells there. Row numbers are
// the shared state: the constants, the row tables, the offset tables and the stored header rows
// must agree, or figures land beside the wrong label.
constexpr guint kGeneral = 0, kVideo = 5, kAudio = 16, kPresentation = 25;
constexpr guint kTx = ZUNAUI_INFO_VIEW_COLUMN_TX, kRx = ZUNAUI_INFO_VIEW_COLUMN_RX;

struct Row {
  const char *label;
  gboolean header;
};

// The position in this table is the row offset that info_show_bandwidth writes to with g + 1 to g
// + 4, so a row added or moved here must be followed there.
constexpr Row kGeneralRows[] = {{"general", TRUE},
                                {"max-bitrate", FALSE},
                                {"signaled-bitrate", FALSE},
                                {"configured-bitrate", FALSE},
                                {"encryption", FALSE}};
// The video section; the presentation section is the same under its own header.
constexpr Row kVideoRows[] = {{"video", TRUE},
                              {"protocol", FALSE},
                              {"resolution", FALSE},
                              {"configured-bitrate", FALSE},
                              {"bitrate", FALSE},
                              {"total-packet-loss", FALSE},
                              {"current-packet-loss", FALSE},
                              {"post-fec-total-packet-loss", FALSE},
                              {"post-fec-current-packet-loss", FALSE},
                              {"jitter", FALSE},
                              {"frame-rate", FALSE}};
constexpr Row kAudioRows[] = {{"audio", TRUE},
                              {"protocol", FALSE},
                              {"configured-bitrate", FALSE},
                              {"bitrate", FALSE},
                              {"total-packet-loss", FALSE},
                              {"current-packet-loss", FALSE},
                              {"post-fec-total-packet-loss", FALSE},
                              {"post-fec-current-packet-loss", FALSE},
                              {"jitter", FALSE}};
constexpr guint kVideoRowCount = G_N_ELEMENTS(kVideoRows);

// Rows of a section after its header. Audio has no resolution or frame rate, so its rows
// from the configured bitrate on sit one higher.
struct Offsets {
  // Each field is added to a section's header row. For video, whose header is row 5, total_loss 5
  // gives row 10; for audio at row 16, jitter 8 gives row 24, the last fixed row.
  guint protocol, resolution, configured, bitrate, total_loss, current_loss, fec_total_loss,
      fec_current_loss, jitter, frame_rate;
};
constexpr Offsets kVideoOffsets = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// Marks a row the section does not have. It must be tested before the addition: unsigned
// arithmetic wraps, so audio's 16 + kNone would be 15, the video section's frame-rate row.
constexpr guint kNone = G_MAXUINT;
constexpr Offsets kAudioOffsets = {1, kNone, 2, 3, 4, 5, 6, 7, 8, kNone};

}  // namespace

struct _ZunauiInfoView {
  ZunauiOverlayBin parent_instance;
  ZunaInterfaceInfoPresenter *presenter;  // not owned
  ClutterActor *container;                // not owned
  ClutterModel *model;
  ClutterActor *list;                         // the bin's child
  // The header rows are stored as numbers, not iterators, so they hold only while no rows are
  // inserted or removed above them. 0 can mean "none" for the presentation because row 0 is always
  // the general header.
  guint general, video, audio, presentation;  // header rows; presentation 0: none
};

static void zunaui_info_view_view_init(ZunaInfoViewInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiInfoView, zunaui_info_view, ZUNAUI_TYPE_OVERLAY_BIN,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INFO_VIEW, zunaui_info_view_view_init))

// Inserts a section's rows at `at`, its header labelled `title` (NULL: the rows' own).
static void insert_rows(ClutterModel *model, guint at, const Row *rows, guint count,
                        const char *title = nullptr) {
  // Rows go in top to bottom, each right after the one before, so the table order is kept. The
  // label is stored as a quark, which keeps the pointer it is given; labels and `title` must
  // therefore be static strings, as the literals here are.
  for (guint i = 0; i < count; i++)
    clutter_model_insert(model, at + i, ZUNAUI_INFO_VIEW_COLUMN_TEXT_RESOURCE,
                         g_quark_from_static_string(i == 0 && title ? title : rows[i].label), kTx,
                         "", kRx, "", ZUNAUI_INFO_VIEW_COLUMN_HEADER, rows[i].header, -1);
}

static void set_cell(ZunauiInfoView *self, guint row, guint column, const std::string &text) {
  // Only the two text columns may be written here: the others hold a quark and a boolean, and a
  // string passed for them would be read as the wrong type.
  g_assert(column == kTx || column == kRx);
  ClutterModelIter *iter = clutter_model_get_iter_at_row(self->model, row);
  // A row past the end of the model has no iterator, so a wrong offset stops the program here
  // instead of being ignored.
  g_assert(iter != NULL);
  clutter_model_iter_set(iter, column, text.c_str(), -1);
  // The iterator was returned with a reference of its own, which is released after each write.
  g_object_unref(iter);
}

static void set_cells(ZunauiInfoView *self, guint row, const std::string &tx,
                      const std::string &rx) {
  set_cell(self, row, kTx, tx);
  set_cell(self, row, kRx, rx);
}

// The header row of the section an update is for and its offsets; FALSE when the update
// has no section (application streams, or the presentation while there is none).
static gboolean section_of(ZunauiInfoView *self, const char *type, const char *role, guint *row,
                           const Offsets **offsets) {
  // A missing or unknown type or role logs a critical message and yields FALSE, while the expected
  // cases without a section return FALSE silently. `row` and `offsets` may be left unset on FALSE,
  // so callers must return without reading them.
  g_return_val_if_fail(type != nullptr && role != nullptr, FALSE);
  if (std::strcmp(type, "application") == 0)
    return FALSE;
  // Audio has a single section, so its role is not compared; video needs the role to choose
  // between the main picture and the presentation.
  if (std::strcmp(type, "audio") == 0) {
    *row = self->audio;
    *offsets = &kAudioOffsets;
    return TRUE;
  }
  g_return_val_if_fail(std::strcmp(type, "video") == 0, FALSE);
  *offsets = &kVideoOffsets;
  if (std::strcmp(role, "main") == 0) {
    *row = self->video;
    return TRUE;
  }
  g_return_val_if_fail(std::strcmp(role, "presentation") == 0, FALSE);
  *row = self->presentation;
  return self->presentation != 0;
}

// Made only by zunaui_info_view_new, which hands the bin the list.
static void zunaui_info_view_constructed(GObject *object) {
  G_OBJECT_CLASS(zunaui_info_view_parent_class)->constructed(object);
  auto *self = ZUNAUI_INFO_VIEW(object);
  // GObject runs constructed after the construct properties are set but before the ordinary ones,
  // so the list is found here only if "child" is a construct property of the bin.
  self->list = zunaui_overlay_bin_get_child(ZUNAUI_OVERLAY_BIN(self));
  g_assert(self->list != NULL && ZUNAUI_IS_LIST_VIEW(self->list));
}

static void zunaui_info_view_dispose(GObject *object) {
  auto *self = ZUNAUI_INFO_VIEW(object);
  // The list is a child: the actor's own dispose destroys it.
  self->list = nullptr;
  // Dispose can run more than once; clearing the pointer along with the reference makes a second
  // run harmless. The presenter is only forgotten, since no reference to it is held.
  g_clear_object(&self->model);
  self->presenter = nullptr;
  G_OBJECT_CLASS(zunaui_info_view_parent_class)->dispose(object);
}

// Section headers are underlined and set 20 pixels apart from the section above.
static void header_underline(const GValue *header, GValue *underline) {
  g_value_init(underline, G_TYPE_BOOLEAN);
  g_value_set_boolean(underline, g_value_get_boolean(header));
}

static void header_padding(const GValue *header, GValue *padding) {
  // Ordinary rows leave `padding` uninitialised, so no padding value is given for them, whereas
  // the underline is set to TRUE or FALSE for every row.
  if (!g_value_get_boolean(header))
    return;
  g_value_init(padding, G_TYPE_FLOAT);
  g_value_set_float(padding, 20);
}

static void zunaui_info_view_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_info_view_parent_class)->apply_resources(actor, manager);
  auto *self = ZUNAUI_INFO_VIEW(actor);
  auto *list = ZUNAUI_LIST_VIEW(self->list);
  ZunauiListItemFactory *factory = zunaui_list_item_factory_default_new();
  g_object_set(factory, "resource-manager", manager, nullptr);
  zunaui_list_view_set_factory(list, factory);
  g_object_unref(factory);
  zunaui_list_view_show_header(list, TRUE);
  zunaui_list_view_add_row_property(list, "header", "underline", header_underline);
  zunaui_list_view_add_row_property(list, "header", "padding-top", header_padding);
  // This column holds a quark instead of text, so it needs the factory's resource-text functions;
  // the two cell columns hold plain strings and name no functions of their own.
  zunaui_list_view_add_column(list, nullptr, ZUNAUI_INFO_VIEW_COLUMN_TEXT_RESOURCE, 150, 0,
                              zunaui_list_item_factory_default_create_resource_text,
                              zunaui_list_item_factory_default_update_resource_text);
  zunaui_list_view_add_column(list, nullptr, kTx, 100, g_quark_from_static_string("transmit"),
                              nullptr, nullptr);
  zunaui_list_view_add_column(list, nullptr, kRx, 100, g_quark_from_static_string("receive"),
                              nullptr, nullptr);
  // The model comes last, when the factory, the row properties and the columns are already in
  // place.
  zunaui_data_view_ui_set_data_model(ZUNAUI_DATA_VIEW_UI(self->list), self->model);
}

// The panel is not destroyed: its presenter hides it and keeps it for the next time.
static gboolean zunaui_info_view_close(ZunauiOverlay *overlay) {
  auto *self = ZUNAUI_INFO_VIEW(overlay);
  // set_presenter must have been called with a presenter before the panel can be closed; after
  // dispose the pointer is NULL again.
  g_assert(self->presenter != NULL);
  zuna_interface_info_presenter_close(self->presenter);
  return TRUE;
}

static void zunaui_info_view_class_init(ZunauiInfoViewClass *klass) {
  G_OBJECT_CLASS(klass)->constructed = zunaui_info_view_constructed;
  G_OBJECT_CLASS(klass)->dispose = zunaui_info_view_dispose;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_info_view_apply_resources;
  ZUNAUI_OVERLAY_CLASS(klass)->close = zunaui_info_view_close;
}

static void zunaui_info_view_init(ZunauiInfoView *self) {
  // The order of these columns must match the ZUNAUI_INFO_VIEW_COLUMN_ values used for every
  // insert and write. The names count too: the row properties look up "header" by its name.
  self->model = clutter_list_model_new(4, G_TYPE_UINT, "text-resource", G_TYPE_STRING, "tx",
                                       G_TYPE_STRING, "rx", G_TYPE_BOOLEAN, "header");
  // Each section starts where the previous one ends: 5 general rows put video at 5, 11 video rows
  // put audio at 16, and 9 audio rows bring the model to 25. A change in a table's length has to
  // be carried into the constants.
  insert_rows(self->model, kGeneral, kGeneralRows, G_N_ELEMENTS(kGeneralRows));
  insert_rows(self->model, kVideo, kVideoRows, kVideoRowCount);
  insert_rows(self->model, kAudio, kAudioRows, G_N_ELEMENTS(kAudioRows));
  self->general = kGeneral;
  self->video = kVideo;
  self->audio = kAudio;
  self->presentation = 0;
}

static void info_set_presenter(ZunaInfoView *view, ZunaInterfaceInfoPresenter *presenter) {
  ZUNAUI_INFO_VIEW(view)->presenter = presenter;
}

static void info_show(ZunaInfoView *view) {
  zunaui_view_add_to_container(CLUTTER_ACTOR(view), ZUNAUI_INFO_VIEW(view)->container);
}

static void info_hide(ZunaInfoView *view) {
  zunaui_view_remove_from_container(CLUTTER_ACTOR(view), ZUNAUI_INFO_VIEW(view)->container);
}

static void info_show_bandwidth(ZunaInfoView *view, ZunaInfoBandwidth b) {
  auto *self = ZUNAUI_INFO_VIEW(view);
  const guint g = self->general;
  // These rates are taken as kbit/s and printed unchanged, unlike the bitrates in the statistics
  // and channel updates, which are in bit/s and get rounded.
  set_cells(self, g + 1, info::kbps(b.max_send_rate), info::kbps(b.max_receive_rate));
  set_cells(self, g + 2, info::kbps(b.signalled_send_rate), info::kbps(b.signalled_receive_rate));
  set_cells(self, g + 3, info::kbps(b.current_send_rate), "N/A");
  // Without a suite of our own the call is not encrypted, whatever the far end uses.
  if (!b.send_crypto_suite)
    set_cells(self, g + 4, "", "");
  else
    set_cells(self, g + 4, info::cipher_display_name(b.send_crypto_suite),
              info::cipher_display_name(b.receive_crypto_suite));
}

static void info_show_session_statistics(ZunaInfoView *view, ZunaInfoSessionStatistics s) {
  auto *self = ZUNAUI_INFO_VIEW(view);
  guint row;
  const Offsets *o;
  if (!section_of(self, s.media_type, s.label, &row, &o))
    return;
  // A negative rate means there is no figure. Without a send rate both cells are emptied, whatever
  // the receive rate is; with one, a negative receive rate empties only its own cell.
  if (s.current_send_bitrate < 0)
    set_cells(self, row + o->bitrate, "", "");
  else
    set_cells(self, row + o->bitrate, info::rounded_kbps(s.current_send_bitrate),
              s.current_receive_bitrate < 0 ? "" : info::rounded_kbps(s.current_receive_bitrate));
  // Losses and jitter from the session go to the receive column, while info_show_stream_statistics
  // fills the transmit column of the same rows, so neither update overwrites the other.
  set_cell(self, row + o->total_loss, kRx, info::loss_count(s.packets_lost, s.packets_received));
  set_cell(self, row + o->current_loss, kRx, info::loss_percent(s.current_fraction_lost));
  set_cell(self, row + o->fec_total_loss, kRx,
           info::loss_count(s.post_fec_packets_lost, s.post_fec_packets_received));
  set_cell(self, row + o->fec_current_loss, kRx,
           info::loss_percent(s.post_fec_current_fraction_lost));
  set_cell(self, row + o->jitter, kRx, info::jitter(s.jitter));
}

static void info_show_stream_statistics(ZunaInfoView *view, ZunaInfoStreamStatistics s) {
  auto *self = ZUNAUI_INFO_VIEW(view);
  guint row;
  const Offsets *o;
  if (!section_of(self, s.media_type, s.label, &row, &o))
    return;
  // There are no post-FEC figures in this update, so the transmit cells of those two rows keep the
  // empty text they were inserted with.
  set_cell(self, row + o->total_loss, kTx, info::loss_count(s.packets_lost, s.packets_received));
  set_cell(self, row + o->current_loss, kTx, info::loss_percent(s.fraction_lost));
  set_cell(self, row + o->jitter, kTx, info::jitter(s.jitter));
}

// Audio channels come through here as well. For a presentation the rows must be added or removed
// before section_of is called, because that looks up the header row stored here.
static void info_show_video_channel(ZunaInfoView *view, ZunaInfoVideoChannel c) {
  auto *self = ZUNAUI_INFO_VIEW(view);
  g_return_if_fail(c.media_type != nullptr && c.label != nullptr);
  if (std::strcmp(c.media_type, "video") == 0 && std::strcmp(c.label, "presentation") == 0) {
    if (!c.sending && !c.receiving) {
      if (self->presentation) {
        // The same index is removed each time because the rows below move up by one; 11 removals
        // take out the header and its 10 rows.
        for (guint i = 0; i < kVideoRowCount; i++)
          clutter_model_remove(self->model, self->presentation);
        self->presentation = 0;
      }
      return;
    }
    // Later updates for a running presentation reuse its rows, so the section is never inserted
    // twice. The row count is read before inserting: with 25 fixed rows the header becomes row 25.
    // Being last, the section can come and go without moving the other headers.
    if (!self->presentation) {
      // After the audio section, the last one.
      self->presentation = clutter_model_get_n_rows(self->model);
      insert_rows(self->model, self->presentation, kVideoRows, kVideoRowCount, "presentation");
    }
  }
  guint row;
  const Offsets *o;
  if (!section_of(self, c.media_type, c.label, &row, &o))
    return;
  set_cells(self, row + o->protocol, info::codec_display_name(c.encoder_name),
            info::codec_display_name(c.decoder_name));
  if (o->resolution != kNone)
    set_cells(self, row + o->resolution, info::resolution(c.send_width, c.send_height),
              info::resolution(c.receive_width, c.receive_height));
  // A configured rate of 0 or less leaves the transmit cell empty instead of showing "0 kbps".
  set_cells(self, row + o->configured,
            c.current_send_rate > 0 ? info::rounded_kbps(c.current_send_rate) : "", "N/A");
  if (o->frame_rate != kNone)
    set_cells(self, row + o->frame_rate, info::frame_rate(c.send_frame_rate),
              info::frame_rate(c.receive_frame_rate));
}

// The functions above are static, so code outside reaches them through this table.
static void zunaui_info_view_view_init(ZunaInfoViewInterface *iface) {
  iface->set_presenter = info_set_presenter;
  iface->show = info_show;
  iface->hide = info_hide;
  iface->show_bandwidth = info_show_bandwidth;
  iface->show_session_statistics = info_show_session_statistics;
  iface->show_stream_statistics = info_show_stream_statistics;
  iface->show_video_channel = info_show_video_channel;
}

ClutterActor *zunaui_info_view_new(ClutterActor *container) {
  ClutterActor *list = zunaui_list_view_new();
  clutter_actor_set_name(list, "list-view");
  auto *self = ZUNAUI_INFO_VIEW(g_object_new(
      ZUNAUI_TYPE_INFO_VIEW, "title-resource", guint{g_quark_from_static_string("conference-info")},
      "child", list, "horizontal-align", ZUNAUI_ALIGNMENT_CENTER, "vertical-align",
      ZUNAUI_ALIGNMENT_NEAR, nullptr));
  // The container is stored only after construction, so nothing that runs inside g_object_new may
  // rely on it.
  self->container = container;
  return CLUTTER_ACTOR(self);
}

ClutterModel *zunaui_info_view_get_model(ZunauiInfoView *view) {
  g_return_val_if_fail(ZUNAUI_IS_INFO_VIEW(view), nullptr);
  // No reference is added for the caller, who must take one to keep the model longer than the
  // view. After dispose this returns NULL.
  return view->model;
}
