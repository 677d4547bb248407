/*
 * Receives datagrams into fixed slots with one recvmmsg call and sends the replies set on those
 * slots with sendmmsg, while ReplyQueue gathers replies made outside a batch and sends them
 * together. create lays out one storage block holding all receive buffers followed by all reply
 * buffers, and points each receive header at its slot and peer address once. receive zeroes every
 * slot's reply length before each call, so replies must be set after receive and sent before the
 * next receive. Both send paths share sendEach, which drops a message the system refuses and goes
 * on with the rest.
 */
#include "base/datagram_batch.hpp"

#include <cerrno>
#include <new>

namespace dns {

Result<DatagramBatch> DatagramBatch::create(std::size_t capacity, std::size_t buffer_size) noexcept {
  // A capacity of 0 becomes 1, so receive always hands recvmmsg at least one slot.
  if (capacity == 0) capacity = 1;
  DatagramBatch batch;
  batch.buffer_size_ = buffer_size;
  try {
    // Example: capacity 32 and buffer_size 4096 give 262144 bytes; slot i receives at i*4096 and
    // writes its reply at (32+i)*4096.
    batch.storage_.resize(2 * capacity * buffer_size);
    batch.peers_.resize(capacity);
    batch.receive_parts_.resize(capacity);
    batch.received_.resize(capacity);
    batch.reply_lengths_.resize(capacity);
    batch.reply_parts_.resize(capacity);
    batch.replies_.resize(capacity);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // The headers point into the vectors' own storage, which stays where it is
  // when the batch moves.
  for (std::size_t i = 0; i < capacity; ++i) {
    batch.receive_parts_[i] = iovec{batch.storage_.data() + i * buffer_size, buffer_size};
    msghdr& header = batch.received_[i].msg_hdr;
    header.msg_name = batch.peers_[i].raw();
    header.msg_iov = &batch.receive_parts_[i];
    header.msg_iovlen = 1;
  }
  return batch;
}

Result<std::size_t> DatagramBatch::receive(int fd, bool wait) noexcept {
  for (std::size_t i = 0; i < received_.size(); ++i) {
    // recvmmsg overwrites msg_namelen with the peer's actual address length, so it is reset to the
    // full storage size before each call.
    received_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    received_[i].msg_len = 0;
    reply_lengths_[i] = 0;
  }
  // MSG_WAITFORONE: block for the first datagram only, then take what is there.
  const int count = ::recvmmsg(fd, received_.data(), static_cast<unsigned>(received_.size()),
                               wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  if (count < 0) {
    // EINTR is reported as Timeout too, so a signal during the wait looks the same as an expired
    // time limit.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::unexpected(Error::Timeout);
    return std::unexpected(systemError(errno, Error::NetworkError));
  }
  // Only the first `count` slots get fresh peers; later slots keep old addresses, but their reply
  // lengths were zeroed above, so sendReplies skips them.
  for (int i = 0; i < count; ++i) peers_[static_cast<std::size_t>(i)].length = received_[i].msg_hdr.msg_namelen;
  return static_cast<std::size_t>(count);
}

std::span<const std::uint8_t> DatagramBatch::datagram(std::size_t i) const noexcept {
  return {storage_.data() + i * buffer_size_, received_[i].msg_len};
}

std::span<std::uint8_t> DatagramBatch::replyBuffer(std::size_t i) noexcept {
  // Reply buffers start after the receive buffers; received_.size() equals the capacity.
  return {storage_.data() + (received_.size() + i) * buffer_size_, buffer_size_};
}

namespace {

// sendmmsg stops at the first message it cannot send: that one is dropped and
// the rest go on.
void sendEach(int fd, std::span<mmsghdr> messages) noexcept {
  std::size_t sent = 0;
  while (sent < messages.size()) {
    const int n = ::sendmmsg(fd, messages.data() + sent, static_cast<unsigned>(messages.size() - sent), 0);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero result counts one message as done, dropping it, so the loop always
    // advances.
    sent += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
}

msghdr messageTo(const SocketAddress& peer, iovec& part) noexcept {
  msghdr header{};
  header.msg_name = const_cast<sockaddr*>(peer.raw());
  header.msg_namelen = peer.length;
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  return header;
}

}  // namespace

void DatagramBatch::sendReplies(int fd) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < reply_lengths_.size(); ++i) {
    if (reply_lengths_[i] == 0) continue;
    reply_parts_[count] = iovec{replyBuffer(i).data(), reply_lengths_[i]};
    replies_[count].msg_hdr = messageTo(peers_[i], reply_parts_[count]);
    ++count;
    // Zeroing the length after packing keeps a second sendReplies call from sending the same reply
    // again.
    reply_lengths_[i] = 0;
  }
  sendEach(fd, std::span(replies_.data(), count));
}

void ReplyQueue::add(const SocketAddress& peer, std::vector<std::uint8_t> reply) noexcept {
  // Flushing first keeps at most kMostQueued replies waiting.
  if (replies_.size() >= kMostQueued) flush();
  try {
    replies_.push_back(Reply{peer, std::move(reply)});
  } catch (const std::bad_alloc&) {
    (void)::sendto(fd_, reply.data(), reply.size(), 0, peer.raw(), peer.length);
  }
}

void ReplyQueue::flush() noexcept {
  if (replies_.empty()) return;
  try {
    parts_.resize(replies_.size());
    messages_.resize(replies_.size());
  } catch (const std::bad_alloc&) {
    // When the header arrays cannot grow, each reply is sent with its own sendto instead.
    for (const Reply& reply : replies_) {
      (void)::sendto(fd_, reply.bytes.data(), reply.bytes.size(), 0, reply.peer.raw(), reply.peer.length);
    }
    replies_.clear();
    return;
  }
  for (std::size_t i = 0; i < replies_.size(); ++i) {
    parts_[i] = iovec{replies_[i].bytes.data(), replies_[i].bytes.size()};
    // The whole entry is reset because messageTo fills only msg_hdr, and msg_len may hold a value
    // from an earlier flush.
    messages_[i] = mmsghdr{};
    messages_[i].msg_hdr = messageTo(replies_[i].peer, parts_[i]);
  }
  sendEach(fd_, messages_);
  replies_.clear();
}

}  // namespace dns
