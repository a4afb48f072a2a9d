// A test page judged by a worker while the operator watches: the worker runs on a thread of its
// own while the page waits for the operator's decision, or for the key the worker queues.
#pragma once

#include <atomic>

namespace linecheck {

struct worker_page {
  int item;                    // the item whose result the decision is
  std::atomic<bool>& running;  // set while the worker is to go on
  void (*worker)();
  const char* name;        // the worker's, for the log when it cannot start
  const char* pass_label;  // the wait's labels (no next-page label)
  const char* fail_label;
  int settle_ms = 0;       // the pause between the worker's start and the wait
  bool hide_pass = false;  // the pass key refused until the worker allows it
};

// Sets running (with hide_pass, refuses the pass key), starts the worker, pauses settle_ms,
// waits for the decision (ui_handle_button), clears running and joins the worker (with
// hide_pass, the pass key is allowed again), saves the decision for the item, pauses 0.5 s and
// returns the decision. The keys still queued when the worker has been joined are dropped. A
// worker that cannot start (logged) is a failure, saved at once.
int run_worker_page(const worker_page& page);

}  // namespace linecheck
