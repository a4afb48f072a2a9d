// The daemon's own request to the client, and the way a self-update ends the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace updater {

// The "verify_zip" envelope: data {"cert": cert, "path": archive_path}.
std::string make_verify_zip_request(const std::string& archive_path, const std::string& cert,
                                    uint32_t id);

// What happens after the daemon has installed an update of its own package: the process ends
// with status 0 (tests put something else in).
void set_self_update_exit(std::function<void()> exit_now);

}  // namespace updater
