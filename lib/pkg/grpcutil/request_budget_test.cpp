/*
 * Checks the budget's arithmetic and queue order on their own, then budgeted calls over a real
 * loopback connection. The budget tests run on one thread: a Recorder keeps what it is granted,
 * and clearing it gives the bytes back, which grants the next waiter before the clear returns. The
 * call tests declare a RequestBudget, a BudgetedEcho that draws on it and a Serving that runs the
 * server, in that order, so that the server ends before anything its handlers use is destroyed.
 * Latches and promises hold a handler at a known point, while Eventually covers what settles on
 * other threads.
 */
#include "lib/pkg/grpcutil/request_budget.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <latch>
#include <optional>
#include <string>

#include "lib/pkg/grpcutil/server.h"

#include "testing/echo_service.h"
#include "testing/wait.h"

namespace kestrune::lib::grpcutil {
namespace {

using kestrune::testing::CallEcho;
using kestrune::testing::EchoResult;
using kestrune::testing::EchoService;
using kestrune::testing::kEchoMethod;

using namespace std::chrono_literals;

using ::kestrune::testing::Eventually;

// Records the claims it is granted.
struct Recorder : RequestBudget::Waiter {
  // A claim can only be moved. Keeping it in the vector keeps its bytes claimed until the test
  // clears the vector or the recorder is destroyed.
  void Granted(RequestBudget::Claim claim) override { claims.push_back(std::move(claim)); }
  std::vector<RequestBudget::Claim> claims;
};

TEST(RequestBudgetTest, GrantsWhatFitsAndQueuesTheRestInOrder) {
  RequestBudget budget({.capacity = 10, .peer_share = 10});
  Recorder six, five, four;
  ASSERT_TRUE(budget.Wait("a", 6, &six));
  ASSERT_EQ(six.claims.size(), 1u);
  ASSERT_TRUE(budget.Wait("a", 5, &five));
  ASSERT_TRUE(budget.Wait("a", 4, &four));
  // Four would fit, but it waits behind five.
  EXPECT_TRUE(five.claims.empty());
  EXPECT_TRUE(four.claims.empty());
  EXPECT_EQ(budget.Waiting(), 2u);

  // With six down to 5 bytes, five brings the total to 5 + 5 = 10, exactly the capacity; four
  // would make it 14 and stays queued.
  six.claims.front().ShrinkTo(5);
  ASSERT_EQ(five.claims.size(), 1u);
  EXPECT_TRUE(four.claims.empty());
  six.claims.front().ShrinkTo(6);  // a claim never grows
  EXPECT_EQ(budget.Claimed(), 10u);
  // Frees 5 of the 10 bytes, so four is granted and the total becomes 5 + 4 = 9.
  six.claims.clear();
  ASSERT_EQ(four.claims.size(), 1u);
  EXPECT_EQ(budget.Claimed(), 9u);
  five.claims.clear();
  four.claims.clear();
  EXPECT_EQ(budget.Claimed(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST(RequestBudgetTest, NoPeerHoldsMoreThanItsShareAndPeersTakeTurns) {
  RequestBudget budget({.capacity = 4, .peer_share = 2});
  Recorder a1, a2, a3, b1, b2, c1;
  // a1 and a2 bring the peer to its share of 2, so a3 waits although 2 of the 4 bytes are still
  // free.
  for (Recorder* waiter : {&a1, &a2, &a3}) ASSERT_TRUE(budget.Wait("a", 1, waiter));
  EXPECT_EQ(a2.claims.size(), 1u);
  EXPECT_TRUE(a3.claims.empty());  // a holds its share
  ASSERT_TRUE(budget.Wait("b", 1, &b1));
  ASSERT_TRUE(budget.Wait("b", 1, &b2));
  EXPECT_EQ(b2.claims.size(), 1u);  // another peer still has room
  ASSERT_TRUE(budget.Wait("c", 1, &c1));
  EXPECT_TRUE(c1.claims.empty());  // the budget is full

  // Room that b gives back goes to c: a still holds its share.
  b1.claims.clear();
  // The total fell from 4 to 3, but a3 would bring its peer to 3, over the share of 2. Its turn is
  // passed over instead of holding up the peers behind it.
  EXPECT_TRUE(a3.claims.empty());
  EXPECT_EQ(c1.claims.size(), 1u);
  a1.claims.clear();
  EXPECT_EQ(a3.claims.size(), 1u);
}

TEST(RequestBudgetTest, RefusesWhenTheQueueIsFullAndForgetsWithdrawnCalls) {
  RequestBudget budget({.capacity = 1, .peer_share = 1, .waiting = 3, .peer_waiting = 2});
  Recorder holder, a1, a2, a3, b1, c1;
  ASSERT_TRUE(budget.Wait("a", 1, &holder));
  // A claim of 2 exceeds the capacity of 1, so it is refused at once instead of being queued
  // forever; a1 is not in the queue and can ask again.
  EXPECT_FALSE(budget.Wait("a", 2, &a1));  // never fits
  ASSERT_TRUE(budget.Wait("a", 1, &a1));
  ASSERT_TRUE(budget.Wait("a", 1, &a2));
  EXPECT_FALSE(budget.Wait("a", 1, &a3));  // a's queue is full
  ASSERT_TRUE(budget.Wait("b", 1, &b1));
  EXPECT_FALSE(budget.Wait("c", 1, &c1));  // the whole queue is full

  EXPECT_TRUE(budget.Withdraw("a", &a1));
  // A waiter leaves the queue once: a1 is already out, and c1 was refused and so never got in.
  EXPECT_FALSE(budget.Withdraw("a", &a1));
  EXPECT_FALSE(budget.Withdraw("c", &c1));
  holder.claims.clear();
  EXPECT_TRUE(a1.claims.empty());
  EXPECT_EQ(a2.claims.size(), 1u);  // a waited first
  EXPECT_TRUE(b1.claims.empty());
  // The budget keeps a bare pointer to each waiter. Were b1 still queued at the end of the test,
  // it would be destroyed before a2, whose claim would then free a byte and grant it to a waiter
  // that is gone.
  EXPECT_TRUE(budget.Withdraw("b", &b1));
}

// "/test.Echo/Echo" as a budgeted method, answered by `answer`.
class BudgetedEcho : public ::grpc::Service {
 public:
  BudgetedEcho(RequestBudget& budget, UnaryFunction answer, BudgetedMethodLimits limits = {},
               CallGate gate = {}, AfterAnswer after_answer = {})
      : method_(budget, std::move(answer), limits, std::move(gate), std::move(after_answer)) {
    AddMethod(method_.NewMethod(kEchoMethod));
  }

 private:
  BudgetedUnaryMethod method_;
};

// A clear-text server with `service` on a loopback listener.
class Serving {
 public:
  explicit Serving(::grpc::Service* service) : server_(::grpc::InsecureServerCredentials(), {}) {
    server_.RegisterService(service);
    auto listener = Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    // Serve blocks until a stop, hence the thread of its own. It reads listener_, which must be
    // set before the thread starts and stay in place until Serve has returned.
    served_ = std::async(std::launch::async, [this] { return server_.Serve(*listener_); });
  }
  ~Serving() {
    // Stop makes Serve return but does not wait for running handlers; the destructor of server_
    // does that afterwards. A handler still blocked on a promise would therefore hang the test
    // here.
    server_.Stop();
    served_.wait();
  }
  std::shared_ptr<::grpc::Channel> Channel() const {
    ::grpc::ChannelArguments args;
    // -1 means no limit on what the client sends, so that a request one byte too large reaches the
    // server and is refused there.
    args.SetMaxSendMessageSize(-1);
    return ::grpc::CreateCustomChannel(listener_->Address(), ::grpc::InsecureChannelCredentials(),
                                       args);
  }

 private:
  Server server_;
  std::optional<Listener> listener_;
  std::future<errors::Status> served_;
};

::grpc::Status echo(::grpc::ServerContextBase*, const ::grpc::ByteBuffer& request,
                    ::grpc::ByteBuffer* response) {
  *response = request;
  return ::grpc::Status::OK;
}

TEST(BudgetedUnaryMethodTest, ACallThatFindsNoRoomWaitsItsTurn) {
  // Room for one call in progress.
  RequestBudget budget({.capacity = kMaxRequestBytes + kCallBytes,
                        .peer_share = kMaxRequestBytes + kCallBytes});
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<size_t> claimed_in_call{0};
  BudgetedEcho service(budget,
                       [&](::grpc::ServerContextBase* context, const ::grpc::ByteBuffer& request,
                           ::grpc::ByteBuffer* response) {
                         // Only the first call stops here. It records the bytes claimed while it
                         // is the sole call in progress, then lets the test go on.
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
  // The first call now holds 5 + 262144 = 262149 bytes, leaving 4194299 of 4456448. That would do
  // for this 1 MiB request, but an unread one claims the full 4456448, so it has to wait.
  auto second = std::async(std::launch::async,
                           [&] { return CallEcho(serving.Channel(), std::string(1 << 20, 'x')); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  EXPECT_EQ(calls, 1);

  release.set_value();
  EXPECT_EQ(first.get().reply, "first");
  const EchoResult waited = second.get();
  EXPECT_TRUE(waited.status.ok()) << waited.status.error_message();
  EXPECT_EQ(waited.reply.size(), size_t{1} << 20);
  EXPECT_EQ(calls, 2);
  // The client may have its reply before the server has given the claim back, so the total is
  // polled.
  EXPECT_TRUE(Eventually([&] { return budget.Claimed() == 0; }));
}

TEST(BudgetedUnaryMethodTest, ACallRefusedAPlaceInTheQueueIsResourceExhausted) {
  // With no places in the queue, a call is still granted when there is room at once, as the first
  // one is; only the second, which would have to wait, is refused.
  RequestBudget budget({.capacity = kMaxRequestBytes + kCallBytes,
                        .peer_share = kMaxRequestBytes + kCallBytes,
                        .waiting = 0});
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  BudgetedEcho service(budget, [&](::grpc::ServerContextBase* context,
                                   const ::grpc::ByteBuffer& request, ::grpc::ByteBuffer* response) {
    // Only one call may get here: a latch must not be counted down below zero.
    entered.count_down();
    released.wait();
    return echo(context, request, response);
  });
  Serving serving(&service);
  auto first = std::async(std::launch::async, [&] { return CallEcho(serving.Channel(), "first"); });
  entered.wait();
  const EchoResult refused = CallEcho(serving.Channel(), "second");
  EXPECT_EQ(refused.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.status.error_message(), kBudgetExhausted);
  release.set_value();
  EXPECT_TRUE(first.get().status.ok());
}

TEST(BudgetedUnaryMethodTest, ACallTheGateStopsIsAnsweredUnreadAndClaimsNothing) {
  RequestBudget budget;
  std::atomic<int> answered{0};
  // Starts at 1 so that the 0 expected below also proves that the gate ran.
  std::atomic<size_t> claimed_at_gate{1};
  BudgetedEcho service(
      budget,
      [&](::grpc::ServerContextBase* context, const ::grpc::ByteBuffer& request,
          ::grpc::ByteBuffer* response) {
        ++answered;
        return echo(context, request, response);
      },
      {}, [&](const ::grpc::ServerContextBase&) {
        claimed_at_gate = budget.Claimed();
        return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "not you");
      });
  Serving serving(&service);
  const EchoResult stopped = CallEcho(serving.Channel(), "stopped");
  EXPECT_EQ(stopped.status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(stopped.status.error_message(), "not you");
  EXPECT_EQ(claimed_at_gate, 0u);
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(budget.Claimed(), 0u);
}

// A call of kEchoMethod on `channel` that sends its headers and then nothing
// (or closes its side).
class SilentCall {
 public:
  explicit SilentCall(const std::shared_ptr<::grpc::Channel>& channel) : stub_(channel) {
    // Keeps the waits on the queue from lasting forever if the server never ends the call. It is
    // far longer than the request timeout under test, so that the server's ending comes first.
    context_.set_deadline(std::chrono::system_clock::now() + 60s);
    call_ = stub_.PrepareCall(&context_, kEchoMethod, &queue_);
    call_->StartCall(&started_);
    await(&started_);
  }
  ~SilentCall() {
    // gRPC requires a completion queue to be shut down and drained before it is destroyed;
    // cancelling first makes any pending operation complete, so that the drain ends.
    context_.TryCancel();
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  // Closes the client's side of the call without sending anything.
  void CloseWithoutRequest() {
    int closed = 0;
    call_->WritesDone(&closed);
    await(&closed);
  }
  // The status the server ends the call with.
  ::grpc::Status Finish() {
    ::grpc::Status status;
    // The address of status serves as the tag as well. gRPC writes into it until that tag comes
    // back, so it must be awaited before the function returns.
    call_->Finish(&status, &status);
    await(&status);
    return status;
  }

 private:
  void await(void* awaited) {
    void* tag = nullptr;
    bool ok = false;
    // Ends when the tag comes back, whether or not its operation succeeded, or when the queue is
    // shut down; other tags are dropped.
    while (queue_.Next(&tag, &ok) && tag != awaited) {
    }
  }

  ::grpc::GenericStub stub_;
  ::grpc::CompletionQueue queue_;
  ::grpc::ClientContext context_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  int started_ = 0;
};

TEST(BudgetedUnaryMethodTest, ASilentCallIsEndedAndItsRoomGivenBack) {
  // Room for a single unread request, so the silent call alone keeps every other call waiting
  // until its 300 ms are over.
  RequestBudget budget({.capacity = kMaxRequestBytes + kCallBytes,
                        .peer_share = kMaxRequestBytes + kCallBytes});
  BudgetedEcho service(budget, echo, {.request_timeout = 300ms});
  Serving serving(&service);
  SilentCall silent(serving.Channel());
  // A real call waits behind the silent one until its time is up.
  const EchoResult real = CallEcho(serving.Channel(), "real");
  EXPECT_TRUE(real.status.ok()) << real.status.error_message();
  const ::grpc::Status ended = silent.Finish();
  EXPECT_EQ(ended.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(ended.error_message(), kRequestTimedOut);
  EXPECT_TRUE(Eventually([&] { return budget.Claimed() == 0; }));
}

TEST(BudgetedUnaryMethodTest, AnswersLikeAUnaryMethod) {
  RequestBudget budget;
  BudgetedEcho service(budget, echo);
  Serving serving(&service);
  // The limit is inclusive: 4194304 bytes pass and 4194305 do not. An empty message is still a
  // request and is answered OK, unlike the close without any message further down.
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
  SilentCall closing(serving.Channel());
  closing.CloseWithoutRequest();
  const ::grpc::Status status = closing.Finish();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "grpc: missing request message");
  EXPECT_TRUE(Eventually([&] { return budget.Claimed() == 0; }));
}

TEST(BudgetedUnaryMethodTest, RunsTheWorkAfterTheAnswerOnceTheAnswerIsOut) {
  RequestBudget budget;
  std::promise<void> answered;
  std::shared_future<void> client_has_answer = answered.get_future().share();
  std::atomic<int> ran = 0;
  // Work that waits for the client's answer: were it run before the answer
  // were handed over, the call would never be answered.
  BudgetedEcho service(budget, echo, {}, {}, [&] {
    // Bounded, so that a worker is not held forever if the promise is never set.
    client_has_answer.wait_for(30s);
    ++ran;
  });
  Serving serving(&service);
  const EchoResult result = CallEcho(serving.Channel(), "x");
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  // The work is still blocked, as the promise is set only on the next line, so the answer reached
  // the client without waiting for it.
  EXPECT_EQ(ran, 0);
  answered.set_value();
  EXPECT_TRUE(Eventually([&] { return ran == 1; }));
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
