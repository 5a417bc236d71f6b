#include "lib/pkg/grpcutil/connection_table.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::lib::grpcutil {
namespace {

using Clock = std::chrono::steady_clock;

// The state of a connected socket in TCP_INFO (the kernel's TCP_ESTABLISHED;
// <linux/tcp.h>, whose tcp_info has the byte counts, does not name it).
constexpr uint8_t kEstablished = 1;

// How many events Reap takes from the system at once.
constexpr int kEventsPerReap = 256;

// The share of a cap closed at once when the cap is reached: a flood pays one
// search through the connections for this many of its own.
constexpr size_t kCloseShare = 32;

// How long the connection of `fd` has neither received nor sent data, in
// milliseconds; the most there is when the system cannot tell (the socket is
// no longer connected, say), so that it goes first.
uint64_t idleMillis(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      info.tcpi_state != kEstablished) {
    return std::numeric_limits<uint64_t>::max();
  }
  return std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent);
}

// The bytes the connection of `fd` has received in all; nothing when the
// system cannot tell.
std::optional<uint64_t> bytesReceived(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return info.tcpi_bytes_received;
}

}  // namespace

std::string AddressKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&in.sin_addr), 4);
  }
  if (peer.ss_family != AF_INET6) return {};
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
  const auto* bytes = reinterpret_cast<const char*>(&in6.sin6_addr);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::string("4") + std::string(bytes + 12, 4);
  return std::string("6") + std::string(bytes, 8);
}

errors::Result<std::unique_ptr<ConnectionTable>> ConnectionTable::New(ConnectionCaps caps) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    return std::unexpected(errors::Errorf("epoll_create1: {}", errors::ErrnoText(errno)));
  }
  return std::unique_ptr<ConnectionTable>(new ConnectionTable(epoll_fd, caps));
}

ConnectionTable::ConnectionTable(int epoll_fd, ConnectionCaps caps)
    : epoll_fd_(epoll_fd),
      caps_{std::max<size_t>(caps.per_address, 1), std::max<size_t>(caps.total, 1)} {}

ConnectionTable::~ConnectionTable() {
  for (const auto& [dup, entry] : entries_) ::close(dup);
  ::close(epoll_fd_);
}

ConnectionTable::Admission ConnectionTable::Track(int fd) {
  Admission admission;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return admission;
  admission.outcome = Outcome::kUntracked;
  std::string address = AddressKey(peer);

  if (const auto same = by_address_.find(address);
      same != by_address_.end() && same->second.size() >= caps_.per_address) {
    admission.closed_for_address =
        closeLongestIdle(same->second, std::max<size_t>(caps_.per_address / kCloseShare, 1));
  }
  if (entries_.size() >= caps_.total) {
    std::vector<int> all;
    all.reserve(entries_.size());
    for (const auto& [dup, entry] : entries_) all.push_back(dup);
    admission.closed_for_total =
        closeLongestIdle(all, std::max<size_t>(caps_.total / kCloseShare, 1));
  }

  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0 && (errno == EMFILE || errno == ENFILE) && CloseLongestIdle(1) == 1) {
    ++admission.closed_for_descriptors;
    dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  if (dup < 0) return admission;
  // Only the end of the connection is of interest; its data is gRPC's.
  epoll_event event{};
  event.events = EPOLLRDHUP;
  event.data.fd = dup;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, dup, &event) != 0) {
    ::close(dup);
    return admission;
  }
  by_address_[address].insert(dup);
  entries_.emplace(dup, Entry{.address = std::move(address), .sampled_at = Clock::now()});
  admission.outcome = Outcome::kTracked;
  return admission;
}

size_t ConnectionTable::CloseLongestIdle(size_t count) {
  std::vector<int> all;
  all.reserve(entries_.size());
  for (const auto& [dup, entry] : entries_) all.push_back(dup);
  return closeLongestIdle(all, count);
}

template <typename Candidates>
size_t ConnectionTable::closeLongestIdle(const Candidates& candidates, size_t count) {
  std::vector<std::pair<uint64_t, int>> by_idle;  // idle time, duplicate
  by_idle.reserve(candidates.size());
  for (const int dup : candidates) by_idle.emplace_back(idleMillis(dup), dup);
  count = std::min(count, by_idle.size());
  std::partial_sort(by_idle.begin(), by_idle.begin() + static_cast<ptrdiff_t>(count), by_idle.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  // `candidates` may be the set that close() changes: it is not used again.
  const std::vector<std::pair<uint64_t, int>> chosen(
      by_idle.begin(), by_idle.begin() + static_cast<ptrdiff_t>(count));
  for (const auto& [idle, dup] : chosen) close(dup);
  return count;
}

size_t ConnectionTable::ResetBusy(uint64_t min_rate) {
  const Clock::time_point now = Clock::now();
  std::vector<int> busy;
  for (auto& [dup, entry] : entries_) {
    const std::optional<uint64_t> bytes = bytesReceived(dup);
    if (!bytes) continue;
    const uint64_t recent = *bytes - std::min(*bytes, entry.bytes_received);
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - entry.sampled_at);
    entry.bytes_received = *bytes;
    entry.sampled_at = now;
    // recent / seconds >= min_rate, in whole numbers.
    if (recent * 1'000'000 >= min_rate * static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 1))) {
      busy.push_back(dup);
    }
  }
  for (const int dup : busy) abort(dup);
  return busy.size();
}

void ConnectionTable::Reap() {
  epoll_event events[kEventsPerReap];
  int count = 0;
  do {
    count = ::epoll_wait(epoll_fd_, events, kEventsPerReap, 0);
    for (int i = 0; i < count; ++i) forget(events[i].data.fd);
  } while (count == kEventsPerReap);
}

void ConnectionTable::close(int dup) {
  // gRPC sees its connection end and lets it go; its descriptor is its own.
  ::shutdown(dup, SHUT_RDWR);
  forget(dup);
}

void ConnectionTable::abort(int dup) {
  // Disconnecting a TCP socket resets the connection and drops what the
  // kernel holds of it unread: gRPC reads no further frame of it.
  const sockaddr unspecified{.sa_family = AF_UNSPEC, .sa_data = {}};
  ::connect(dup, &unspecified, sizeof unspecified);
  forget(dup);
}

void ConnectionTable::forget(int dup) {
  const auto found = entries_.find(dup);
  if (found == entries_.end()) return;
  const auto same = by_address_.find(found->second.address);
  same->second.erase(dup);
  if (same->second.empty()) by_address_.erase(same);
  entries_.erase(found);
  // gRPC's descriptor refers to the same socket: the watch would outlive the
  // duplicate unless removed first.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, dup, nullptr);
  ::close(dup);
}

}  // namespace kestrune::lib::grpcutil
