// The raw HTTP/2 client: its HPACK against the examples of RFC 7541, the
// one-entry amplification the header floods use, and whole calls to the real
// daemon in clear text and mutual TLS, from another source address; and the
// pids cgroup the flood tests run the daemon in.
#include "testing/h2raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/daemon_fixture.h"
#include "testing/delivery.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using hpack::HeaderField;
using hpack::Indexing;

std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(HpackTest, DecodesTheRequestExamplesWithAndWithoutHuffmanCode) {
  // RFC 7541 C.3 and C.4: three requests on one connection, whose later
  // blocks refer to the dynamic table the earlier ones filled.
  const std::vector<HeaderField> first = {
      {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
  const std::vector<HeaderField> second = {{":method", "GET"},
                                           {":scheme", "http"},
                                           {":path", "/"},
                                           {":authority", "www.example.com"},
                                           {"cache-control", "no-cache"}};
  const std::vector<HeaderField> third = {{":method", "GET"},
                                          {":scheme", "https"},
                                          {":path", "/index.html"},
                                          {":authority", "www.example.com"},
                                          {"custom-key", "custom-value"}};
  const struct {
    const char* name;
    std::vector<std::string> blocks;
  } cases[] = {
      {"literal",
       {"828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
        "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"}},
      {"huffman",
       {"828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
        "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"}},
  };
  for (const auto& c : cases) {
    hpack::Decoder decoder;
    EXPECT_EQ(decoder.Decode(fromHex(c.blocks[0])), first) << c.name;
    EXPECT_EQ(decoder.Decode(fromHex(c.blocks[1])), second) << c.name;
    EXPECT_EQ(decoder.Decode(fromHex(c.blocks[2])), third) << c.name;
  }
  hpack::Decoder decoder;
  EXPECT_EQ(decoder.Decode(fromHex("be")), std::nullopt) << "an index past the tables";
}

TEST(HpackTest, OneLargeEntryIsReferredToByOneByteEach) {
  const HeaderField pad{"x-pad", std::string(4000, 'v')};
  hpack::Encoder encoder;
  std::string block;
  encoder.Encode(pad, Indexing::kIncremental, block);
  const size_t literal = block.size();
  for (int i = 0; i < 100; ++i) encoder.Encode(pad, Indexing::kIncremental, block);
  EXPECT_GT(literal, 4000u);
  EXPECT_EQ(block.size(), literal + 100);

  hpack::Decoder decoder;
  const auto fields = decoder.Decode(block);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->size(), 101u);
  EXPECT_THAT(*fields, ::testing::Each(pad));
}

TEST(HpackTest, FieldsWithoutIndexingLeaveTheTableAlone) {
  hpack::Encoder encoder;
  const std::string first =
      encoder.EncodeBlock({{":path", "/a"}, {"te", "trailers"}}, Indexing::kNone);
  const std::string second =
      encoder.EncodeBlock({{":path", "/a"}, {"te", "trailers"}}, Indexing::kNone);
  EXPECT_EQ(first, second);
  hpack::Decoder decoder;
  EXPECT_EQ(decoder.Decode(second),
            (std::vector<HeaderField>{{":path", "/a"}, {"te", "trailers"}}));
}

// Before the daemon tests: the child forks from a process without threads.
TEST(PidsCgroupTest, BoundsTheThreadsOfTheProcessesInIt) {
  if (!PidsCgroupsAvailable()) GTEST_SKIP() << "no writable pids cgroup";
  const auto cgroup = PidsCgroup::Create(8);
  ASSERT_TRUE(cgroup) << cgroup.error().message();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Makes threads that sleep until the cgroup refuses one; exits with the
    // number made.
    char byte;
    (void)::read(go[0], &byte, 1);
    int made = 0;
    for (; made < 64; ++made) {
      pthread_t thread;
      if (::pthread_create(
              &thread, nullptr,
              [](void*) -> void* {
                ::pause();
                return nullptr;
              },
              nullptr) != 0) {
        break;
      }
    }
    ::_exit(made);
  }
  ASSERT_TRUE((*cgroup)->Add(child)) << "move the child";
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "eight tasks: the main thread and seven more";
  EXPECT_GE((*cgroup)->Refusals(), 1);
}

