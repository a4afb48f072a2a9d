/*
 * Sends each transaction as one packet and, unless it is one-way, blocks for an answer: a
 * four-byte little-endian status, then the reply's bytes. The mutex is held from send to receive,
 * so order alone pairs an answer with its request. Ping and dump go through transact; the
 * descriptor query makes its own exchange.
 */
#include "base/endian.h"
#include "binder/BpBinder.h"
#include "binder/Parcel.h"
#include "transport.h"

namespace android {

BpBinder::BpBinder(base::unique_fd connection) : connection_(std::move(connection)) {}

const String16& BpBinder::getInterfaceDescriptor() const {
  // transact takes this same non-recursive mutex, so it cannot be called below.
  std::lock_guard lock(mutex_);
  if (!descriptor_) {
    Parcel data, reply;
    const uint32_t flags = 0;
    std::optional<binder_host::Packet> answer;
    if (binder_host::send_packet(connection_.get(), INTERFACE_TRANSACTION, &flags, data)) {
      answer = binder_host::receive_packet(connection_.get());
    }
    if (answer && answer->bytes.size() >= 4 && base::load_le32(answer->bytes.data()) == 0) {
      reply.setData(answer->bytes.data() + 4, answer->bytes.size() - 4);
      descriptor_ = reply.readString16();
    } else {
      // The failure is not kept in descriptor_, so the next call asks again.
      static const String16 unknown;
      return unknown;
    }
  }
  return *descriptor_;
}

status_t BpBinder::pingBinder() {
  Parcel data, reply;
  return transact(PING_TRANSACTION, data, &reply);
}

status_t BpBinder::dump(int fd, const std::vector<String16>& args) {
  Parcel data, reply;
  data.writeFileDescriptor(fd);
  // BBinder::onTransact reads in this order: descriptor, count, arguments.
  data.writeInt32(static_cast<int32_t>(args.size()));
  for (const String16& arg : args) data.writeString16(arg);
  return transact(DUMP_TRANSACTION, data, &reply);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  std::lock_guard lock(mutex_);
  if (!binder_host::send_packet(connection_.get(), code, &flags, data)) return DEAD_OBJECT;
  // The serving side sends no answer to a one-way call, so waiting would block.
  if (flags & FLAG_ONEWAY) return NO_ERROR;
  std::optional<binder_host::Packet> answer = binder_host::receive_packet(connection_.get());
  if (!answer || answer->bytes.size() < 4) return DEAD_OBJECT;
  if (reply != nullptr) {
    // setData drops descriptors, so it must precede their adoption.
    reply->setData(answer->bytes.data() + 4, answer->bytes.size() - 4);
    // The caller's own reply: it owns what the service handed it, as it owned what it sent.
    std::vector<base::unique_fd> fds;
    for (base::passed_fd& fd : answer->fds) fds.push_back(fd.take());
    reply->adoptFileDescriptors(std::move(fds));
  }
  return static_cast<status_t>(base::load_le32(answer->bytes.data()));
}

}  // namespace android
