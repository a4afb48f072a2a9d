#include "core/worker_page.h"

#include <thread>

#include "core/registry.h"
#include "core/ui.h"
#include "platform/clock.h"

namespace linecheck {

int run_worker_page(const worker_page& page) {
  if (page.hide_pass) ui_pass_hidden = 1;
  page.running = true;
  std::thread worker(page.worker);
  if (page.settle_ms > 0) platform::usleep(page.settle_ms * 1000);
  const int result = ui_handle_button(page.pass_label, nullptr, page.fail_label);
  page.running = false;
  worker.join();
  if (page.hide_pass) ui_pass_hidden = 0;
  save_result(page.item, result);
  platform::usleep(500 * 1000);
  return result;
}

}  // namespace linecheck
