#include "base/datagram_batch.hpp"

#include <cerrno>
#include <new>

namespace dns {

Result<DatagramBatch> DatagramBatch::create(std::size_t capacity, std::size_t buffer_size) noexcept {
  if (capacity == 0) capacity = 1;
  DatagramBatch batch;
  batch.buffer_size_ = buffer_size;
  try {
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
    received_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    received_[i].msg_len = 0;
    reply_lengths_[i] = 0;
  }
  // MSG_WAITFORONE: block for the first datagram only, then take what is there.
  const int count = ::recvmmsg(fd, received_.data(), static_cast<unsigned>(received_.size()),
                               wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::unexpected(Error::Timeout);
    return std::unexpected(systemError(errno, Error::NetworkError));
  }
  for (int i = 0; i < count; ++i) peers_[static_cast<std::size_t>(i)].length = received_[i].msg_hdr.msg_namelen;
  return static_cast<std::size_t>(count);
}

std::span<const std::uint8_t> DatagramBatch::datagram(std::size_t i) const noexcept {
  return {storage_.data() + i * buffer_size_, received_[i].msg_len};
}

std::span<std::uint8_t> DatagramBatch::replyBuffer(std::size_t i) noexcept {
  return {storage_.data() + (received_.size() + i) * buffer_size_, buffer_size_};
}

void DatagramBatch::sendReplies(int fd) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < reply_lengths_.size(); ++i) {
    if (reply_lengths_[i] == 0) continue;
    reply_parts_[count] = iovec{replyBuffer(i).data(), reply_lengths_[i]};
    msghdr& header = replies_[count].msg_hdr;
    header = msghdr{};
    header.msg_name = peers_[i].raw();
    header.msg_namelen = peers_[i].length;
    header.msg_iov = &reply_parts_[count];
    header.msg_iovlen = 1;
    ++count;
    reply_lengths_[i] = 0;
  }
  // sendmmsg stops at the first reply it cannot send: that one is dropped and
  // the rest go on.
  std::size_t sent = 0;
  while (sent < count) {
    const int n = ::sendmmsg(fd, replies_.data() + sent, static_cast<unsigned>(count - sent), 0);
    if (n < 0 && errno == EINTR) continue;
    sent += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
}

}  // namespace dns
