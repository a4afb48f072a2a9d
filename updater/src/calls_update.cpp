// The calls that need the client's signature check: "update_package" and "test_verify_zip".
// Each sends the client one "verify_zip" request per archive and finishes when the answers are in.
#include "calls_update.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "calls.h"
#include "log.h"
#include "operation.h"
#include "utils.h"

namespace updater {

namespace {

constexpr std::string_view calls_target = "updater::calls";
constexpr std::string_view driver_target = "updater::update_driver";

// The function lives in a static local and is handed out by reference, so set_self_update_exit()
// replaces the very object that answer() later calls. std::_Exit runs no destructors and no atexit
// handlers: whatever must happen before the process ends has to be done before this is called.
std::function<void()>& self_update_exit() {
  static std::function<void()> exit_now = [] { std::_Exit(0); };
  return exit_now;
}

class UpdatePackageCall : public PendingCall {
 public:
  // Runs when the last holder lets go of the call. That also covers an update_package that fails
  // midway: its call is never put into state.pending, so the archives recorded up to then are
  // deleted when the handler returns.
  ~UpdatePackageCall() override { delete_archives(); }

  void answer(const Message& answer, DispatchState& state, const OutgoingSender& out,
              const DoneSender& done) override;

  // Deletes every archive that the call downloaded.
  void delete_archives() {
    for (const std::string& path : archives) {
      std::error_code error;
      // remove() gives false without an error for a file that is already gone, so only a real
      // failure is logged, and the loop goes on to the other archives.
      if (!std::filesystem::remove(path, error) && error) {
        log(Level::Error, driver_target, "Failed to remove file ", path, " : ", error.message());
      }
    }
    // Emptied so that the destructor finds nothing left to do after an explicit call.
    archives.clear();
  }

  // Guards the fields below. It is taken after the driver's lock, in update_package and in
  // answer() alike; the opposite order in one of them could deadlock.
  std::mutex mutex;
  // Ids of the "verify_zip" requests still without an answer; the call is decided when this
  // becomes empty.
  std::unordered_set<uint32_t> pending;
  std::set<std::string> archives;
  // The id of the client's own request, which the final reply carries, not one of the ids in
  // pending.
  uint32_t id = 0;
  std::string name;
  std::vector<Operation> operations;
  // One rejection clears it and nothing sets it again, so the order in which the answers come does
  // not matter.
  bool all_verified = true;
};

class TestVerifyZipCall : public PendingCall {
 public:
  void answer(const Message& answer, DispatchState& state, const OutgoingSender& out,
              const DoneSender& done) override;

