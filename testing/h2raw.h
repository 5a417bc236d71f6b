// Test support: a raw HTTP/2 client with exact control over the frames it
// sends, for tests that play a hostile peer of a gRPC server: HEADERS
// without END_STREAM, partial DATA, RST_STREAM at once, stalls, and header
// lists made large literally or through HPACK references to one table entry.
// It answers the server's SETTINGS and PING, keeps the send windows, and
// records what the server sent on each stream.
//
//   auto conn = H2Connection::Connect({.port = port});
//   (*conn)->Start();
//   const uint32_t id = (*conn)->Headers({.path = kHealthCheck});
//   (*conn)->Reset(id);
//   (*conn)->Flush();
//
// Frames are queued as they are made and go out on Flush (or Pump); both
// read and answer the server's frames meanwhile, so a connection never
// deadlocks on a server that writes while it reads.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "lib/pkg/openssl/openssl.h"
#include "testing/clients.h"
#include "testing/hpack.h"

namespace kestrune::testing {

// The methods the attacks call.
inline constexpr char kMasterPKICallPath[] = "/kestrune.Kestrune/MasterPKICall";
inline constexpr char kHealthCheckPath[] = "/grpc.health.v1.Health/Check";

// HTTP/2 frame types.
enum class H2Frame : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

// HTTP/2 error codes used by the tests.
inline constexpr uint32_t kH2Cancel = 0x8;

// Where a raw connection goes and how.
struct H2Endpoint {
  std::string ip = "127.0.0.1";
  int port = 0;
  // The local address to bind before connecting (127.0.0.2, say); empty: any.
  std::string source = {};
  // TLS 1.3 with ALPN "h2" and the server name "localhost" when set: the
  // roots verify the server (none: not verified), the certificate and key
  // are shown when not empty.
  std::optional<MTLSIdentity> tls = std::nullopt;
  // The bound on connecting, on the TLS handshake and on each Flush.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // Whether what the server sends is kept per stream (Stream()); a flood of
  // millions of streams keeps only the counts (frames_received()).
  bool record_streams = true;
};

// One request's HEADERS.
struct H2Request {
  std::string path = kHealthCheckPath;
  bool end_stream = false;
  // Fields after the six of a gRPC request.
  std::vector<hpack::HeaderField> extra = {};
  // How the six fields of a gRPC request are written: kIncremental, as a
  // real client, or kNone to leave the dynamic table to `extra`.
  hpack::Indexing request_indexing = hpack::Indexing::kIncremental;
  // How the fields of `extra` are written.
  hpack::Indexing extra_indexing = hpack::Indexing::kIncremental;
};

// What the server sent on one stream.
struct H2Stream {
  bool headers = false;            // at least one header block arrived
  std::optional<int> grpc_status;  // from the trailers
  std::string grpc_message;        // from the trailers, as sent
  std::optional<uint32_t> reset;   // the error code of its RST_STREAM
  bool closed = false;             // END_STREAM or RST_STREAM arrived
  size_t data_bytes = 0;           // DATA payload received
};

// The server's GOAWAY.
struct H2Goaway {
  uint32_t last_stream_id = 0;
  uint32_t error_code = 0;
  std::string debug;
};

// The five bytes before a gRPC message of `length` bytes (not compressed).
std::string GrpcPrefix(uint32_t length);

// One HTTP/2 connection as a client, clear text or TLS.
class H2Connection {
 public:
  // Connects as `endpoint` says (and completes the TLS handshake, which must
  // select "h2"); fails with "connect <ip>:<port>: ...", "bind <source>: ...",
  // "TLS handshake: ..." or "the server did not select h2".
  static errors::Result<std::unique_ptr<H2Connection>> Connect(const H2Endpoint& endpoint);
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;
  ~H2Connection();

  // Queues the connection preface and a SETTINGS frame with `settings`
  // (identifier, value) and flushes; false when the connection is closed.
  bool Start(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});

  // Queues HEADERS (and CONTINUATION frames past the server's frame size)
  // for `request` on a new stream; returns the stream's id.
  uint32_t Headers(const H2Request& request);

