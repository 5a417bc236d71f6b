#include "lib/pkg/grpcutil/request_budget.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <string>

#include "lib/pkg/grpcutil/echo_service_test.h"
#include "lib/pkg/grpcutil/server.h"

namespace kestrune::lib::grpcutil {
namespace {

using namespace std::chrono_literals;

TEST(RequestBudgetTest, ClaimsOnlyWhatFitsAndGivesItBack) {
  RequestBudget budget(10);
  std::optional<RequestBudget::Claim> six = budget.TryClaim(6);
  ASSERT_TRUE(six);
  EXPECT_FALSE(budget.TryClaim(5));
  std::optional<RequestBudget::Claim> four = budget.TryClaim(4);
  ASSERT_TRUE(four);
  EXPECT_EQ(budget.Claimed(), 10u);

  six->ShrinkTo(2);
  EXPECT_EQ(budget.Claimed(), 6u);
  six->ShrinkTo(3);  // a claim never grows
  EXPECT_EQ(budget.Claimed(), 6u);
  six.reset();
  EXPECT_EQ(budget.Claimed(), 4u);
  four.reset();
  EXPECT_EQ(budget.Claimed(), 0u);
}

// "/test.Echo/Echo" as a budgeted method, answered by `answer`.
class BudgetedEcho : public ::grpc::Service {
 public:
  BudgetedEcho(RequestBudget& budget, UnaryFunction answer) {
    AddMethod(NewBudgetedUnaryMethod(kEchoMethod, budget, std::move(answer)));
  }
};

// A clear-text server with `service` on a loopback listener.
class Serving {
 public:
  explicit Serving(::grpc::Service* service) : server_(::grpc::InsecureServerCredentials(), {}) {
    server_.RegisterService(service);
    auto listener = Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    served_ = std::async(std::launch::async, [this] { return server_.Serve(*listener_); });
  }
  ~Serving() {
    server_.Stop();
    served_.wait();
  }
  std::shared_ptr<::grpc::Channel> Channel() const {
    ::grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    return ::grpc::CreateCustomChannel(listener_->Address(), ::grpc::InsecureChannelCredentials(),
                                       args);
  }

 private:
  Server server_;
  std::optional<Listener> listener_;
  std::future<errors::Status> served_;
};

::grpc::Status echo(::grpc::ServerContext*, const ::grpc::ByteBuffer& request,
                    ::grpc::ByteBuffer* response) {
  *response = request;
  return ::grpc::Status::OK;
}

TEST(BudgetedUnaryMethodTest, RefusesACallThatFindsNoRoom) {
  // Room for one call in progress.
  RequestBudget budget(kMaxRequestBytes + kCallBytes);
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<size_t> claimed_in_call{0};
  BudgetedEcho service(budget,
                       [&](::grpc::ServerContext* context, const ::grpc::ByteBuffer& request,
                           ::grpc::ByteBuffer* response) {
                         if (++calls == 1) {
                           claimed_in_call = budget.Claimed();
                           entered.count_down();
                           released.wait();
                         }
                         return echo(context, request, response);
                       });
  Serving serving(&service);

  auto first = std::async(std::launch::async, [&] { return CallEcho(serving.Channel(), "first"); });
  entered.wait();
  // Once read, the first request holds its own size, not the largest one's.
  EXPECT_EQ(claimed_in_call, std::string("first").size() + kCallBytes);
  const EchoResult refused = CallEcho(serving.Channel(), std::string(1 << 20, 'x'));
  EXPECT_EQ(refused.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.status.error_message(), kBudgetExhausted);
  EXPECT_EQ(calls, 1);

  release.set_value();
  EXPECT_EQ(first.get().reply, "first");
  const EchoResult later = CallEcho(serving.Channel(), "later");
  EXPECT_TRUE(later.status.ok()) << later.status.error_message();
  EXPECT_EQ(later.reply, "later");
  EXPECT_EQ(budget.Claimed(), 0u);
}

TEST(BudgetedUnaryMethodTest, AnswersLikeAUnaryMethod) {
  RequestBudget budget(kRequestBudgetBytes);
  BudgetedEcho service(budget, echo);
  Serving serving(&service);
  const struct {
    size_t size;
    ::grpc::StatusCode code;
  } cases[] = {
      {0, ::grpc::StatusCode::OK},
      {kMaxRequestBytes, ::grpc::StatusCode::OK},
      {kMaxRequestBytes + 1, ::grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const EchoResult result = CallEcho(serving.Channel(), std::string(c.size, 'a'));
    EXPECT_EQ(result.status.error_code(), c.code) << result.status.error_message();
    if (result.status.ok()) {
      EXPECT_EQ(result.reply.size(), c.size);
    }
  }

  // A client that closes its side without a request.
  ::grpc::GenericStub stub(serving.Channel());
  ::grpc::CompletionQueue queue;
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  auto call = stub.PrepareCall(&context, kEchoMethod, &queue);
  ::grpc::Status status;
  // Each step in turn: one operation of a kind at a time.
  const auto await = [&queue](void* awaited) {
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok) && tag != awaited) {
    }
  };
  int started = 0;
  int closed = 0;
  call->StartCall(&started);
  await(&started);
  call->WritesDone(&closed);
  await(&closed);
  call->Finish(&status, &status);
  await(&status);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "grpc: missing request message");
  queue.Shutdown();
  await(nullptr);
  EXPECT_EQ(budget.Claimed(), 0u);
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
