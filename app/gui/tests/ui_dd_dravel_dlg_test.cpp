// The game window on the X server: layout, Play / Pause, keys on release, game over, the cell
// pictures and closing.
#include "dravel_dlg.h"
#include "gui_events.h"
#include "png_resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace Rux::GUI;
using namespace Rux::GUI::Dialog;
using namespace Rux::GUI::Testing;
namespace Dravel = Rux::Games::Dravel;

namespace
{
// Hands out the given pieces in turn.
class SequencePlay : public Dravel::StandardGamePlay
{
public:
  explicit SequencePlay(std::string blocks) : blocks_(std::move(blocks)) {}
  std::unique_ptr<Dravel::Piece> new_piece() override
  {
    return Dravel::Pieces::make_piece(blocks_[next_++ % blocks_.size()]);
  }

private:
  std::string blocks_;
  size_t next_ = 0;
};

class TestDlg : public DravelDlg
{
public:
  TestDlg(const char *blocks, bool *deleted)
    : DravelDlg(std::make_unique<SequencePlay>(blocks)), deleted_(deleted)
  {
  }
  ~TestDlg() override
  {
    if (deleted_)
      *deleted_ = true;
  }

private:
  bool *deleted_;
};

// Saved for the CI artefacts when UI_DD_SHOTS names a folder.
void keep_shot(const Cairo::RefPtr<Cairo::ImageSurface> &s, const std::string &name)
{
  if (const char *dir = std::getenv("UI_DD_SHOTS")) {
    g_mkdir_with_parents(dir, 0755);
    s->write_to_png(std::string(dir) + "/" + name + ".png");
  }
}

// Whether any pixel of the area differs from its first pixel.
bool inked(const Cairo::RefPtr<Cairo::ImageSurface> &s, int x0, int y0, int w, int h)
{
  const uint32_t first = pixel(s, x0, y0);
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      if (pixel(s, x, y) != first)
        return true;
  return false;
}

uint32_t frame_colour(int colour)
{
  static const auto image = Rux::load_png_resource_bitmap(24591);
  const int fw = image->get_width() / 7;
  return pixel(image, (colour - 1) * fw + fw / 2, image->get_height() / 2);
}

class DravelDlgTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }

  TestDlg *open(const char *blocks)
  {
    dlg = new TestDlg(blocks, &deleted);
    dlg->show(nullptr, true, true);
    EXPECT_TRUE(pump_until([&] { return dlg->surface && dlg->get_allocated_width() == 348; }));
    return dlg;
  }
  void TearDown() override
  {
    if (dlg && !deleted) {
      dlg->close();
      EXPECT_TRUE(pump_until([&] { return deleted; }));
    }
  }
  void release(guint key)
  {
    send_key(*dlg, GDK_KEY_RELEASE, key);
    pump();
  }
  int band() const { return dravel_band_height(measure_dialog_base(get_default_gui_font())); }
  // The board's cell (row, column) centre in window pixels.
  uint32_t board_pixel(int row, int column)
  {
    dlg->redraw();
    return pixel(dlg->surface, 104 + column * 24 + 12, band() + row * 24 + 12);
  }

  TestDlg *dlg = nullptr;
  bool deleted = false;
};
}  // namespace

TEST(DravelLayout, WindowCentredOnTheOwnerAndBandsFromDialogUnits)
{
  // 6 x 13 base: band = 15 vu (24) + 2 = 26; 12 hu = 18, 4 hu = 6, 60 hu = 90, 8 vu = 13.
  const DialogBase base{6, 13};
  EXPECT_EQ(dravel_band_height(base), 26);
  const DravelLayout l = layout_dravel(base, Rect{100, 50, 901, 651});
  const int w = 348, h = 4 + 26 + 26 + 528;
  EXPECT_EQ(l.window, (Rect{100 + (801 - w) / 2, 50 + (601 - h) / 2, 100 + (801 - w) / 2 + w,
                            50 + (601 - h) / 2 + h}));
  EXPECT_EQ(l.close.x, w - 18 - 8);
  EXPECT_EQ(l.close.y, (26 - 13) / 2);
  EXPECT_EQ(l.close.width, 18);
  EXPECT_EQ(l.close.height, 13);
  EXPECT_EQ(l.link.x, w - 4 - 6 - 90);
  EXPECT_EQ(l.link.y, h - 4 - 26 + (26 - 13) / 2);
  EXPECT_EQ(l.link.width, 90);
}

