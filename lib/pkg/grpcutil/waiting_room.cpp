/*
 * Holds connections whose clients have not yet sent a whole opening, either a TLS ClientHello
 * record or the HTTP/2 preface with its SETTINGS frame. Admit judges a descriptor by peeking at
 * its unread bytes, then hands it back, closes it or keeps it; TakeReady judges again those that
 * epoll reports and closes those whose patience has run out. queue_, by_fd_ and the epoll set
 * describe the same waiting descriptors, so they must change together. Bytes are only peeked at,
 * so whoever receives a descriptor can still read the opening from its start.
 */
#include "lib/pkg/grpcutil/internal/waiting_room.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

namespace kestrune::lib::grpcutil {
namespace {

// A TLS record: content type, version, length; a ClientHello travels in a
// handshake record, which is at most 2^14 bytes long.
constexpr unsigned char kTLSHandshakeRecord = 0x16;
constexpr size_t kTLSRecordHeaderBytes = 5;
constexpr size_t kMaxTLSRecordBytes = 1 << 14;

// The HTTP/2 client connection preface, followed by a SETTINGS frame: 3 bytes
// of length, the type, flags and stream; a frame is at most 2^14 bytes long
// until the peers agree otherwise.
constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeaderBytes = 9;
constexpr unsigned char kSettingsFrame = 0x4;
constexpr size_t kMaxFrameBytes = 1 << 14;

// http2OpeningComplete needs 24 + 9 = 33 bytes to read the frame's length; with a shorter peek it
// would answer false for ever.
static_assert(kOpeningHeadBytes == kHTTP2Preface.size() + kFrameHeaderBytes);

// How many events TakeReady takes from the system at once.
constexpr int kEventsPerTake = 64;

bool tlsOpeningComplete(std::span<const unsigned char> head, size_t available) {
  if (head.size() < kTLSRecordHeaderBytes) return false;
  // The length is big-endian: bytes 0x02 0x00 give 512, so the record is whole at 5 + 512 = 517
  // bytes. An impossible length counts as complete, since no further bytes could mend it.
  const size_t length = size_t{head[3]} << 8 | head[4];
  return length > kMaxTLSRecordBytes || available >= kTLSRecordHeaderBytes + length;
}

bool http2OpeningComplete(std::span<const unsigned char> head, size_t available) {
  const size_t compared = std::min(head.size(), kHTTP2Preface.size());
  if (!std::equal(head.begin(), head.begin() + static_cast<ptrdiff_t>(compared),
                  kHTTP2Preface.begin())) {
    // True means that waiting is pointless, not that the opening is valid: "POST" shares the P and
    // differs at the second byte.
    return true;
  }
  if (head.size() < kHTTP2Preface.size() + kFrameHeaderBytes) return false;
  const std::span<const unsigned char> frame = head.subspan(kHTTP2Preface.size());
  const size_t length = size_t{frame[0]} << 16 | size_t{frame[1]} << 8 | frame[2];
  if (frame[3] != kSettingsFrame || length > kMaxFrameBytes) return true;
  // The payload lies beyond `head`, so only `available` can tell that it has arrived: 18 bytes of
  // settings need 24 + 9 + 18 = 51.
  return available >= kHTTP2Preface.size() + kFrameHeaderBytes + length;
}

}  // namespace

bool OpeningComplete(std::span<const unsigned char> head, size_t available) {
  if (head.empty()) return false;
  if (head[0] == kTLSHandshakeRecord) return tlsOpeningComplete(head, available);
  if (head[0] == static_cast<unsigned char>(kHTTP2Preface[0])) {
    return http2OpeningComplete(head, available);
  }
  return true;
}

errors::Result<std::unique_ptr<WaitingRoom>> WaitingRoom::New(size_t capacity,
                                                              Clock::duration patience) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    return std::unexpected(errors::Errorf("epoll_create1: {}", errors::ErrnoText(errno)));
  }
  return std::unique_ptr<WaitingRoom>(
      new WaitingRoom(epoll_fd, std::max<size_t>(capacity, 1), patience));
}

WaitingRoom::~WaitingRoom() {
  for (const Waiting& waiting : queue_) ::close(waiting.fd);
  ::close(epoll_fd_);
}

std::optional<int> WaitingRoom::Admit(int fd, Clock::time_point now) {
  switch (assess(fd, 0)) {
    case Verdict::kReady:
      return fd;
    case Verdict::kGone:
      ::close(fd);
      return std::nullopt;
    case Verdict::kWait:
      break;
  }
  // The capacity is at least 1, so a full room has someone to evict. Only these evictions are
  // counted, not expiries or outside calls of EvictOldest.
  if (queue_.size() >= capacity_ && EvictOldest()) ++evictions_;
  epoll_event event{};
  // Edge-triggered, because a partial opening stays unread and would otherwise be reported at
  // every epoll_wait. Bytes that arrived since the peek above are still reported once the
  // descriptor is added.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  queue_.push_back({fd, now});
  by_fd_[fd] = std::prev(queue_.end());
  return std::nullopt;
}

bool WaitingRoom::EvictOldest() {
  if (queue_.empty()) return false;
  remove(queue_.front().fd, /*close_it=*/true);
  return true;
}

// Takes at most kEventsPerTake events without blocking; a failed epoll_wait gives -1 and skips the
// loop. Expiry comes last, so an opening reported in this call is handed over even if its patience
// ends now. The expiry loop may stop at the first unexpired entry only because callers admit with
// times that do not go backwards.
std::vector<int> WaitingRoom::TakeReady(Clock::time_point now) {
  std::vector<int> ready;
  epoll_event events[kEventsPerTake];
  const int count = ::epoll_wait(epoll_fd_, events, kEventsPerTake, 0);
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    if (!by_fd_.contains(fd)) continue;
    switch (assess(fd, events[i].events)) {
      case Verdict::kWait:
        break;
      case Verdict::kReady:
        remove(fd, /*close_it=*/false);
        ready.push_back(fd);
        break;
      case Verdict::kGone:
        remove(fd, /*close_it=*/true);
        break;
    }
  }
  while (!queue_.empty() && queue_.front().since + patience_ <= now) EvictOldest();
  return ready;
}

std::optional<WaitingRoom::Clock::time_point> WaitingRoom::NextExpiry() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front().since + patience_;
}

WaitingRoom::Verdict WaitingRoom::assess(int fd, uint32_t events) {
  unsigned char head[kOpeningHeadBytes];
  const ssize_t peeked = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) return Verdict::kGone;
  if (peeked < 0) return errno == EAGAIN || errno == EINTR ? Verdict::kWait : Verdict::kGone;
  // The peek shows at most 33 bytes, whereas FIONREAD counts everything unread.
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) return Verdict::kGone;
  if (OpeningComplete({head, static_cast<size_t>(peeked)}, static_cast<size_t>(available))) {
    return Verdict::kReady;
  }
  // The client stopped sending before its opening was whole.
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) return Verdict::kGone;
  return Verdict::kWait;
}

void WaitingRoom::remove(int fd, bool close_it) {
  const auto found = by_fd_.find(fd);
  if (found == by_fd_.end()) return;
  queue_.erase(found->second);
  by_fd_.erase(found);
  // Closing the last descriptor of a socket also takes it out of epoll; one that is handed over
  // stays open and has to be taken out explicitly.
  if (close_it) {
    ::close(fd);
  } else {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  }
}

}  // namespace kestrune::lib::grpcutil
