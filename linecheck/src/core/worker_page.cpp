#include "core/worker_page.h"

#include <thread>

#include "core/registry.h"
#include "core/thread_start.h"
#include "core/ui.h"
#include "platform/clock.h"

namespace linecheck {

int run_worker_page(const worker_page& page) {
  if (page.hide_pass) ui_pass_hidden = 1;
  page.running = true;
  std::thread worker;
  // A worker that cannot start fails the page at once.
  int result = RL_FAIL;
  if (start_thread(worker, page.worker, "run_worker_page", page.name)) {
    if (page.settle_ms > 0) platform::usleep(page.settle_ms * 1000);
    result = ui_handle_button(page.pass_label, nullptr, page.fail_label);
  }
  page.running = false;
  if (worker.joinable()) worker.join();
  // A key the worker queued as the wait ended (its verdict again, its last key) goes with the
  // page: no later page or menu takes it for the operator's.
  flush_key_queue();
  if (page.hide_pass) ui_pass_hidden = 0;
  save_result(page.item, result);
  platform::usleep(500 * 1000);
  return result;
}

}  // namespace linecheck