TEST_F(DravelDlgTest, EnterStartsThenPausesWithPreviewAndScoreShown)
{
  open("IO");
  EXPECT_EQ(dlg->get_title(), "Dravel");
  EXPECT_EQ(dlg->get_allocated_height(), 4 + 2 * band() + 528);
  EXPECT_TRUE(dlg->paused());
  EXPECT_EQ(dlg->board().current_piece(), nullptr);
  dlg->redraw();
  keep_shot(dlg->surface, "game-idle");
  // "Game Over" over the board, nothing in the preview or the score panel.
  EXPECT_TRUE(inked(dlg->surface, 104, band(), 240, 528));
  EXPECT_FALSE(inked(dlg->surface, 4, band() + 4, 96, 96 + 200));

  release(GDK_KEY_Return);
  ASSERT_TRUE(pump_until([&] { return !dlg->paused(); }));
  ASSERT_NE(dlg->board().current_piece(), nullptr);
  EXPECT_EQ(dlg->fall_timer_interval(), 758u);

  release(GDK_KEY_Return);
  ASSERT_TRUE(pump_until([&] { return dlg->paused(); }));
  EXPECT_EQ(dlg->fall_timer_interval(), 0u);
  dlg->redraw();
  keep_shot(dlg->surface, "game-paused");
  // The next piece, an O, fills preview cells (0, 1) and (1, 1) in the O's colour.
  uint8_t grid[16];
  dlg->board().next_piece()->get_shape(grid);
  for (int i = 0; i < 16; ++i)
    if (grid[i]) {
      EXPECT_EQ(pixel(dlg->surface, 4 + (i % 4) * 24 + 12, band() + 4 + (i / 4) * 24 + 12),
                frame_colour(grid[i]));
    }
  EXPECT_TRUE(inked(dlg->surface, 4, band() + 104, 96, 60));
  // "Pause" in place of the board: the falling I at the top is not drawn.
  const uint32_t background = board_pixel(21, 0);
  EXPECT_EQ(board_pixel(0, 4), background);
  EXPECT_TRUE(inked(dlg->surface, 104, band() + 240, 240, 48));
}

TEST_F(DravelDlgTest, KeysActOnReleaseOnlyAndNotWhilePaused)
{
  open("T");
  dlg->play_pause();
  const int x = dlg->board().piece_x();
  for (int i = 0; i < 5; ++i)
    send_key(*dlg, GDK_KEY_PRESS, GDK_KEY_Left);
  pump();
  EXPECT_EQ(dlg->board().piece_x(), x);
  release(GDK_KEY_Left);
  EXPECT_EQ(dlg->board().piece_x(), x - 1);
  release(GDK_KEY_Right);
  release(GDK_KEY_Right);
  EXPECT_EQ(dlg->board().piece_x(), x + 1);
  const uint8_t rotation = dlg->board().current_piece()->rotation();
  release(GDK_KEY_Down);
  EXPECT_EQ(dlg->board().current_piece()->rotation(), (rotation + 1) % 4);
  release(GDK_KEY_Up);
  EXPECT_EQ(dlg->board().current_piece()->rotation(), rotation);

  dlg->play_pause();
  ASSERT_TRUE(dlg->paused());
  release(GDK_KEY_Left);
  release(GDK_KEY_space);
  EXPECT_EQ(dlg->board().piece_x(), x + 1);
  EXPECT_EQ(dlg->board().locks(), 0u);
}

