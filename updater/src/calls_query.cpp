// The calls that answer from the daemon's own state.
#include <variant>

#include "calls.h"
#include "log.h"
#include "operation.h"
#include "package_list.h"
#include "package_set.h"
#include "version.h"

namespace updater {

namespace {

constexpr std::string_view target = "updater::calls";

// can_update and package_match: the requirement checked against one of the two sets.
void answer_requirement(const Message& request, DispatchState& state, const OutgoingSender& out,
                        const DoneSender& done, const std::string& name, const std::string& version,
                        bool available, std::string_view failure) {
  // The name is in the reply whatever the outcome; success comes with a version, failure with an
  // error text.
  Json data{{"name", name}};
  std::string parse_error;
  // Parsed before the driver lock is taken, so a malformed requirement is answered without waiting
  // for the driver.
  const std::optional<VersionReq> requirement = parse_requirement(version, &parse_error);
  if (!requirement) {
    log(Level::Error, target, failure, parse_error);
    data["success"] = false;
    data["error"] = parse_error;
    reply(request, out, done, data);
    return;
  }
  {
    // Taken while the caller already holds the dispatch lock. Code that needs both must keep this
    // order, or two threads could each wait for the other's lock.
    std::lock_guard lock(state.driver->lock);
    const UpdateDriver& driver = state.driver->driver;
    // can_update passes true and is checked against the available packages; package_match passes
    // false and is checked against the installed ones.
    auto result =
        check_requirement(available ? driver.available : driver.installed, name, *requirement);
    if (result) {
      data["success"] = true;
      data["version"] = to_string(result->version);
    } else {
      const std::string error(to_string(result.error()));
      log(Level::Error, target, failure, error);
      data["success"] = false;
      data["error"] = error;
    }
  }
  reply(request, out, done, data);
}

// A package without a description gets a null there rather than a missing key, so the object has
// the same five keys for every package.
Json summary(const PackageMetadata& package) {
  return Json{{"name", package.name},
              {"description", package.description ? Json(*package.description) : Json(nullptr)},
              {"version", to_string(package.version)},
              {"download_size", package.download_size},
              {"disk_size", package.disk_size}};
}

// The kind of operation is the single key of the outer object: an Add gives {"Add": {...}}, while
// an Update gives {"Update": {"from": {...}, "to": {...}}} with a summary on each side.
Json operation_json(const Operation& operation) {
  if (const auto* update = std::get_if<Update>(&operation)) {
    return Json{{"Update", Json{{"from", summary(*update->from)}, {"to", summary(*update->to)}}}};
  }
  if (const auto* add = std::get_if<Add>(&operation)) return Json{{"Add", summary(*add->package)}};
  // Reached when the operation is neither an Update nor an Add. std::get throws for any
  // alternative but Remove, so a new kind of operation needs its own branch above.
  return Json{{"Remove", summary(*std::get<Remove>(operation).package)}};
}

}  // namespace

// Echoes the decoded field without reading the driver, so it does not wait for the driver lock.
void ping_pong(const Message& request, DispatchState&, const OutgoingSender& out,
               const DoneSender& done) {
  Ping ping;
  if (!decode_request(request, ping, out, done)) return;
  reply(request, out, done, Json{{"what", ping.what}});
}

void status(const Message& request, DispatchState& state, const OutgoingSender& out,
            const DoneSender& done) {
  StatusRequest record;
  if (!decode_request(request, record, out, done)) return;
  std::vector<Operation> operations;
  std::string state_text;
  {
    std::lock_guard lock(state.driver->lock);
    const UpdateDriver& driver = state.driver->driver;
    // Only plans the update of "root" from the installed to the available set; nothing is carried
    // out here.
    auto planned = update_operations(driver.installed, "root", driver.available);
    if (planned) {
      operations = std::move(*planned);
    } else {
      // A failed plan is logged but not reported to the client: operations stays empty, and the
      // reply still goes out with an empty list and the status.
      log(Level::Error, target, "Error in full_status: ", planned.error().debug_text());
    }
    // Read under the same lock as the plan, so the list and the status describe the same moment.
    state_text = state_name(driver.state.get());
  }
  Json list = Json::array();
  for (const Operation& operation : operations) list.push_back(operation_json(operation));
  reply(request, out, done, Json{{"operations", list}, {"status", state_text}});
}

void check(const Message& request, DispatchState& state, const OutgoingSender& out,
           const DoneSender& done) {
  CheckRequestResponse record;
  if (!decode_request(request, record, out, done)) return;
  {
    std::lock_guard lock(state.driver->lock);
    // The driver lock is held for the whole refresh, so other threads that need the driver, the
    // periodic tick among them, wait until it is over.
    refresh_package_list(state.driver->driver);
  }
  // The reply is an empty object whatever the refresh found; the client learns the outcome through
  // another call such as status.
  reply(request, out, done, Json::object());
}

void can_update(const Message& request, DispatchState& state, const OutgoingSender& out,
                const DoneSender& done) {
  CanUpdateRequest record;
  if (!decode_request(request, record, out, done)) return;
  answer_requirement(request, state, out, done, record.name, record.version, true,
                     "can_update failed: ");
}

void package_match(const Message& request, DispatchState& state, const OutgoingSender& out,
                   const DoneSender& done) {
  PackageMatchRequest record;
  if (!decode_request(request, record, out, done)) return;
  answer_requirement(request, state, out, done, record.name, record.version, false,
                     "package_match failed: ");
}

void package_info(const Message& request, DispatchState& state, const OutgoingSender& out,
                  const DoneSender& done) {
  PackageInfoRequest record;
  if (!decode_request(request, record, out, done)) return;
  Json data{{"name", record.name}};
  {
    std::lock_guard lock(state.driver->lock);
    // The pointer is used only while the driver lock is held; data keeps its own version text for
    // the reply sent afterwards.
    if (const PackageMetadata* package = state.driver->driver.installed.find(record.name)) {
      data["success"] = true;
      data["version"] = to_string(package->version);
    } else {
      log(Level::Error, target, "package_info failed: ", to_string(CallError::NoPackage));
      data["success"] = false;
      data["error"] = std::string(to_string(CallError::NoPackage));
    }
  }
  reply(request, out, done, data);
}

void package_list(const Message& request, DispatchState& state, const OutgoingSender& out,
                  const DoneSender& done) {
  PackageListRequest record;
  if (!decode_request(request, record, out, done)) return;
  Json packages = Json::array();
  {
    std::lock_guard lock(state.driver->lock);
    for (const auto& [name, version] : version_listing(state.driver->driver.installed)) {
      // Each package becomes a two-element array with the name first and the version second, not
      // an object. With nothing listed, the reply carries an empty array.
      packages.push_back(Json::array({name, version}));
    }
  }
  reply(request, out, done, Json{{"packages", packages}});
}

}  // namespace updater
