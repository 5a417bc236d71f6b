/*
 * Exercises the health service through a real client and server: the names Check accepts, the
 * refusal of Watch and List, and a Check handled after its deadline. The first two tests also
 * require that health calls leave the log empty.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/pkg/grpc/test_server.h"

namespace kestrune::grpc {
namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using namespace std::chrono_literals;

TEST(HealthTest, CheckAnswersServingForEveryName) {
  testing::TestServer server;
  for (const char* name : {"", "kestrune.Kestrune", "grpc.health.v1.Health", "no.such.Service"}) {
    SCOPED_TRACE(name);
    ::grpc::ClientContext context;
    HealthCheckRequest request;
    request.set_service(name);
    HealthCheckResponse response;
    const ::grpc::Status status = server.health().Check(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  }
  EXPECT_TRUE(server.Log().empty());
}

TEST(HealthTest, WatchAndListAreRefused) {
  testing::TestServer server;
  {
    ::grpc::ClientContext context;
    auto reader = server.health().Watch(&context, HealthCheckRequest());
    HealthCheckResponse response;
    // The stream ends without a message, so the first read fails and Finish then yields the
    // refusal.
    EXPECT_FALSE(reader->Read(&response));
    const ::grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "Watching is not supported");
  }
  {
    ::grpc::ClientContext context;
    ::grpc::health::v1::HealthListResponse response;
    const ::grpc::Status status = server.health().List(&context, {}, &response);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "Listing is not supported");
  }
  EXPECT_TRUE(server.Log().empty());
}

TEST(HealthTest, CheckPastDeadlineAnswersServing) {
  testing::TestServer server;
  // Armed before the call is made, so that the call is held until its deadline has passed.
  server.gate().Arm();
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 200ms);
  HealthCheckResponse response;
  EXPECT_EQ(server.health().Check(&context, HealthCheckRequest(), &response).error_code(),
            ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // Only now does the handler go on, with the framework already reporting the call as cancelled.
  server.ReleaseAfterDeadline();
  HealthCheckResponse sent;
  // The client gave up and received no message, so the answer is read from the bytes the gate
  // captured. SERVING shows that an expired deadline was not taken for a client's cancellation.
  ASSERT_TRUE(sent.ParseFromString(server.gate().response()));
  EXPECT_EQ(sent.status(), HealthCheckResponse::SERVING);
}

}  // namespace
}  // namespace kestrune::grpc
