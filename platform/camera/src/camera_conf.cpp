/*
 * Builds the camera list in two passes: lines are collected into a key map, then the ids below the
 * "cameras" count are looked up as "camera.<id>.<key>". The order of lines therefore does not
 * matter, and a repeated key keeps its last value. Malformed numbers fall back to defaults instead
 * of failing the read.
 */
#include "camera_conf.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>

#include "platform/handset_root.h"

namespace android::camera_host {

namespace {

// Cameras beyond this are ignored: the count comes from a file.
constexpr int kMaxCameras = 16;

// The comment is cut before the trim so that the blanks in front of "#" go too: "4 # x" becomes
// "4", while "a#b" stays whole.
std::string strip(std::string line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      line.resize(i);
      break;
    }
  }
  const size_t end = line.find_last_not_of(" \t\r");
  line.resize(end == std::string::npos ? 0 : end + 1);
  const size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : line.substr(start);
}

int to_int(const std::string& text, int fallback) {
  int value = fallback;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number in range: "12x", "+5" and "" all give the fallback.
  return ec == std::errc() && p == text.data() + text.size() ? value : fallback;
}

}  // namespace

CameraConf read_camera_conf() {
  std::map<std::string, std::string> keys;
  std::ifstream in(platform::handset_path("/.platform/camera.conf"));
  for (std::string line; std::getline(in, line);) {
    line = strip(line);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so "a = b=c" stores "b=c" under "a".
    keys[strip(line.substr(0, eq))] = strip(line.substr(eq + 1));
  }
  CameraConf conf;
  // A missing key reads as empty text and so as 0; a count of 40 becomes 16.
  const int count = std::clamp(to_int(keys["cameras"], 0), 0, kMaxCameras);
  for (int id = 0; id < count; ++id) {
    const std::string prefix = "camera." + std::to_string(id) + ".";
    // Null means the key is absent, which differs from an empty value: "fps-range" with nothing
    // after "=" still sets the optional.
    auto value = [&](const char* key) -> const std::string* {
      const auto it = keys.find(prefix + key);
      return it == keys.end() ? nullptr : &it->second;
    };
    CameraDescription d;
    if (auto* v = value("facing")) d.facing = to_int(*v, 0);
    if (auto* v = value("sizes")) d.sizes = *v;
    if (auto* v = value("format")) d.format = *v;
    if (auto* v = value("fps-range")) d.fps_ranges = *v;
    if (auto* v = value("buffer-format")) d.buffer_format = to_int(*v, -1);
    if (auto* v = value("frames")) d.frames = *v;
    if (auto* v = value("status")) d.status = to_int(*v, 0);
    if (auto* v = value("connect")) d.connect = to_int(*v, 1) != 0;
    if (auto* v = value("target-error")) d.target_error = to_int(*v, 0);
    if (auto* v = value("start-error")) d.start_error = to_int(*v, 0);
    if (auto* v = value("probe")) d.probe = *v;
    if (auto* v = value("rate")) d.rate = std::clamp(to_int(*v, 0), 0, 1000);
    // An id without any keys still gets an entry, which keeps the vector index equal to the camera
    // id.
    conf.cameras.push_back(d);
  }
  return conf;
}

void journal(const std::string& line) { platform::record_side_effect("camera", line); }

}  // namespace android::camera_host
