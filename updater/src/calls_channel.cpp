/*
 * Copies of an OutgoingSender share one Core, so its sink hears senders_gone once, when the last
 * copy goes; a default-made sender of either kind, or an empty signal function, does nothing.
 */
#include "calls_channel.h"

namespace updater {

OutgoingSender::OutgoingSender(std::shared_ptr<OutgoingSink> sink)
    : core_(std::make_shared<Core>()) {
  core_->sink = std::move(sink);
}

OutgoingSender::Core::~Core() {
  if (sink) sink->senders_gone();
}

void OutgoingSender::send(std::string payload) const {
  if (core_ && core_->sink) core_->sink->push(std::move(payload));
}

DoneSender::DoneSender(std::function<void()> on_signal)
    : on_signal_(std::make_shared<const std::function<void()>>(std::move(on_signal))) {}

void DoneSender::signal() const {
  if (on_signal_ && *on_signal_) (*on_signal_)();
}

}  // namespace updater
