/*
 * Speaks HTTP/2 frame by frame over a non-blocking socket, in clear text or through TLS held in
 * memory buffers. After Connect, Start must send the preface before Headers opens streams for Data
 * and Reset. Frames are queued in out_ and leave through writeSome; received bytes gather in in_
 * until handleFrames finds whole frames and updates windows, settings and stream records. No
 * thread runs behind this, so replies and records advance only while a caller is in Flush, Pump,
 * Data or AwaitClosed. Once closed_ is set, the connection stays unusable.
 */
#include "testing/h2raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrune::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The same bit as kAck: on HEADERS and DATA it ends the stream, on SETTINGS and PING it marks an
// acknowledgement, so the frame type must be known first.
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr uint8_t kPriorityFlag = 0x20;
constexpr uint16_t kSettingsHeaderTableSize = 1;
constexpr uint16_t kSettingsInitialWindowSize = 4;
constexpr uint16_t kSettingsMaxFrameSize = 5;
// Sent bytes kept before the buffer is compacted.
constexpr size_t kCompactAfter = 1 << 20;

using X509Ptr = lib::openssl::Ptr<X509, X509_free>;
using BIOPtr = lib::openssl::Ptr<BIO, BIO_free_all>;

// Reads big-endian and needs at least four bytes, which callers check first. The cast to uint8_t
// keeps a negative char from spreading its sign bit over the higher bytes.
uint32_t readUint32(std::string_view bytes) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[3]));
}

void appendUint32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0, because poll takes a negative timeout as a wait without end.
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits up to the deadline for `events` on `fd`; returns the events seen, 0
// when the time ran out.
short waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  const int rc = ::poll(&p, 1, remainingMs(deadline));
  // An error of poll, such as an interrupting signal, gives 0 just like a timeout. POLLERR and
  // POLLHUP can come back without being asked for.
  return rc > 0 ? p.revents : 0;
}

// A non-blocking TCP connection to the endpoint's address, from its source
// address when it names one.
errors::Result<int> connectSocket(const H2Endpoint& endpoint) {
  const std::string target = endpoint.ip + ":" + std::to_string(endpoint.port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errors::Errorf("socket: {}", errors::ErrnoText(errno)));
  // Takes the error as an argument, so that close can't overwrite errno before the message is
  // made.
  const auto fail = [fd](const std::string& what, int error) {
    ::close(fd);
    return std::unexpected(errors::Errorf("{}: {}", what, errors::ErrnoText(error)));
  };
  if (!endpoint.source.empty()) {
    // The port is chosen at connect, per destination, so that thousands of
    // connections from one source address do not run out of ports.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // The port stays 0, which leaves the choice to the kernel.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Accepts a numeric IPv4 address only; a host name ends here as EINVAL.
    if (::inet_pton(AF_INET, endpoint.source.c_str(), &local.sin_addr) != 1) {
      return fail("bind " + endpoint.source, EINVAL);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return fail("bind " + endpoint.source, errno);
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(endpoint.port));
  if (::inet_pton(AF_INET, endpoint.ip.c_str(), &remote.sin_addr) != 1) {
    return fail("connect " + target, EINVAL);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno != EINPROGRESS) return fail("connect " + target, errno);
    if (waitFor(fd, POLLOUT, Clock::now() + endpoint.timeout) == 0) {
      return fail("connect " + target, ETIMEDOUT);
    }
    // A writable socket only says that the attempt is over; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail("connect " + target, error);
  }
  // Small frames leave at once instead of waiting for the acknowledgement of earlier ones.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The descriptor now belongs to the caller.
  return fd;
}

// A TLS 1.3 client context offering "h2".
lib::openssl::Ptr<SSL_CTX, SSL_CTX_free> clientContext() {
  lib::openssl::Ptr<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // ALPN's wire form puts a length byte before each name, hence the 2 before "h2".
  static constexpr unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN);
  return ctx;
}