class H2RawDaemonTest : public DaemonTest {
 protected:
  static int portOf(const Daemon& daemon) {
    return std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1));
  }

  // One health Check as raw frames; returns what the server sent on its
  // stream within 10 seconds.
  static H2Stream rawCheck(H2Connection& conn) {
    conn.Start();
    const uint32_t id = conn.Headers({.path = kHealthCheckPath});
    conn.Data(id, GrpcPrefix(0), /*end_stream=*/true);
    conn.AwaitClosed(id, 10s);
    const H2Stream* stream = conn.Stream(id);
    return stream != nullptr ? *stream : H2Stream{};
  }
};

TEST_F(H2RawDaemonTest, ClearTextCallsFromAnotherSourceAddress) {
  const auto daemon = Start();
  auto conn = H2Connection::Connect({.port = portOf(*daemon), .source = "127.0.0.2"});
  ASSERT_TRUE(conn) << conn.error().message();
  const H2Stream check = rawCheck(**conn);
  EXPECT_EQ(check.grpc_status, 0);
  EXPECT_GT(check.data_bytes, 5u) << "the SERVING answer";

  // A call whose first document is no PEM gets the writer's error.
  const uint32_t id = (*conn)->Headers({.path = kMasterPKICallPath});
  MasterPKITask task;
  task.set_new_pki_tree(true);
  task.set_root_ca_cert("not PEM");
  const std::string body = task.SerializeAsString();
  ASSERT_TRUE((*conn)->Data(id, GrpcPrefix(static_cast<uint32_t>(body.size())) + body, true));
  ASSERT_TRUE((*conn)->AwaitClosed(id, 10s));
  EXPECT_EQ((*conn)->Stream(id)->grpc_status, 2);
  EXPECT_THAT((*conn)->Stream(id)->grpc_message,
              ::testing::StartsWith("unable to write PKI tree on the filesystem: "));

  // A stream reset at once leaves the connection usable.
  (*conn)->Reset((*conn)->Headers({.path = kMasterPKICallPath}));
  const uint32_t after = (*conn)->Headers({.path = kHealthCheckPath});
  ASSERT_TRUE((*conn)->Data(after, GrpcPrefix(0), true));
  ASSERT_TRUE((*conn)->AwaitClosed(after, 10s));
  EXPECT_EQ((*conn)->Stream(after)->grpc_status, 0);
}

TEST_F(H2RawDaemonTest, MutualTLSWithAndWithoutAClientCertificate) {
  const auto daemon = Start();
  const Delivery delivery = NewDelivery("to-mtls");
  DeliverThenServeMutualTLS(
      *daemon, [&] { ASSERT_TRUE(Deliver(Dial(daemon->address()), delivery.task).ok()); },
      delivery.cluster_ca, "mtls-cluster-ca", delivery.client);

  const MTLSIdentity client{delivery.cluster_ca.cert_pem, delivery.client.cert_pem,
                            delivery.client.key_pem};
  auto conn = H2Connection::Connect({.port = portOf(*daemon), .tls = client});
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(rawCheck(**conn).grpc_status, 0);

  // Without a certificate the server ends the connection after the
  // handshake; the call never gets an answer.
  auto anonymous = H2Connection::Connect(
      {.port = portOf(*daemon), .tls = MTLSIdentity{.roots_pem = delivery.cluster_ca.cert_pem}});
  if (anonymous) {
    EXPECT_EQ(rawCheck(**anonymous).grpc_status, std::nullopt);
    EXPECT_TRUE((*anonymous)->closed());
  }

  ClientHelloSender hello;
  const auto fd = hello.Send({.port = portOf(*daemon)});
  ASSERT_TRUE(fd) << fd.error().message();
  CloseWithReset(*fd);
  EXPECT_TRUE(Serving(DialMTLS(daemon->address(), client)));
}

}  // namespace
}  // namespace kestrune::testing
