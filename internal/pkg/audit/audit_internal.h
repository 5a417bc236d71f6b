// What the audit package keeps to itself: which records of requests that
// changed nothing are written whole, and the counts of the others. Its
// sources and tests include this header; other packages use audit.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/audit/audit.h"

namespace kestrune::audit {

// The address of the RPC framework's peer name `peer` without its port, as
// lib::grpcutil::PeerAddress reads it (so percent-decoded) with its scheme:
// "ipv4:10.0.0.5" for "ipv4:10.0.0.5:41234", "ipv6:[::1]" for
// "ipv6:[::1]:41234" and "ipv6:%5B::1%5D:41234"; any other name unchanged.
std::string PeerAddress(std::string_view peer);

// Counts, per peer and second, the records of requests that changed nothing.
// Not synchronized.
class Thinning {
 public:
  // True when `record`, arriving in `second` (seconds of the system clock),
  // is one of the first kWholeRecordsPerPeerSecond of its peer in that
  // second; otherwise counts it in its peer's summary of the second. A
  // record of a later second than the last one ends that one.
  bool Admit(const Record& record, int64_t second);

  // Takes out the summaries of the seconds before `second`, in the order of
  // their peers.
  std::vector<Summary> TakeBefore(int64_t second);

  // True while a summary waits to be taken.
  bool Pending() const { return !ended_.empty() || counting_; }

 private:
  struct Peer {
    int whole = 0;
    Summary summary{};
  };

  // Moves the current second's summaries to ended_.
  void endSecond();

  int64_t second_ = 0;
  std::map<std::string, Peer> peers_;  // of second_, by peer key
  bool counting_ = false;              // a summary of second_ counts a record
  std::vector<Summary> ended_;
};

}  // namespace kestrune::audit
