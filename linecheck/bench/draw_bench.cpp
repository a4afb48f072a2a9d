// Drawing speed at 1080 × 1920 on a two-screen frame buffer (frames not kept), each figure set
// against memset/memcpy of the same bytes (the frame-buffer memory):
//   grey gr_fill_screen           goal <= 1.2 × memset
//   coloured gr_fill_screen       goal <= 4 × memset
//   opaque gr_fill (whole screen) goal <= 4 × memset
//   gr_flip with copy             goal <= 1.5 × memcpy of one screen
//   one 20-character CJK row at font size 54: goal < 2 ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/graphics.h"

namespace {

using namespace linecheck;

namespace fs = std::filesystem;
constexpr int kWidth = 1080;
constexpr int kHeight = 1920;
constexpr size_t kScreen = static_cast<size_t>(kWidth) * kHeight * 4;

template <typename Fn>
double seconds_per_call(Fn fn) {
  using clock = std::chrono::steady_clock;
  fn();
  int calls = 0;
  const auto start = clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(300)) {
    fn();
    ++calls;
    now = clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / calls;
}

bool report(const char* what, double ours, double base, double goal) {
  const double ratio = ours / base;
  const bool met = ratio <= goal;
  std::printf("%-28s %8.3f ms  %5.2f x (goal <= %.1f)  %s\n", what, ours * 1e3, ratio, goal,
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
  // The baselines work on the same bytes: the two screens of the frame-buffer memory.
  unsigned char* const first = gr_get_draw_surface()->data;
  gr_flip();
  unsigned char* const second = gr_get_draw_surface()->data;
  const double set = seconds_per_call([&] { std::memset(first, 0x21, kScreen); });
  const double copy = seconds_per_call([&] { std::memcpy(second, first, kScreen); });

  bool met = true;
  gr_color(40, 40, 40, 255);
  met &= report("grey gr_fill_screen", seconds_per_call(gr_fill_screen), set, 1.2);
  gr_color(33, 16, 28, 255);
  met &= report("coloured gr_fill_screen", seconds_per_call(gr_fill_screen), set, 4);
  met &= report("opaque gr_fill", seconds_per_call([] { gr_fill(0, 0, kWidth, kHeight); }), set, 4);
  met &= report("gr_flip with copy", seconds_per_call(gr_flip), copy, 1.5);

  font_size = 54;
  freetype_setsize(font_size);
  gr_color(235, 214, 228, 255);
  const char* row = "工厂测试屏幕触摸按键震动背光摄像头闪光灯";
  const double text = seconds_per_call([&] { gr_text(0, 200, row); });
  const bool text_met = text < 2e-3;
  std::printf("%-28s %8.3f ms  (goal < 2 ms)  %s\n", "20-character CJK row at 54", text * 1e3,
              text_met ? "met" : "MISSED");
  met &= text_met;

  gr_exit();
  fs::remove_all(root);
  return met ? 0 : 1;
}
