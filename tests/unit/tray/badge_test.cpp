#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "unit/tray/tray_fixture.hpp"
#include "host/testing/fake_app.hpp"
#include "i18n/i18n.hpp"
#include "main/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "tray/tray.hpp"
#include "tray/badge.hpp"

namespace quibel::tray {
namespace {

using host::testing::FakeApp;
using testing::open_window;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pixel = std::array<std::uint8_t, 4>;

// A 32 x 32 image of one colour, with the two discs of the badge drawn over it.
std::vector<std::uint8_t> badged(Pixel background) {
  std::vector<std::uint8_t> image;
  for (int i = 0; i < 32 * 32; ++i) image.insert(image.end(), background.begin(), background.end());
  draw_antialiased_circle(image, 32, 32, 0xFFFFFF, 5.8f);
  draw_antialiased_circle(image, 32, 32, 0x2143F4, 4.5f);
  return image;
}

Pixel at(const std::vector<std::uint8_t>& image, int x, int y) {
  const auto* p = &image[static_cast<std::size_t>(y * 32 + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(BadgeDrawing, PixelsFollowTheStraightAlphaArithmeticInSinglePrecision) {
  const Pixel transparent{0, 0, 0, 0}, black{0, 0, 0, 255}, blue{0, 0, 255, 255}, half_blue{0, 0, 255, 128};
  struct Case {
    const char* what;
    Pixel background;
    int x, y;
    Pixel expected;
  } cases[] = {
      {"centre, over anything", blue, 25, 7, {244, 67, 33, 255}},
      {"centre, over nothing", transparent, 25, 7, {244, 67, 33, 255}},
      {"10 columns away", blue, 15, 7, blue},
      {"row 0 stays", blue, 25, 0, blue},
      {"distance 5: white only", transparent, 30, 7, {255, 255, 255, 255}},
      {"distance 5 above", transparent, 25, 2, {255, 255, 255, 255}},
      // Coverage 0.3000002 of the white disc: 76.50005 rounds to 77 (76 with the radius 5.8 in double).
      {"white edge over nothing", transparent, 31, 7, {255, 255, 255, 77}},
      {"white edge over black", black, 31, 7, {77, 77, 77, 255}},
      {"white edge over half-transparent blue", half_blue, 31, 7, {117, 117, 255, 166}},
      // Distance sqrt(20): the red disc covers 0.5279 of the white pixel.
      {"red edge over the white ring", transparent, 29, 9, {249, 156, 138, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(badged(c.background), c.x, c.y), c.expected) << c.what;
  }
}

TEST(BadgeDrawing, EmptyOrMismatchedBuffersAreLeftAlone) {
  std::vector<std::uint8_t> none;
  draw_antialiased_circle(none, 0, 0, 0xFFFFFF, 5.8f);
  draw_antialiased_circle(none, 32, 0, 0xFFFFFF, 5.8f);
  std::vector<std::uint8_t> short_buffer(32 * 32 * 4 - 4, 0);
  draw_antialiased_circle(short_buffer, 32, 32, 0xFFFFFF, 5.8f);
  EXPECT_EQ(short_buffer, std::vector<std::uint8_t>(32 * 32 * 4 - 4, 0));
  std::vector<std::uint8_t> huge(16, 0);
  draw_antialiased_circle(huge, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF, 5.8f);
  EXPECT_EQ(huge, std::vector<std::uint8_t>(16, 0));
}

TEST(BadgeDrawing, TrayImagesDifferOnlyAroundTheDot) {
  const auto images = tray_images();
  ASSERT_EQ(images.plain.size(), 32u * 32u * 4u);
  EXPECT_EQ(at(images.badged, 25, 7), (Pixel{244, 67, 33, 255}));
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int dx = x - 25, dy = y - 7;
      if (dx * dx + dy * dy > 7 * 7) {
        EXPECT_EQ(at(images.badged, x, y), at(images.plain, x, y)) << x << "," << y;
      }
    }
  }
}

class UnreadBadge : public testing::TrayTestBase {
 protected:
  void install_tray() {
    ASSERT_TRUE(testing::install_tray(app, keychain));
    app.clear_calls();
  }
};

TEST_F(UnreadBadge, CountsGiveLauncherLabelLineEventAndIcon) {
  install_tray();
  open_window(app, "main");
  const auto images = tray_images();
  struct Case {
    std::int64_t count;
    std::int64_t stored;
    const char* tooltip;
    const char* badge;
    const char* line;
    bool dot;
  } cases[] = {
      {-5, 0, "Quibel", "none 0", "Unread conversations: 0", false},
      {1, 1, "Quibel — 1 unread conversation", "1 1", "Unread conversations: 1", true},
      {99, 99, "Quibel — 99 unread conversations", "99 99", "Unread conversations: 99", true},
      {100, 100, "Quibel — 100 unread conversations", "99+ 100", "Unread conversations: 100", true},
      {1500, 1500, "Quibel — 1500 unread conversations", "99+ 1500", "Unread conversations: 999+", true},
      {0, 0, "Quibel", "none 0", "Unread conversations: 0", false},
  };
  auto tray = app.fake_trays().fake_tray(std::string(TRAY_ID));
  for (const auto& c : cases) {
    set_unread(app, c.count);
    EXPECT_EQ(UNREAD_COUNT.load(), c.stored) << c.count;
    EXPECT_EQ(tray->tooltip(), c.tooltip) << c.count;
    EXPECT_EQ(tray->icon_pixels(), c.dot ? images.badged : images.plain) << c.count;
    auto calls = app.calls();
    ASSERT_GE(calls.size(), 3u);
    const std::size_t n = calls.size();
    EXPECT_EQ(calls[n - 3], std::string("launcher_badge ") + c.badge) << c.count;
    EXPECT_EQ(calls[n - 2], std::string("tray_item tray.unread_label text ") + c.line) << c.count;
    EXPECT_EQ(calls[n - 1], "emit unread:changed {\"count\":" + std::to_string(c.stored) + "}") << c.count;
    app.clear_calls();
  }
}

TEST_F(UnreadBadge, IconSwitchesOnlyWhenTheDotAppearsOrGoes) {
  install_tray();
  set_unread(app, 1);
  set_unread(app, 2);
  set_unread(app, 0);
  set_unread(app, -1);
  std::vector<std::string> icons;
  for (const auto& line : app.calls()) {
    if (line.find(" icon ") != std::string::npos) icons.push_back(line);
  }
  EXPECT_THAT(icons, ElementsAre("tray quibel-tray icon 32x32", "tray quibel-tray icon 32x32"));
}

TEST_F(UnreadBadge, LauncherBadgeGoesThroughTheFirstWindowThatExists) {
  install_tray();
  set_unread(app, 3);  // no window: the launcher badge stays as it was
  for (const auto& line : app.calls()) EXPECT_EQ(line.find("launcher_badge"), std::string::npos) << line;

  open_window(app, "splash");
  app.clear_calls();
  set_unread(app, 4);
  EXPECT_THAT(app.calls(), ::testing::Contains("launcher_badge 4 4"));
}

TEST_F(UnreadBadge, WithoutATrayTheCountLauncherAndPagesStillUpdate) {
  app.fake_trays().fail("create_tray");
  ASSERT_FALSE(testing::install_tray(app, keychain));
  open_window(app, "splash");
  app.clear_calls();
  set_unread(app, 7);
  EXPECT_EQ(UNREAD_COUNT.load(), 7);
  EXPECT_THAT(app.calls(), ElementsAre("launcher_badge 7 7", "tray_item tray.unread_label text Unread conversations: 7",
                                       "emit unread:changed {\"count\":7}"));

  FakeApp bare;  // no tray state at all
  set_unread(bare, 8);
  EXPECT_THAT(bare.calls(), ElementsAre("emit unread:changed {\"count\":8}"));

  FakeApp taken;  // a page removed the shell's tray
  ASSERT_TRUE(testing::install_tray(taken, keychain));
  ASSERT_TRUE(taken.fake_trays().remove(std::string(TRAY_ID)));
  taken.clear_calls();
  set_unread(taken, 9);
  EXPECT_THAT(taken.calls(), ElementsAre("tray_item tray.unread_label text Unread conversations: 9",
                                         "emit unread:changed {\"count\":9}"));
}

struct Recorder : host::Responder {
  std::vector<std::pair<bool, host::Json>> answers;
  void resolve(host::Json v) override { answers.emplace_back(true, std::move(v)); }
  void reject(host::Json e) override { answers.emplace_back(false, std::move(e)); }
};

TEST_F(UnreadBadge, CommandTakesAnIntegerCountAndAnswersNull) {
  ipc::Dispatcher dispatcher;
  shell::define_commands(dispatcher);
  struct Case {
    host::Json args;
    bool ok;
  } cases[] = {
      {{{"count", 7}}, true},
      {{{"count", "5"}}, false},
      {{{"count", 1.5}}, false},
      {host::Json::object(), false},
  };
  for (const auto& c : cases) {
    app.clear_calls();
    host::Call call;
    call.command = "cmd_set_unread_badge";
    call.args = c.args;
    call.window_label = "main";
    call.url = "app://localhost/index.html";
    auto recorder = std::make_shared<Recorder>();
    call.responder = recorder;
    ASSERT_TRUE(dispatcher.dispatch(app, call));
    ASSERT_EQ(recorder->answers.size(), 1u) << c.args;
    EXPECT_EQ(recorder->answers[0].first, c.ok) << c.args;
    if (c.ok) {
      EXPECT_TRUE(recorder->answers[0].second.is_null());
      EXPECT_THAT(app.calls(), ElementsAre("emit unread:changed {\"count\":7}"));
    } else {
      EXPECT_THAT(recorder->answers[0].second.get<std::string>(), ::testing::HasSubstr("count"));
      EXPECT_THAT(app.calls(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace quibel::tray