// `ctx` trusting the roots and showing the certificate of `identity`.
errors::Status loadIdentity(SSL_CTX* ctx, const MTLSIdentity& identity) {
  // Without roots the verify mode keeps OpenSSL's default, under which a client accepts whatever
  // certificate the server shows.
  if (!identity.roots_pem.empty()) {
    BIOPtr roots(
        BIO_new_mem_buf(identity.roots_pem.data(), static_cast<int>(identity.roots_pem.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509Ptr cert{PEM_read_bio_X509(roots.get(), nullptr, nullptr, nullptr)}) {
      added += X509_STORE_add_cert(store, cert.get());
    }
    // The loop ends on a failed read, even after the last good certificate. Its error must go, or
    // a later SSL_get_error or TakeOldestError would pick it up.
    ERR_clear_error();
    if (added == 0) return std::unexpected(errors::Error("no root certificate in the roots"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  // With no certificate the client stays anonymous, and its key is not looked at.
  if (identity.cert_pem.empty()) return {};
  BIOPtr cert_bio(
      BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size())));
  // Reads the first certificate of the PEM text only; any that follow are not sent.
  const X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BIOPtr key_bio(
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  const lib::openssl::Ptr<EVP_PKEY, EVP_PKEY_free> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The certificate goes in first, so that OpenSSL can refuse a key that doesn't match it. The
  // context takes its own references, and the local ones may be freed on return.
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return std::unexpected(
        errors::Error(lib::openssl::TakeOldestError("the client certificate or key is unusable")));
  }
  return {};
}

// A client SSL of `ctx` on two memory buffers, which the caller moves to and
// from the socket.
lib::openssl::Ptr<SSL, SSL_free> memorySSL(SSL_CTX* ctx, BIO** network_in, BIO** network_out) {
  lib::openssl::Ptr<SSL, SSL_free> ssl(SSL_new(ctx));
  *network_in = BIO_new(BIO_s_mem());
  *network_out = BIO_new(BIO_s_mem());
  // The SSL owns both buffers from here on; the caller's pointers are valid only as long as it
  // lives and must not be freed.
  SSL_set_bio(ssl.get(), *network_in, *network_out);
  // SSL_set_tlsext_host_name without its macro's cast.
  char server_name[] = "localhost";
  SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name);
  // SSL_do_handshake needs to be told the role, unlike SSL_connect.
  SSL_set_connect_state(ssl.get());
  return ssl;
}

// Moves what `bio` holds to the end of `out`.
void drain(BIO* bio, std::string& out) {
  char buf[16384];
  int n = 0;
  while ((n = BIO_read(bio, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string GrpcPrefix(uint32_t length) {
  // A gRPC message starts with a compression flag, here 0 for none, and a four-byte length: 5
  // gives 00 00 00 00 05.
  std::string prefix(1, '\0');
  appendUint32(prefix, length);
  return prefix;
}

errors::Result<std::unique_ptr<H2Connection>> H2Connection::Connect(const H2Endpoint& endpoint) {
  auto fd = connectSocket(endpoint);
  if (!fd) return std::unexpected(fd.error());
  // The connection owns the descriptor now, so a failed handshake closes it through the
  // destructor.
  std::unique_ptr<H2Connection> conn(new H2Connection(*fd, endpoint));
  if (endpoint.tls) {
    if (auto done = conn->handshake(*endpoint.tls); !done) {
      return std::unexpected(errors::Wrapf(done.error(), "TLS handshake"));
    }
  }
  return conn;
}

H2Connection::H2Connection(int fd, const H2Endpoint& endpoint) : fd_(fd), endpoint_(endpoint) {}

// Frames still waiting in out_ are dropped; call Flush first when they matter.
H2Connection::~H2Connection() { ::close(fd_); }

errors::Status H2Connection::handshake(const MTLSIdentity& identity) {
  ctx_ = clientContext();
  if (auto loaded = loadIdentity(ctx_.get(), identity); !loaded) return loaded;
  ssl_ = memorySSL(ctx_.get(), &network_in_, &network_out_);
  const auto deadline = Clock::now() + endpoint_.timeout;
  // Each turn lets OpenSSL work on the bytes it has, sends what it produced and, if it wants more,
  // waits for the server. One deadline covers all turns.
  while (true) {
    const int rc = SSL_do_handshake(ssl_.get());
    // Comes before the result is looked at: the turn that completes the handshake also produces
    // the client's last message, and a failing one may produce an alert.
    drain(network_out_, out_);
    while (out_sent_ < out_.size()) {
      if (!writeSome()) return std::unexpected(errors::Error("the server closed the connection"));
      if (out_sent_ < out_.size() && waitFor(fd_, POLLOUT, deadline) == 0) {
        return std::unexpected(errors::Error("timed out"));
      }
    }
    if (rc == 1) break;
    // The output buffer grows as needed, so a healthy handshake can stop only for lack of input.
    if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ) {
      return std::unexpected(errors::Error(lib::openssl::TakeOldestError("failed")));
    }
    if (waitFor(fd_, POLLIN, deadline) == 0) return std::unexpected(errors::Error("timed out"));
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return std::unexpected(errors::Error("the server closed the connection"));
    if (n > 0) BIO_write(network_in_, buf, static_cast<int>(n));
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(ssl_.get(), &alpn, &alpn_length);
  // Without a selected protocol the length is 0, and the empty view fails the comparison too.
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_length) != "h2") {
    return std::unexpected(errors::Error("the server did not select h2"));
  }
  return {};
}

// Sends the preface and the first SETTINGS without waiting for the server's; its limits take
// effect when a later read finds them.
bool H2Connection::Start(const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    // Each setting takes six bytes, a two-byte id and a four-byte value: {4, 65535} becomes 00 04
    // 00 00 ff ff.
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    appendUint32(payload, value);
  }
  // sizeof counts the closing zero byte, which must not be sent: 25 - 1 = 24 bytes.
  const std::string preface(kPreface, sizeof kPreface - 1);
  // The preface is no frame, so queueFrame doesn't count it.
  bytes_sent_ += preface.size();
  if (ssl_) {
    SSL_write(ssl_.get(), preface.data(), static_cast<int>(preface.size()));
    drain(network_out_, out_);
  } else {
    out_ += preface;
  }
  queueFrame(H2Frame::kSettings, 0, 0, payload);
  return Flush();
}

uint32_t H2Connection::Headers(const H2Request& request) {
  const uint32_t id = next_stream_;
  // HTTP/2 leaves the even ids to the server, so a client moves on by two.
  next_stream_ += 2;
  // Encoding can change the compression table that the server mirrors, so each block must be sent,
  // and in the order of encoding.
  std::string block = encoder_.EncodeBlock(
      {
          {":method", "POST"},
          {":scheme", endpoint_.tls ? "https" : "http"},
          {":path", request.path},
          {":authority", "localhost"},
          {"content-type", "application/grpc"},
          {"te", "trailers"},
      },
      request.request_indexing);
  for (const hpack::HeaderField& field : request.extra) {
    encoder_.Encode(field, request.extra_indexing, block);
  }
  std::string_view rest = block;
  // A block larger than the server's frame limit goes on in CONTINUATION frames: 40000 bytes at a
  // limit of 16384 become 16384, 16384 and 7232. They are queued back to back, as no other frame
  // may come between them. Only the last carries kEndHeaders, while the end of the stream is
  // marked on the first.
  const std::string_view first = rest.substr(0, peer_max_frame_);
  rest.remove_prefix(first.size());
  const uint8_t end_stream = request.end_stream ? kEndStream : 0;
  queueFrame(H2Frame::kHeaders, end_stream | (rest.empty() ? kEndHeaders : 0), id, first);
  while (!rest.empty()) {
    const std::string_view chunk = rest.substr(0, peer_max_frame_);
    rest.remove_prefix(chunk.size());
    queueFrame(H2Frame::kContinuation, rest.empty() ? kEndHeaders : 0, id, chunk);
  }
  return id;
}

bool H2Connection::Data(uint32_t id, std::string_view payload, bool end_stream) {
  const auto deadline = Clock::now() + endpoint_.timeout;
  // Runs at least once, so that an empty payload still makes a frame, which can end the stream.
  // With a limit of 16384 and both windows at 65535, 100000 bytes go out as three full frames and
  // one of 16383; the other 34465 wait for window updates. When it returns false, part of the
  // payload may already be queued.
  do {
    const int64_t window = std::min(connection_window_, sendWindow(id));
    const size_t n = std::min(
        {payload.size(), peer_max_frame_, static_cast<size_t>(std::max<int64_t>(0, window))});
    if (n == 0 && !payload.empty()) {
      // The server returns window only for data it has received, so everything queued must leave
      // before the wait.
      if (!Flush() || Clock::now() >= deadline) return false;
      Pump(std::chrono::milliseconds(remainingMs(deadline)));
      if (closed_) return false;
      // Jumps to the loop's condition, which holds because the payload isn't empty, and computes
      // the window again.
      continue;
    }
    const bool last = n == payload.size();
    queueFrame(H2Frame::kData, last && end_stream ? kEndStream : 0, id, payload.substr(0, n));
    connection_window_ -= static_cast<int64_t>(n);
    sendWindow(id) -= static_cast<int64_t>(n);
    payload.remove_prefix(n);
  } while (!payload.empty());
  return !closed_;
}

void H2Connection::Reset(uint32_t id, uint32_t code) {
  std::string payload;
  appendUint32(payload, code);
  // Only queued; the frame leaves with the next Flush or Pump.
  queueFrame(H2Frame::kRstStream, 0, id, payload);
  send_windows_.erase(id);
}

bool H2Connection::Flush() {
  const auto deadline = Clock::now() + endpoint_.timeout;
  while (!closed_) {
    if (!writeSome()) return false;
    if (out_sent_ == out_.size()) return true;
    // Listens for input while writing: if both sides only wrote, full socket buffers would stall
    // them. Replies queued by readSome are sent too before this returns true.
    const short events = waitFor(fd_, POLLIN | POLLOUT, deadline);
    if (events == 0) return false;
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !readSome()) return false;
  }
  return false;
}

// Waits once at most and returns true on a timeout as well; false means that the connection is
// closed.
bool H2Connection::Pump(std::chrono::milliseconds timeout) {
  if (closed_ || !writeSome()) return false;
  // Asks for POLLOUT only with bytes left to send, since an idle socket is nearly always writable
  // and would end the wait at once.
  const short want = static_cast<short>(POLLIN | (out_sent_ < out_.size() ? POLLOUT : 0));
  const short events = waitFor(fd_, want, Clock::now() + timeout);
  if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !readSome()) return false;
  // Sends the acknowledgements and window updates that reading has just queued.
  return writeSome();
}

// Needs record_streams; without it no stream is recorded and this waits until the timeout or the
// end of the connection.
bool H2Connection::AwaitClosed(uint32_t id, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Flush();
  while (true) {
    // Looked at before closed_, so a stream that ended just before the connection did still
    // counts.
    if (const H2Stream* stream = Stream(id); stream != nullptr && stream->closed) return true;
    if (closed_ || Clock::now() >= deadline) return false;
    Pump(std::chrono::milliseconds(remainingMs(deadline)));
  }
}

const H2Stream* H2Connection::Stream(uint32_t id) const {
  const auto found = streams_.find(id);
  return found != streams_.end() ? &found->second : nullptr;
}

void H2Connection::queueFrame(H2Frame type, uint8_t flags, uint32_t stream,
                              std::string_view payload) {
  std::string header;
  // The frame header has nine bytes: a 24-bit length, type, flags and stream id. A payload of 300
  // bytes gives the length 00 01 2c. Splitting to the server's limit is the caller's task.
  header.push_back(static_cast<char>(payload.size() >> 16));
  header.push_back(static_cast<char>(payload.size() >> 8));
  header.push_back(static_cast<char>(payload.size()));
  header.push_back(static_cast<char>(type));
  header.push_back(static_cast<char>(flags));
  appendUint32(header, stream & 0x7fffffffu);
  // Counts HTTP/2 bytes before encryption, so TLS overhead is left out.
  bytes_sent_ += header.size() + payload.size();
  if (ssl_) {
    SSL_write(ssl_.get(), header.data(), static_cast<int>(header.size()));
    // SSL_write isn't defined for zero bytes, so an empty payload is skipped.
    if (!payload.empty()) SSL_write(ssl_.get(), payload.data(), static_cast<int>(payload.size()));
    drain(network_out_, out_);
    return;
  }
  out_ += header;
  out_ += payload;
}

bool H2Connection::writeSome() {
  while (out_sent_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the process.
    const ssize_t n =
        ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_sent_ += static_cast<size_t>(n);
      continue;
    }
    // A full socket is no failure: this returns true with bytes left, and callers compare
    // out_sent_ with the buffer's size.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    closed_ = true;
    return false;
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  } else if (out_sent_ > kCompactAfter) {
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
  return !closed_;
}

bool H2Connection::readSome() {
  char buf[65536];
  // A bound per call, so that a fast server cannot keep a writer reading.
  for (int reads = 0; reads < 16 && !closed_; ++reads) {
    // Sixteen reads of up to 65536 bytes take at most 1 MiB from the socket per call.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (n <= 0) {
      // Leaves the loop but not the function, so frames that came before the close, such as a
      // GOAWAY, are still handled.
      closed_ = true;
      break;
    }
    if (!ssl_) {
      in_.append(buf, static_cast<size_t>(n));
      continue;
    }
    BIO_write(network_in_, buf, static_cast<int>(n));
    int plain = 0;
    // Reuses `buf`, since BIO_write has already copied the encrypted bytes out of it.
    while ((plain = SSL_read(ssl_.get(), buf, sizeof buf)) > 0)
      in_.append(buf, static_cast<size_t>(plain));
    // Wanting more input just means that the next record is incomplete; anything else is the end
    // of the TLS session or an error.
    if (SSL_get_error(ssl_.get(), plain) != SSL_ERROR_WANT_READ) closed_ = true;
  }
  handleFrames();
  return !closed_;
}

