// Pages whose worker thread cannot be started (the system lacks the resources): each logs it,
// records a failure at once, and never waits for the operator on a worker that is not there.
#include "core/thread_start.h"

#include <gtest/gtest.h>

#include <string>

#include "core/families.h"
#include "core/items.h"
#include "core/registry.h"
#include "modem/modem.h"
#include "page_test.h"
#include "thread_starts.h"

namespace linecheck {
namespace {

// One page: the function that runs it, the item its verdict belongs to and the log text that names
// its worker.
struct NoWorkerCase {
  const char* name;
  int (*test)();
  int item;
  const char* line;  // the start of the log line
};

// Combines the page fixture, which supplies the log and the saved results, with one table row per
// test.
class NoWorker : public linecheck_test::PageTest,
                 public ::testing::WithParamInterface<NoWorkerCase> {};

TEST_P(NoWorker, ThePageFailsAtOnce) {
  const NoWorkerCase& c = GetParam();
  // The page has to come back by itself, as no key is sent; one that waited for the operator would
  // hang. The returned code and the saved result are checked apart, since a page could give one
  // without the other.
  EXPECT_EQ(linecheck_test::run_page_without_threads(c.test), RL_FAIL);
  EXPECT_EQ(result(c.item), RL_FAIL);
  // 11 is EAGAIN on Linux, the error for a thread that cannot be created for lack of resources.
  // The text stops at an open bracket, so whatever follows is left unchecked.
  EXPECT_TRUE(log.has_containing(
      "FACTORY", std::string(c.line) + " thread failed.[11][Resource temporarily unavailable]["));
}

// Some pages start their worker themselves and log under their own name, while others go through
// run_worker_page and log under that. Moving a page from one to the other therefore changes its
// expected line here.
INSTANTIATE_TEST_SUITE_P(
    Pages, NoWorker,
    ::testing::Values(
        NoWorkerCase{"Led", test_led_start, ITEM_LED, "test_led_start: mmitest create led_thread"},
        NoWorkerCase{"EdgeTest", test_tp_start, ITEM_TP, "test_tp_start: mmitest create tp_thread"},
        NoWorkerCase{"MultiTouch", test_multitouch_start, ITEM_MULTITOUCH,
                     "test_multitouch_start: mmitest create multitouch_thread"},
        NoWorkerCase{"Sim", test_sim_start, ITEM_SIM,
                     "run_worker_page: mmitest create sim_check_thread"},
        NoWorkerCase{"Headset", test_headset_start, ITEM_HEADSET,
                     "run_worker_page: mmitest create check_headset_by_event"},
        NoWorkerCase{"Fm", test_fm_start, ITEM_FM, "run_worker_page: mmitest create fm_start"},
        NoWorkerCase{"Charge", test_charge_start, ITEM_CHARGE,
                     "run_worker_page: mmitest create charge_thread"},
        NoWorkerCase{"Otg", test_otg_start, ITEM_OTG,
                     "run_worker_page: mmitest create otg_check_thread"},
        NoWorkerCase{"Receiver", test_receiver_start, ITEM_RECEIVER,
                     "test_receiver_start: mmitest create receiver_thread"},
        NoWorkerCase{"Flashlight", test_flashlight_start, ITEM_FLASHLIGHT,
                     "test_flashlight_start: mmitest create flash_thread"},
        NoWorkerCase{"LightSensor", test_lsensor_start, ITEM_LSENSOR,
                     "test_lsensor_start: mmitest create lsensor_thread"}),
    [](const ::testing::TestParamInfo<NoWorkerCase>& info) {
      // Becomes part of the test's name, so it must be unique in the table and hold only letters
      // and digits.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace linecheck