  // A single request goes out for this call, so the first answer finishes it and no set of open
  // ids is kept.
  std::mutex mutex;
  std::string path;
  uint32_t id = 0;
};

// The answer's record; an answer that does not decode counts as a rejection.
VerifyZipResponse read_answer(const Message& answer) {
  VerifyZipResponse response;
  if (auto error = decode_record(answer, response)) {
    log(Level::Error, calls_target, *error);
    // Discards anything the failed decode may already have written into the record.
    response = VerifyZipResponse{};
  }
  return response;
}

std::string version_text(const PackageMetadata& package) { return to_string(package.version); }

// The bytes a plan downloads, plus the disk space it adds when it adds any.
uint64_t space_needed(const std::vector<Operation>& operations) {
  // Example: an Add with download 10 and disk 30, and an Update with download 5 going from disk 50
  // to 40, give downloads 15 and a disk change of 20, so 35 is needed. A Remove of disk 25 on top
  // brings the change to -5, and 15 is needed.
  uint64_t downloads = 0;
  int64_t disk_change = 0;
  for (const Operation& operation : operations) {
    if (const auto* add = std::get_if<Add>(&operation)) {
      downloads += add->package->download_size;
      disk_change += add->package->disk_size;
    } else if (const auto* update = std::get_if<Update>(&operation)) {
      downloads += update->to->download_size;
      // Both sizes are made signed before the subtraction, so that an update to a smaller package
      // gives a negative change.
      disk_change += static_cast<int64_t>(update->to->disk_size) -
                     static_cast<int64_t>(update->from->disk_size);
    } else {
      disk_change -= std::get<Remove>(operation).package->disk_size;
    }
  }
  // A net saving is not set against the downloads, because all archives are on disk before the
  // first package is removed or replaced.
  return downloads + (disk_change > 0 ? static_cast<uint64_t>(disk_change) : 0);
}

// Applies the plan in order and stops at the first failing step; false when a step failed.
// self tells whether an update of the daemon's own package was met.
bool apply_plan(const Configuration& config, const std::vector<Operation>& operations, bool& self) {
  // Steps carried out before a failing one stay in effect, which is why the callers reload the
  // installed set even when this gives false.
  for (const Operation& operation : operations) {
    if (const auto* update = std::get_if<Update>(&operation)) {
      // Set before the replacement is tried, so it can be true for an update that then fails; a
      // caller must look at the result as well.
      if (update->from->name == "updater") self = true;
      log(Level::Debug, "updater::operation", "Updating ", update->from->name, " ",
          version_text(*update->from), " -> ", version_text(*update->to));
      if (replace_package(config, *update->from, *update->to) != StepResult::Succeeded)
        return false;
    } else if (const auto* add = std::get_if<Add>(&operation)) {
      if (extract_package(config, *add->package) != StepResult::Succeeded) return false;
    } else if (remove_package(config, *std::get<Remove>(operation).package) !=
               StepResult::Succeeded) {
      return false;
    }
  }
  return true;
}

Json update_reply(const std::string& name, const std::optional<std::string>& error) {
  // Success is derived from the absence of an error, so the two fields cannot contradict each
  // other.
  Json data{{"name", name}, {"success", !error.has_value()}};
  if (error) data["error"] = *error;
  return data;
}

// Steps of the handler from the plan to the downloads; gives the failure's debug text.
std::optional<std::string> prepare_update(UpdateDriver& driver, UpdatePackageCall& call,
                                          const OutgoingSender& out) {
  auto planned = update_operations(driver.installed, call.name, driver.available);
  if (!planned) {
    const std::string failure = planned.error().debug_text();
    log(Level::Error, driver_target, "Failed to get update operations: ", failure);
    return "Other(" + debug_quoted(failure) + ")";
  }
  std::vector<Operation>& operations = *planned;
  log(Level::Debug, driver_target, " -> ", operations.size(), " operations to apply");
  // With nothing to do, both operations and pending of the call stay empty, and update_package
  // reports success at once.
  if (operations.empty()) return std::nullopt;

  const uint64_t need = space_needed(operations);
  const uint64_t free = available_disk_space();
  if (free < need) {
    log(Level::Error, driver_target, "Insufficient storage to download updates: need ", need,
        " but only have ", free);
    return std::string("InsufficientDiskSpace");
  }
  log(Level::Debug, driver_target, "Enough disk space found, will start zip downlad");
  // Kept in the call because the plan is applied only after the last answer, long after this
  // function's own copy is gone.
  call.operations = operations;

  auto client = build_https_client();
  if (!client) return "Other(" + debug_quoted(client.error().debug_text()) + ")";
  const Configuration& config = driver.config;
  for (const Operation& operation : operations) {
    const PackageMetadata* package = nullptr;
    if (const auto* add = std::get_if<Add>(&operation)) package = add->package.get();
    if (const auto* update = std::get_if<Update>(&operation)) package = update->to.get();
    // A Remove leaves package null: it has nothing to download or verify. A plan made only of
    // removals therefore ends with pending empty.
    if (!package) continue;
    const std::string stem = package->name + "-" + version_text(*package);
    // The metadata goes to the "available" directory and stays there; only the archive is recorded
    // for deletion. For a name "foo" and a version text "1.2.3" the files are foo-1.2.3.toml and
    // foo-1.2.3.zip.
    const std::string downloads[2][2] = {
        {config.base_url + "/" + stem + ".toml",
         config.running_path + "/available/" + stem + ".toml"},
        {config.base_url + "/" + stem + ".zip", download_dir() + "/" + stem + ".zip"}};
    for (const auto& [url, destination] : downloads) {
      if (auto done = download_to_file(*client, url, destination); !done) {
        log(Level::Error, driver_target, "Downloading ", url, " -> ", destination,
            " failed: ", done.error().debug_text());
        return "DownloadFailure(" + debug_quoted(url) + ")";
      }
    }
    const std::string& archive = downloads[1][1];
    call.archives.insert(archive);
    const uint32_t id = driver.next_request_id();
    call.pending.insert(id);
    out.send(make_verify_zip_request(archive, config.cert_type, id));
  }
  return std::nullopt;
}

// Runs once for each answer. Those before the last only update the call's fields and return; the
// last one applies the plan or gives it up, then sends the single reply.
void UpdatePackageCall::answer(const Message& answer, DispatchState& state,
                               const OutgoingSender& out, const DoneSender& done) {
  const VerifyZipResponse response = read_answer(answer);
  std::optional<std::string> error;
  {
    std::lock_guard driver_lock(state.driver->lock);
    std::lock_guard call_lock(mutex);
    // An id is erased once answered, so a repeated answer ends here and can neither change the
    // verdict nor cause a second reply.
    if (!pending.contains(answer.id)) {
      log(Level::Error, calls_target, "Unexpected VerifyZipResponse #", answer.id, " ",
          response.path);
      return;
    }
    // With three archives of which the second is rejected, the third answer still finds this
    // false, and no step of the plan is applied.
    if (!response.success) all_verified = false;
    pending.erase(answer.id);
    if (!pending.empty()) return;

    UpdateDriver& driver = state.driver->driver;
    if (!all_verified) {
      error = "INVALID_SIGNATURE";
    } else {
      bool self = false;
      const bool applied = apply_plan(driver.config, operations, self);
      // Needed after a failure too, since earlier steps may already have changed what is
      // installed.
      reload_installed_set(driver);
      if (self && applied) {
        // The new daemon is in place: this one ends without a reply.
        delete_archives();
        self_update_exit()();
        return;
      }
      if (!applied) error = "ApplyError";
    }
  }
  // Sent after both locks are released. The reply comes before the signal, since the signal lets
  // the next queued request be processed.
  out.send(write_message("update_package", id, update_reply(name, error)));
  done.signal();
}

void TestVerifyZipCall::answer(const Message& answer, DispatchState&, const OutgoingSender& out,
                               const DoneSender& done) {
  const VerifyZipResponse response = read_answer(answer);
  Json data;
  uint32_t request_id = 0;
  {
    std::lock_guard lock(mutex);
    request_id = id;
    data = Json{{"path", path}, {"success", response.success}};
    if (!response.success) {
      log(Level::Error, calls_target, "verify_zip failed");
      data["error"] = "INVALID_SIGNATURE";
    }
  }
  out.send(write_message("test_verify_zip", request_id, data));
  done.signal();
}

}  // namespace

std::string make_verify_zip_request(const std::string& archive_path, const std::string& cert,
                                    uint32_t id) {
  return write_message("verify_zip", id, Json{{"cert", cert}, {"path", archive_path}});
}

void set_self_update_exit(std::function<void()> exit_now) {
  // Stored without a lock, so it belongs before requests are served. An empty function would throw
  // when the exit is due.
  self_update_exit() = std::move(exit_now);
}

void update_package(const Message& request, DispatchState& state, const OutgoingSender& out,
                    const DoneSender& done) {
  UpdatePackageRequest record;
  if (!decode_request(request, record, out, done)) {
    log(Level::Debug, calls_target, "Dropping UpdatePackageCall");
    return;
  }
  // Shared, because every id registered below leads to this one object.
  auto call = std::make_shared<UpdatePackageCall>();
  std::optional<std::string> error;
  bool open = false;
  {
    std::lock_guard driver_lock(state.driver->lock);
    std::lock_guard call_lock(call->mutex);
    UpdateDriver& driver = state.driver->driver;
    call->id = request.id;
    call->name = record.name;
    log(Level::Debug, driver_target, "update_package ", record.name);
    auto guard = set_state(driver, DriverState::UpdatePackage);
    error = prepare_update(driver, *call, out);
    // After a failure none of the ids is registered, even if requests for earlier archives have
    // already been sent.
    if (error) {
      log(Level::Error, calls_target, "update_package failed: ", *error);
    } else if (!call->pending.empty()) {
      for (const uint32_t id : call->pending) state.pending[id] = PendingAnswer{call, out, done};
      // From here on answer() owes the reply, and this function must not send one.
      open = true;
    } else if (!call->operations.empty()) {
      // Nothing to verify, only removals: they are carried out before the answer.
      bool self = false;
      // The value of self is not needed: a plan with an Update would have left an id in pending
      // and taken the branch above.
      if (!apply_plan(driver.config, call->operations, self)) error = "ApplyError";
      reload_installed_set(driver);
    }
  }
  if (!open) reply(request, out, done, update_reply(record.name, error));
  log(Level::Debug, calls_target, "Dropping UpdatePackageCall");
}

void test_verify_zip(const Message& request, DispatchState& state, const OutgoingSender& out,
                     const DoneSender& done) {
  TestVerifyZipRequest record;
  if (!decode_request(request, record, out, done)) {
    log(Level::Debug, calls_target, "Dropping TestVerifyZipCall");
    return;
  }
  auto call = std::make_shared<TestVerifyZipCall>();
  {
    // The request id comes from the driver's counter, which "update_package" uses too, so the
    // driver's lock is held while it is drawn.
    std::lock_guard driver_lock(state.driver->lock);
    std::lock_guard call_lock(call->mutex);
    call->path = record.path;
    call->id = request.id;
    const uint32_t id = state.driver->driver.next_request_id();
    // Registered before the request is sent, so that its answer finds the call.
    state.pending[id] = PendingAnswer{call, out, done};
    out.send(make_verify_zip_request(record.path, "test", id));
  }
  log(Level::Debug, calls_target, "Dropping TestVerifyZipCall");
}

}  // namespace updater