void H2Connection::handleFrames() {
  size_t pos = 0;
  while (in_.size() - pos >= 9) {
    const std::string_view header(in_.data() + pos, 9);
    const size_t length = static_cast<size_t>(static_cast<uint8_t>(header[0])) << 16 |
                          static_cast<size_t>(static_cast<uint8_t>(header[1])) << 8 |
                          static_cast<uint8_t>(header[2]);
    // An incomplete frame stays in in_ until more bytes arrive. With 30 bytes and two frames of 9
    // + 8, the first is handled and 13 bytes remain.
    if (in_.size() - pos - 9 < length) break;
    const auto type = static_cast<H2Frame>(header[3]);
    const auto flags = static_cast<uint8_t>(header[4]);
    const uint32_t stream = readUint32(header.substr(5)) & 0x7fffffffu;
    // The payload points into in_, so nothing called from here may change that buffer; it is
    // trimmed once, after the loop.
    handleFrame(type, flags, stream, std::string_view(in_.data() + pos + 9, length));
    pos += 9 + length;
  }
  in_.erase(0, pos);
}

void H2Connection::handleFrame(H2Frame type, uint8_t flags, uint32_t stream,
                               std::string_view payload) {
  // Frame types beyond the counters are legal and are neither counted nor handled.
  if (static_cast<size_t>(type) < frames_received_.size()) {
    ++frames_received_[static_cast<size_t>(type)];
  }
  switch (type) {
    case H2Frame::kSettings:
      handleSettings(flags, payload);
      break;
    case H2Frame::kPing:
      // Returns the same payload, as the protocol asks; answering an acknowledgement would start
      // an endless exchange.
      if ((flags & kAck) == 0) queueFrame(H2Frame::kPing, kAck, 0, payload);
      break;
    case H2Frame::kWindowUpdate: {
      if (payload.size() < 4) break;
      const int64_t increment = readUint32(payload) & 0x7fffffffu;
      // Stream 0 stands for the whole connection.
      if (stream == 0) {
        connection_window_ += increment;
      } else if (const auto found = send_windows_.find(stream); found != send_windows_.end()) {
        found->second += increment;
      }
      break;
    }
    case H2Frame::kGoaway:
      if (payload.size() < 8) break;
      // The payload holds the last stream id, the error code and, from byte 8, free debug text.
      goaway_ = H2Goaway{readUint32(payload) & 0x7fffffffu, readUint32(payload.substr(4)),
                         std::string(payload.substr(8))};
      break;
    case H2Frame::kRstStream:
      send_windows_.erase(stream);
      if (endpoint_.record_streams && payload.size() >= 4) {
        record(stream).reset = readUint32(payload);
        record(stream).closed = true;
      }
      break;
    case H2Frame::kHeaders:
    case H2Frame::kContinuation:
      handleHeaderBlock(type, stream, flags, payload);
      break;
    case H2Frame::kData:
      if (!payload.empty()) {
        // Gives the window back at once: the server's answers are small.
        std::string increment;
        appendUint32(increment, static_cast<uint32_t>(payload.size()));
        // Flow control counts padding too, so the full payload length is returned. A stream that
        // has ended gets no more data and needs no update of its own.
        queueFrame(H2Frame::kWindowUpdate, 0, 0, increment);
        if ((flags & kEndStream) == 0) queueFrame(H2Frame::kWindowUpdate, 0, stream, increment);
      }
      if (endpoint_.record_streams) {
        record(stream).data_bytes += payload.size();
        if ((flags & kEndStream) != 0) record(stream).closed = true;
      }
      break;
    default:
      break;
  }
}

