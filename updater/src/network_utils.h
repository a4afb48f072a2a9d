// The kind of network the handset is on, from the network devices of the routes that the
// platform's route listing ("ip route list") prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater {

enum class Connectivity { Wifi, Cell, Other };

// "Wifi", "Cell", "Other".
std::string_view connectivity_name(Connectivity connectivity);
// "None" or "Some(Wifi)".
std::string connectivity_debug_text(const std::optional<Connectivity>& connectivity);

// Classifies the captured output of "ip route list".
Connectivity classify_routes(std::string_view listing);

// Runs "ip route list" from the search path and classifies its output; nothing when the program
// cannot be run or does not succeed.
std::optional<Connectivity> route_connectivity();

}  // namespace updater
