// Whole processes side by side: the anchor client (mirafon_anchor, openh264 called directly)
// and the figure client (mirafon_client, through libmirafon) encode 300 frames at 640x480 and
// decode that stream, alternating which goes first, round after round. Prints each round,
// min / median / max of anchor, figure and ratio per round, and the load average before and
// after. A first untimed run checks that both clients give the same bytes: the same stream
// (the library puts the parameter sets in front of key frames, as the back end does) and the
// same pictures. Both clients run on the one processor the benchmark started on: on a virtual
// machine a run's time changes by up to 40% with the processor it lands on, alike for both.
//
// usage: mirafon_bench [rounds]   (default 7)
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "htest/files.h"
#include "htest/handset_root.h"
#include "htest/process.h"
#include "htest/spread.h"
#include "media_files.h"

extern char** environ;

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kFrames = 300;
constexpr int kFps = 30;
constexpr int kKbps = 1000;

using Clock = std::chrono::steady_clock;

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// Runs one client to its end; exits the benchmark when it fails.
Run run_client(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t child = 0;
  int status = 0;
  rusage usage{};
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s failed\n", args[0].c_str(), args[1].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
          ms(usage.ru_utime) + ms(usage.ru_stime)};
}

std::string load() {
  double avg[3] = {};
  if (getloadavg(avg, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
  return text;
}

struct Side {
  std::vector<double> wall, cpu;
  void add(const Run& run) {
    wall.push_back(run.wall_ms);
    cpu.push_back(run.cpu_ms);
  }
};

struct Work {
  Work(const char* work, std::vector<std::string> anchor_command,
       std::vector<std::string> client_command)
      : name(work),
        anchor_args(std::move(anchor_command)),
        client_args(std::move(client_command)) {}

  const char* name;
  std::vector<std::string> anchor_args, client_args;
  Side anchor, client;
  std::vector<double> ratio;

  void round(int number) {
    const bool anchor_first = number % 2 == 0;
    Run a, c;
    if (anchor_first) a = run_client(anchor_args);
    c = run_client(client_args);
    if (!anchor_first) a = run_client(anchor_args);
    anchor.add(a);
    client.add(c);
    ratio.push_back(c.wall_ms / a.wall_ms);
    std::printf("  round %d %-6s anchor %7.1f ms, figure %7.1f ms, ratio %.3f%s\n", number + 1,
                name, a.wall_ms, c.wall_ms, ratio.back(), anchor_first ? "" : " (figure first)");
    std::fflush(stdout);
  }

  void show() const {
    const auto line = [](const char* what, const std::vector<double>& samples, const char* f) {
      const htest::Spread s = htest::spread(samples);
      std::printf("  %-22s min ", what);
      std::printf(f, s.min);
      std::printf(" median ");
      std::printf(f, s.median);
      std::printf(" max ");
      std::printf(f, s.max);
      std::printf("\n");
    };
    std::printf("%s, %zu rounds (goal: ratio median <= 1.10):\n", name, ratio.size());
    line("anchor wall (ms)", anchor.wall, "%.1f");
    line("figure wall (ms)", client.wall, "%.1f");
    line("ratio per round", ratio, "%.3f");
    line("anchor cpu (ms)", anchor.cpu, "%.1f");
    line("figure cpu (ms)", client.cpu, "%.1f");
  }
};

// The planar pictures the library makes of the semi-planar ones (Cr first) before encoding:
// the anchor encodes the very same pictures.
std::string i420_of_nv21(const std::string& nv21) {
  const size_t luma = static_cast<size_t>(kW) * kH, frame = luma * 3 / 2, chroma = luma / 4;
  std::string i420(nv21.size() / frame * frame, '\0');
  for (size_t at = 0; at < i420.size(); at += frame) {
    i420.replace(at, luma, nv21, at, luma);
    for (size_t i = 0; i < chroma; ++i) {
      i420[at + luma + i] = nv21[at + luma + 2 * i + 1];
      i420[at + luma + chroma + i] = nv21[at + luma + 2 * i];
    }
  }
  return i420;
}

// Keeps this process, and so the clients it starts, on the processor it runs on now; -1 when
// that cannot be done.
int stay_on_this_processor() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0 ? cpu : -1;
}

std::string beside_this_program(const char* name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: mirafon_bench [rounds]\n");
    return 2;
  }
  htest::HandsetRoot root;  // the library's journal and log go to a throwaway handset
  htest::TempDir dir;
  const std::string anchor = beside_this_program("mirafon_anchor");
  const std::string client = beside_this_program("mirafon_client");
  const std::string w = std::to_string(kW), h = std::to_string(kH);
  const std::string fps = std::to_string(kFps), kbps = std::to_string(kKbps);
  const std::string nv21 = dir.file("frames.nv21"), i420 = dir.file("frames.i420");
  const std::string frames = mirafon_test::test_frames(dir, kW, kH, kFps, kFrames, "nv21");
  htest::write_file(nv21, frames);
  htest::write_file(i420, i420_of_nv21(frames));
  const std::string stream = dir.file("stream.h264"), anchor_stream = dir.file("anchor.h264");
  const std::string pictures = dir.file("pictures.yuv"), anchor_pictures = dir.file("anchor.yuv");

  const int cpu = stay_on_this_processor();
  if (cpu >= 0) {
    std::printf("both clients on processor %d\n", cpu);
  } else {
    std::printf("both clients wherever the scheduler puts them (no processor of their own)\n");
  }
  std::printf("load average before: %s\n", load().c_str());
  run_client({client, "encode", w, h, fps, kbps, nv21, stream});
  run_client({anchor, "encode", w, h, fps, kbps, i420, anchor_stream});
  run_client({client, "decode", w, h, stream, pictures});
  run_client({anchor, "decode", w, h, stream, anchor_pictures});
  const std::string decoded = htest::read_file(pictures);
  const bool same_stream = htest::read_file(stream) == htest::read_file(anchor_stream);
  const bool same_pictures = decoded == htest::read_file(anchor_pictures);
  std::printf("%d frames at %dx%d: stream of %zu bytes, %s the anchor's; %zu pictures, %s\n",
              kFrames, kW, kH, htest::read_file(stream).size(),
              same_stream ? "the same as" : "NOT the same as",
              decoded.size() / (static_cast<size_t>(kW) * kH * 3 / 2),
              same_pictures ? "the same as the anchor's" : "NOT the same as the anchor's");
  std::remove(pictures.c_str());
  std::remove(anchor_pictures.c_str());

  Work encode{"encode",
              {anchor, "encode", w, h, fps, kbps, i420, "/dev/null"},
              {client, "encode", w, h, fps, kbps, nv21, "/dev/null"}};
  Work decode{"decode",
              {anchor, "decode", w, h, stream, "/dev/null"},
              {client, "decode", w, h, stream, "/dev/null"}};
  for (int r = 0; r < rounds; ++r) {
    encode.round(r);
    decode.round(r);
  }
  encode.show();
  decode.show();
  std::printf("load average after: %s\n", load().c_str());

  const auto start = Clock::now();
  const htest::ProcessResult ffmpeg =
      htest::run_program("ffmpeg", {"-hide_banner", "-loglevel", "error", "-threads", "1", "-f",
                                    "h264", "-i", stream, "-f", "null", "-"});
  std::printf(
      "for context, ffmpeg's decode of the stream (one thread, whole process): %.1f ms, "
      "status %d\n",
      std::chrono::duration<double, std::milli>(Clock::now() - start).count(), ffmpeg.exit_code);
  return same_stream && same_pictures ? 0 : 1;
}