void H2Connection::handleSettings(uint8_t flags, std::string_view payload) {
  if ((flags & kAck) != 0) return;
  for (size_t i = 0; i + 6 <= payload.size(); i += 6) {
    const uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>(payload[i]) << 8 |
                                              static_cast<uint8_t>(payload[i + 1]));
    const uint32_t value = readUint32(payload.substr(i + 2));
    if (id == kSettingsHeaderTableSize) encoder_.SetMaxTableSize(value);
    if (id == kSettingsMaxFrameSize) peer_max_frame_ = value;
    if (id == kSettingsInitialWindowSize) {
      // A new initial size shifts the open windows by the difference and doesn't replace them.
      // From 65535 with 10000 bytes sent, a change to 20000 moves 55535 by -45535 to 10000. The
      // connection's window isn't affected.
      const int64_t delta = static_cast<int64_t>(value) - peer_initial_window_;
      peer_initial_window_ = value;
      for (auto& [stream, window] : send_windows_) window += delta;
    }
  }
  queueFrame(H2Frame::kSettings, kAck, 0, {});
}

void H2Connection::handleHeaderBlock(H2Frame type, uint32_t stream, uint8_t flags,
                                     std::string_view fragment) {
  if (type == H2Frame::kHeaders) {
    // A block begins; its padding and priority are not part of it.
    block_stream_ = stream;
    // Kept for the end of the block, because a CONTINUATION frame has no such flag.
    block_end_stream_ = (flags & kEndStream) != 0;
    block_.clear();
    if ((flags & kPadded) != 0 && !fragment.empty()) {
      const size_t pad = static_cast<uint8_t>(fragment[0]);
      fragment.remove_prefix(1);
      // The pad length stands first and the padding last, with five bytes of priority after the
      // length. A 20-byte payload with 4 bytes of padding and a priority leaves 20 - 1 - 4 - 5 =
      // 10 bytes.
      fragment.remove_suffix(std::min(pad, fragment.size()));
    }
    if ((flags & kPriorityFlag) != 0) fragment.remove_prefix(std::min<size_t>(5, fragment.size()));
  }
  block_.append(fragment);
  if ((flags & kEndHeaders) == 0) return;
  // Decodes even when streams aren't recorded, because each block can change the table that later
  // blocks refer to.
  const auto fields = decoder_.Decode(block_);
  block_.clear();
  if (!fields) {
    // The server's table can no longer be followed.
    closed_ = true;
    return;
  }
  if (!endpoint_.record_streams) return;
  // Response headers and trailers of a stream share one record, so the status is found in
  // whichever block carries it.
  H2Stream& stream_record = record(block_stream_);
  stream_record.headers = true;
  for (const hpack::HeaderField& field : *fields) {
    if (field.name == "grpc-status") stream_record.grpc_status = std::atoi(field.value.c_str());
    if (field.name == "grpc-message") stream_record.grpc_message = field.value;
  }
  if (block_end_stream_) stream_record.closed = true;
}