  // Queues `payload` as DATA on stream `id` within the send windows, waiting
  // (and flushing) for the server to open them; false when the connection
  // closed or the windows stayed shut for the endpoint's timeout.
  bool Data(uint32_t id, std::string_view payload, bool end_stream = false);

  // Queues RST_STREAM on stream `id` with `code`.
  void Reset(uint32_t id, uint32_t code = kH2Cancel);

  // Sends everything queued, reading and answering the server meanwhile;
  // false when the connection closed or the endpoint's timeout passed first.
  bool Flush();

  // Sends what it can and handles what the server sends, waiting up to
  // `timeout` for it; false once the connection is closed.
  bool Pump(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Pumps until stream `id` is closed; false when the connection closed or
  // `timeout` passed first.
  bool AwaitClosed(uint32_t id, std::chrono::milliseconds timeout);

  // What the server sent on stream `id` (with record_streams); nullptr when
  // it sent nothing there.
  const H2Stream* Stream(uint32_t id) const;
  // The server's GOAWAY, if one arrived.
  const std::optional<H2Goaway>& goaway() const { return goaway_; }
  // Whether the connection is closed (by the server or after an error).
  bool closed() const { return closed_; }
  // The number of frames of `type` that the server sent.
  uint64_t frames_received(H2Frame type) const {
    return frames_received_[static_cast<size_t>(type)];
  }
  // The bytes of the preface and frames made so far (before encryption).
  uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  H2Connection(int fd, const H2Endpoint& endpoint);

  errors::Status handshake(const MTLSIdentity& identity);
  void queueFrame(H2Frame type, uint8_t flags, uint32_t stream, std::string_view payload);
  // Writes what the socket takes now; false after a write error.
  bool writeSome();
  // Reads what the socket has now and handles its frames; false when closed.
  bool readSome();
  void handleFrames();
  void handleFrame(H2Frame type, uint8_t flags, uint32_t stream, std::string_view payload);
  void handleSettings(uint8_t flags, std::string_view payload);
  void handleHeaderBlock(H2Frame type, uint32_t stream, uint8_t flags, std::string_view fragment);
  // The record of stream `id`, made on first use.
  H2Stream& record(uint32_t id);
  int64_t& sendWindow(uint32_t id);

  int fd_;
  H2Endpoint endpoint_;
  lib::openssl::Ptr<SSL_CTX, SSL_CTX_free> ctx_;
  lib::openssl::Ptr<SSL, SSL_free> ssl_;
  BIO* network_in_ = nullptr;   // owned by ssl_
  BIO* network_out_ = nullptr;  // owned by ssl_
  std::string out_;             // bytes for the socket
  size_t out_sent_ = 0;
  std::string in_;  // plain bytes read, not yet whole frames
  bool closed_ = false;

  hpack::Encoder encoder_;
  hpack::Decoder decoder_;
  uint32_t next_stream_ = 1;
  size_t peer_max_frame_ = 16384;
  int64_t peer_initial_window_ = 65535;
  int64_t connection_window_ = 65535;
  std::unordered_map<uint32_t, int64_t> send_windows_;
  std::unordered_map<uint32_t, H2Stream> streams_;
  // The header block being received: its stream, whether its HEADERS ended
  // the stream, and its fragments so far.
  uint32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  std::string block_;
  std::optional<H2Goaway> goaway_;
  std::array<uint64_t, 10> frames_received_{};
  uint64_t bytes_sent_ = 0;
};

// Sends TLS ClientHellos (TLS 1.3, ALPN "h2", server name "localhost") on
// new connections and leaves the handshakes there, as a flood of them would.
class ClientHelloSender {
 public:
  ClientHelloSender();

  // Connects to `endpoint` within its timeout (its tls is not used) and
  // sends one ClientHello; returns the connected socket, which the caller closes.
  // Fails with "connect <ip>:<port>: ...", "bind <source>: ..." or "TLS
  // ClientHello: ...".
  errors::Result<int> Send(const H2Endpoint& endpoint);

 private:
  lib::openssl::Ptr<SSL_CTX, SSL_CTX_free> ctx_;
};

// Closes socket `fd` with a reset (SO_LINGER 0), which leaves no TIME_WAIT
// entry behind to hold the local port.
void CloseWithReset(int fd);

}  // namespace kestrune::testing
