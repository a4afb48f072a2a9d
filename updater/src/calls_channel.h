// The two channels of a client connection as the calls see them: the outgoing sender, through
// which replies and the daemon's own requests are queued for the connection's writer, and the
// done sender, through which a call says that it has sent its final reply. Each copy of a sender
// places its message at once; nobody waits for the writer.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace updater {

// The receiving end of a connection's outgoing queue.
class OutgoingSink {
 public:
  virtual ~OutgoingSink() = default;
  // One payload (a JSON envelope) for the writer.
  virtual void push(std::string payload) = 0;
  // Every sender of the queue is gone.
  virtual void senders_gone() = 0;
  // True once the connection reads nothing more, so no answer can come from it.
  virtual bool reader_ended() const { return false; }
};

class OutgoingSender {
 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<OutgoingSink> sink);

  // Queues a payload; without a sink it is dropped.
  void send(std::string payload) const;
  // Identifies the connection behind the sender (null for none).
  const void* connection() const { return core_ ? core_->sink.get() : nullptr; }
  // True when the connection behind the sender can no longer answer.
  bool reader_ended() const { return core_ && core_->sink && core_->sink->reader_ended(); }

 private:
  struct Core {
    std::shared_ptr<OutgoingSink> sink;
    ~Core();
  };
  std::shared_ptr<Core> core_;
};

class DoneSender {
 public:
  DoneSender() = default;
  explicit DoneSender(std::function<void()> on_signal);

  // Raises one done signal.
  void signal() const;

 private:
  std::shared_ptr<const std::function<void()>> on_signal_;
};

}  // namespace updater