TEST_F(DravelDlgTest, HardDropDrawsCellsFromThePictureAndTheTimerDrops)
{
  open("IO");
  dlg->play_pause();
  const auto *first = dlg->board().current_piece();
  uint8_t grid[16];
  first->get_shape(grid);
  int colour = 0;
  for (uint8_t g : grid)
    colour = g ? g : colour;
  release(GDK_KEY_space);
  ASSERT_EQ(dlg->board().locks(), 1u);
  // The four cells the I left, each in the I's frame of the picture.
  int filled = 0;
  for (int row = 0; row < 22; ++row)
    for (int column = 0; column < 10; ++column)
      if (dlg->board().cells()[row][column]) {
        ++filled;
        EXPECT_EQ(board_pixel(row, column), frame_colour(colour)) << row << "," << column;
      }
  EXPECT_EQ(filled, 4);
  keep_shot(dlg->surface, "game-running");

  // The fall timer moves the next piece down by itself.
  const int y = dlg->board().piece_y();
  EXPECT_TRUE(pump_until([&] { return dlg->board().piece_y() > y; }, 10000));
}

TEST_F(DravelDlgTest, GameOverShowsGameOverAndTheNextGameStartsAtZero)
{
  open("O");
  dlg->play_pause();
  // O pieces stacked in the same two columns reach the top; the end is noticed by a step.
  for (int i = 0; i < 40 && dlg->board().current_piece(); ++i) {
    release(GDK_KEY_space);
    dlg->game_step();
  }
  ASSERT_EQ(dlg->board().current_piece(), nullptr);
  EXPECT_TRUE(dlg->paused());
  EXPECT_EQ(dlg->fall_timer_interval(), 0u);
  EXPECT_EQ(dlg->game_play().score(), 0);
  dlg->redraw();
  keep_shot(dlg->surface, "game-over");
  EXPECT_FALSE(inked(dlg->surface, 4, band() + 4, 96, 300));
  EXPECT_TRUE(inked(dlg->surface, 104, band(), 240, 528));

  release(GDK_KEY_Return);
  ASSERT_TRUE(pump_until([&] { return !dlg->paused(); }));
  EXPECT_EQ(dlg->game_play().score(), 0);
  EXPECT_EQ(dlg->game_play().level(), 1);
  EXPECT_EQ(dlg->game_play().lines(), 0);
  for (const auto &row : dlg->board().cells())
    for (uint8_t c : row)
      EXPECT_EQ(c, 0);
}

TEST_F(DravelDlgTest, EscapeAndTheCloseButtonDeleteTheWindow)
{
  open("I");
  release(GDK_KEY_Escape);
  EXPECT_TRUE(pump_until([&] { return deleted; }));

  deleted = false;
  open("I");
  const RectF b = dlg->close_button.bounds;
  send_button(*dlg, GDK_BUTTON_PRESS, b.x + b.width / 2, b.y + b.height / 2);
  send_button(*dlg, GDK_BUTTON_RELEASE, b.x + b.width / 2, b.y + b.height / 2);
  EXPECT_TRUE(pump_until([&] { return deleted; }));

  // The link plays.
  deleted = false;
  open("I");
  const RectF l = dlg->link.bounds;
  send_button(*dlg, GDK_BUTTON_PRESS, l.x + 2, l.y + l.height / 2);
  send_button(*dlg, GDK_BUTTON_RELEASE, l.x + 2, l.y + l.height / 2);
  EXPECT_TRUE(pump_until([&] { return !dlg->paused(); }));
}

TEST_F(DravelDlgTest, CentredOnItsOwner)
{
  Gtk::Window owner;
  owner.set_default_size(800, 600);
  owner.move(40, 30);
  owner.show();
  ASSERT_TRUE(pump_until([&] { return owner.get_realized() && owner.get_allocated_width() == 800; }));
  int ox = 0, oy = 0, ow = 0, oh = 0;
  owner.get_position(ox, oy);
  owner.get_size(ow, oh);
  dlg = new TestDlg("I", &deleted);
  dlg->show(&owner, false, true);
  ASSERT_TRUE(pump_until([&] { return bool(dlg->surface); }));
  const DravelLayout l = layout_dravel(measure_dialog_base(get_default_gui_font()),
                                       Rect{ox, oy, ox + ow, oy + oh});
  int x = 0, y = 0;
  dlg->get_position(x, y);
  EXPECT_EQ(x, l.window.left);
  EXPECT_EQ(y, l.window.top);
  dlg->close();
  EXPECT_TRUE(pump_until([&] { return deleted; }));
}
