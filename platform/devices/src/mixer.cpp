/*
 * Keeps mixer controls in a text file and treats that file as the only source of values.
 * mixer_open loads just the control names; each get and set reads the file again and looks the
 * control up by name, so changes made by others are seen. A set replaces the whole file and is
 * recorded only once that has succeeded. Control pointers belong to their mixer and must not be
 * used after mixer_close.
 */
#include "platform/mixer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/handset_root.h"

struct mixer_ctl {
  // Not owned; used to reach the card's number and path, so the mixer must outlive any use of the
  // control.
  mixer* owner;
  std::string name;
};

struct mixer {
  unsigned int card;
  std::string path;
  // Appending to a deque does not move its elements, whereas a growing vector would.
  std::deque<mixer_ctl> controls;  // stable addresses for the callers' pointers
};

namespace {

std::optional<std::vector<std::string>> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The control name of a "<name>=<value>" line ("" for a line of another kind).
std::string control_name(const std::string& line) {
  // Splitting at the last '=' lets a name contain one: "A=B=3" gives the name "A=B".
  const size_t equals = line.rfind('=');
  return equals == std::string::npos ? std::string() : line.substr(0, equals);
}

// The index of the control's line, or -1.
int find_control(const std::vector<std::string>& lines, const std::string& name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines without a name also yield "", so an empty name must not match them.
    if (!name.empty() && control_name(lines[i]) == name) return static_cast<int>(i);
  }
  return -1;
}

int rewrite(const std::string& path, const std::vector<std::string>& lines) {
  // The temporary file sits beside the target because rename works only within one file system,
  // and readers then see the old or the new content, never a half-written file.
  const std::string temporary = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    // Flushing brings write errors to light before the old file is replaced.
    out.flush();
    if (!out) {
      unlink(temporary.c_str());
      return -EIO;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    unlink(temporary.c_str());
    return -error;
  }
  return 0;
}

}  // namespace

extern "C" {

mixer* mixer_open(unsigned int card) {
  auto opened = std::make_unique<mixer>();
  opened->card = card;
  std::string card_file = "/dev/snd/controlC";
  card_file += std::to_string(card);
  opened->path = platform::handset_path(card_file);
  const auto lines = read_lines(opened->path);
  if (!lines) return nullptr;
  for (const std::string& line : *lines) {
    const std::string name = control_name(line);
    if (!name.empty()) opened->controls.push_back(mixer_ctl{opened.get(), name});
  }
  return opened.release();
}

// The parameter hides the type's name, hence ::mixer; the unique_ptr deletes the mixer on return.
void mixer_close(mixer* mixer) { std::unique_ptr<::mixer> owned(mixer); }

mixer_ctl* mixer_get_ctl_by_name(mixer* mixer, const char* name) {
  if (mixer == nullptr || name == nullptr) return nullptr;
  for (mixer_ctl& ctl : mixer->controls) {
    // With duplicate names the first line wins, here as in find_control.
    if (ctl.name == name) return &ctl;
  }
  return nullptr;
}

int mixer_ctl_get_value(mixer_ctl* ctl, unsigned int id) {
  if (ctl == nullptr || id != 0) return -EINVAL;
  const auto lines = read_lines(ctl->owner->path);
  if (!lines) return -EINVAL;
  const int index = find_control(*lines, ctl->name);
  if (index < 0) return -EINVAL;
  const std::string& line = (*lines)[index];
  // Skips the name and its '=': for "Volume=12" parsing starts at offset 7. Text without a leading
  // number reads as 0.
  return static_cast<int>(std::strtol(line.c_str() + ctl->name.size() + 1, nullptr, 10));
}

int mixer_ctl_set_value(mixer_ctl* ctl, unsigned int id, int value) {
  if (ctl == nullptr || id != 0) return -EINVAL;
  auto lines = read_lines(ctl->owner->path);
  if (!lines) return -EINVAL;
  const int index = find_control(*lines, ctl->name);
  if (index < 0) return -EINVAL;
  (*lines)[index] = ctl->name + "=" + std::to_string(value);
  if (const int failed = rewrite(ctl->owner->path, *lines); failed != 0) return failed;
  std::ostringstream record;
  record << ctl->owner->card << ' ' << id << ' ' << value << ' ' << ctl->name;
  platform::record_side_effect("mixer", record.str());
  return 0;
}

}  // extern "C"