H2Stream& H2Connection::record(uint32_t id) { return streams_[id]; }

int64_t& H2Connection::sendWindow(uint32_t id) {
  // The first use of a stream starts its window at the server's current initial size; later uses
  // find the running value.
  return send_windows_.try_emplace(id, peer_initial_window_).first->second;
}

ClientHelloSender::ClientHelloSender() : ctx_(clientContext()) {}

// Leaves the server with an opened handshake that can't be finished, as the SSL is freed on
// return. The caller owns the returned socket and must close it.
errors::Result<int> ClientHelloSender::Send(const H2Endpoint& endpoint) {
  auto fd = connectSocket(endpoint);
  if (!fd) return fd;
  BIO* network_in = nullptr;
  BIO* network_out = nullptr;
  const auto ssl = memorySSL(ctx_.get(), &network_in, &network_out);
  // With no input yet, the first step writes the ClientHello and then asks for the server's
  // answer; any other result is an error.
  const int rc = SSL_do_handshake(ssl.get());
  std::string hello;
  drain(network_out, hello);
  if (rc == 1 || SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ || hello.empty()) {
    ::close(*fd);
    return std::unexpected(
        errors::Errorf("TLS ClientHello: {}", lib::openssl::TakeOldestError("not made")));
  }
  if (::send(*fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    const int error = errno;
    ::close(*fd);
    return std::unexpected(errors::Errorf("TLS ClientHello: {}", errors::ErrnoText(error)));
  }
  return fd;
}

void CloseWithReset(int fd) {
  // Lingering for zero seconds makes close drop unsent data and reset the connection instead of
  // ending it in order.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace kestrune::testing
