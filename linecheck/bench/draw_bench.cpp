// Drawing speed at 1080 × 1920 on a two-screen frame buffer (frames not kept). Each figure is
// timed beside its anchor, memset/memcpy of the same bytes (the frame-buffer memory), the two
// alternating over kRounds rounds; a round's ratio is figure / anchor, and the goal holds for
// the median ratio:
//   grey gr_fill_screen           goal <= 1.2 × memset
//   coloured gr_fill_screen       goal <= 1.5 × memset
//   opaque gr_fill (whole screen) goal <= 1.5 × memset
//   gr_flip with copy             goal <= 1.5 × memcpy of one screen
//   one 20-character CJK row at font size 54: goal < 2 ms (median of the rounds)
// The machine's load average is printed before and after: the figures move with it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/graphics.h"
#include "htest/spread.h"

namespace {

using namespace linecheck;

namespace fs = std::filesystem;
constexpr int kWidth = 1080;
constexpr int kHeight = 1920;
constexpr size_t kScreen = static_cast<size_t>(kWidth) * kHeight * 4;
constexpr int kRounds = 7;

double seconds_per_call(const std::function<void()>& fn) {
  using clock = std::chrono::steady_clock;
  fn();
  int calls = 0;
  const auto start = clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(100)) {
    fn();
    ++calls;
    now = clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / calls;
}

// Times the figure and its anchor in turn, kRounds times (the anchor first in every other
// round), and prints the medians and the spread of the ratio.
bool compare(const char* what, const char* anchor_name, const std::function<void()>& anchor,
             const std::function<void()>& figure, double goal) {
  const auto [anchors, figures] = htest::alternate(
      kRounds, [&] { return seconds_per_call(anchor); }, [&] { return seconds_per_call(figure); });
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) ratios.push_back(figures[round] / anchors[round]);
  const htest::Spread r = htest::spread(ratios);
  const bool met = r.median <= goal;
  std::printf("%-24s %-7s %7.3f ms  figure %7.3f ms  ratio %5.2f (min %.2f, max %.2f)  "
              "goal <= %.1f  %s\n",
              what, anchor_name, htest::spread(anchors).median * 1e3,
              htest::spread(figures).median * 1e3, r.median, r.min, r.max, goal,
              met ? "met" : "MISSED");
  return met;
}

fs::path make_root() {
  char name[] = "/tmp/draw-bench-XXXXXX";
  const fs::path root = mkdtemp(name);
  fs::create_directories(root / "dev/graphics");
  fs::create_directories(root / ".platform/dev/graphics");
  fs::create_directories(root / "system/lib");
  fs::create_directories(root / "system/fonts");
  std::ofstream(root / "dev/graphics/fb0")
      .write(std::string(kScreen * 2, '\0').data(), static_cast<std::streamsize>(kScreen * 2));
  std::ofstream(root / ".platform/dev/graphics/fb0.conf")
      << "xres=" << kWidth << "\nyres=" << kHeight
      << "\nbits_per_pixel=32\nline_length=" << kWidth * 4 << "\n";
  fs::create_symlink("/usr/lib/x86_64-linux-gnu/libfreetype.so.6", root / "system/lib/libft2.so");
  fs::create_symlink("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                     root / "system/fonts/DroidSansFallback.ttf");
  return root;
}

}  // namespace

int main() {
  const fs::path root = make_root();
  setenv("HANDSET_ROOT", root.c_str(), 1);
  setenv("HANDSET_LOG", (root / "handset.log").c_str(), 1);
  if (gr_init() != 0) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::printf("before: %s\n", htest::load_average().c_str());
  // The anchors work on the same bytes: the fills' anchor on the surface they fill, the flip's
  // on the two screens of the frame-buffer memory.
  unsigned char* const first = gr_get_draw_surface()->data;
  const std::function<void()> set = [&] { std::memset(first, 0x21, kScreen); };

  bool met = true;
  met &= compare("grey gr_fill_screen", "memset", set, [] {
    gr_color(40, 40, 40, 255);
    gr_fill_screen();
  }, 1.2);
  met &= compare("coloured gr_fill_screen", "memset", set, [] {
    gr_color(33, 16, 28, 255);
    gr_fill_screen();
  }, 1.5);
  met &= compare("opaque gr_fill", "memset", set, [] {
    gr_color(33, 16, 28, 255);
    gr_fill(0, 0, kWidth, kHeight);
  }, 1.5);

  // gr_flip copies the screen it shows into the other one; the anchor copies the same way.
  gr_flip();
  unsigned char* const second = gr_get_draw_surface()->data;
  met &= compare("gr_flip with copy", "memcpy",
                 [&] { std::memcpy(second, first, kScreen); }, [] { gr_flip(); }, 1.5);

  font_size = 54;
  freetype_setsize(font_size);
  gr_color(235, 214, 228, 255);
  const char* row = "工厂测试屏幕触摸按键震动背光摄像头闪光灯";
  std::vector<double> text;
  for (int round = 0; round < kRounds; ++round) {
    text.push_back(seconds_per_call([&] { gr_text(0, 200, row); }));
  }
  const htest::Spread t = htest::spread(text);
  const bool text_met = t.median < 2e-3;
  std::printf("%-24s %7.3f ms (min %.3f, max %.3f)  goal < 2 ms  %s\n",
              "20-character CJK row", t.median * 1e3, t.min * 1e3, t.max * 1e3,
              text_met ? "met" : "MISSED");
  met &= text_met;
  std::printf("after: %s\n", htest::load_average().c_str());

  gr_exit();
  fs::remove_all(root);
  return met ? 0 : 1;
}
