// Datagrams received and answered in batches: one receive call (recvmmsg)
// fills up to `capacity` slots, one send call (sendmmsg) sends their replies.
// Each slot has a receive buffer and a reply buffer of `buffer_size` bytes and
// the peer's address; the storage is allocated once and reused by every
// batch, so a busy server makes two system calls per batch instead of two per
// datagram, and allocates nothing. One thread uses a batch at a time.
//
//   auto batch = DatagramBatch::create(32, 4096);
//   auto count = batch->receive(fd, /*wait=*/true);
//   for (std::size_t i = 0; i < *count; ++i) batch->setReply(i, answer(batch->datagram(i), batch->replyBuffer(i)));
//   batch->sendReplies(fd);
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace dns {

class DatagramBatch {
 public:
  // Room for `capacity` datagrams (at least 1) of `buffer_size` bytes each.
  // Error: OutOfMemory.
  [[nodiscard]] static Result<DatagramBatch> create(std::size_t capacity, std::size_t buffer_size) noexcept;

  DatagramBatch(DatagramBatch&&) noexcept = default;
  DatagramBatch& operator=(DatagramBatch&&) noexcept = default;
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Waits for a datagram on `fd` as a plain receive does (the socket's receive
  // time limit applies), or not at all when `wait` is false, then takes those
  // already queued too, up to the capacity: their count, at least 1. A
  // datagram longer than the buffer is cut to its length. Every reply of the
  // previous batch is forgotten. Errors as receiveFrom: Timeout when the time
  // limit ran out, the wait was interrupted or, without waiting, nothing was
  // queued; otherwise named by the table, else NetworkError.
  [[nodiscard]] Result<std::size_t> receive(int fd, bool wait) noexcept;

  [[nodiscard]] std::size_t capacity() const noexcept { return received_.size(); }
  // Datagram `i` of the last receive, as received (0 bytes for an empty one).
  [[nodiscard]] std::span<const std::uint8_t> datagram(std::size_t i) const noexcept;
  // Where datagram `i` came from.
  [[nodiscard]] const SocketAddress& peer(std::size_t i) const noexcept { return peers_[i]; }
  // Where the reply to datagram `i` is written.
  [[nodiscard]] std::span<std::uint8_t> replyBuffer(std::size_t i) noexcept;
  // The first `length` bytes of replyBuffer(i) go to peer(i) at the next
  // sendReplies; 0 sends nothing (as after receive).
  void setReply(std::size_t i, std::size_t length) noexcept { reply_lengths_[i] = length; }

  // Sends every reply set since the last receive, once each, in as few calls
  // as the system allows. A reply the system refuses is dropped without a
  // word, as any datagram may be.
  void sendReplies(int fd) noexcept;

 private:
  DatagramBatch() = default;

  std::size_t buffer_size_ = 0;
  std::vector<std::uint8_t> storage_;      // receive buffers, then reply buffers
  std::vector<SocketAddress> peers_;
  std::vector<iovec> receive_parts_;
  std::vector<mmsghdr> received_;
  std::vector<std::size_t> reply_lengths_;
  std::vector<iovec> reply_parts_;
  std::vector<mmsghdr> replies_;           // built by sendReplies
};

// Replies made between batches (the answers of resolutions that waited),
// kept until the end of the loop's round and sent together: one send call
// for all of them instead of one each. One thread uses a queue.
//
//   ReplyQueue replies(fd);
//   replies.add(client, std::move(reply));   // as each resolution ends
//   replies.flush();                         // once per round
class ReplyQueue {
 public:
  // At most this many wait; the one that would go beyond sends them first.
  static constexpr std::size_t kMostQueued = 64;

  explicit ReplyQueue(int fd) noexcept : fd_(fd) {}
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;
  // Those still queued are sent.
  ~ReplyQueue() { flush(); }

  // Queues `reply` for `peer`; sent at once when it cannot be kept.
  void add(const SocketAddress& peer, std::vector<std::uint8_t> reply) noexcept;
  // Sends every reply queued, as sendReplies does.
  void flush() noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return replies_.size(); }

 private:
  struct Reply {
    SocketAddress peer;
    std::vector<std::uint8_t> bytes;
  };
  int fd_;
  std::vector<Reply> replies_;
  std::vector<iovec> parts_;
  std::vector<mmsghdr> messages_;
};

}  // namespace dns
