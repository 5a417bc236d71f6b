#include "lib/pkg/grpcutil/request_budget.h"

#include <grpcpp/support/server_callback.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/pkg/grpcutil/peer.h"

namespace kestrune::lib::grpcutil {

RequestBudget::Claim::Claim(Claim&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      peer_(std::move(other.peer_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

RequestBudget::Claim& RequestBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    peer_ = std::move(other.peer_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

RequestBudget::Claim::~Claim() { release(); }

void RequestBudget::Claim::release() {
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->giveBack(peer_, bytes_);
  bytes_ = 0;
}

void RequestBudget::Claim::ShrinkTo(size_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  const size_t freed = bytes_ - bytes;
  bytes_ = bytes;
  budget_->giveBack(peer_, freed);
}

bool RequestBudget::Wait(const std::string& peer, size_t bytes, Waiter* waiter) {
  std::vector<Grant> grants;
  {
    const std::lock_guard lock(mu_);
    if (bytes > limits_.capacity || bytes > limits_.peer_share) return false;
    const auto [it, added] = peers_.try_emplace(peer);
    Peer& state = it->second;
    if (state.waiting.empty() && fitsLocked(state, bytes)) {
      state.held += bytes;
      claimed_ += bytes;
      grants.push_back({waiter, Claim(this, peer, bytes)});
    } else if (waiting_ >= limits_.waiting || state.waiting.size() >= limits_.peer_waiting) {
      forgetIfIdleLocked(it);
      return false;
    } else {
      if (state.waiting.empty()) turns_.push_back(peer);
      state.waiting.push_back({waiter, bytes});
      ++waiting_;
    }
  }
  deliver(std::move(grants));
  return true;
}

bool RequestBudget::Withdraw(const std::string& peer, Waiter* waiter) {
  const std::lock_guard lock(mu_);
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  std::deque<Pending>& waiting = it->second.waiting;
  const auto pending = std::find_if(waiting.begin(), waiting.end(),
                                    [waiter](const Pending& p) { return p.waiter == waiter; });
  if (pending == waiting.end()) return false;
  waiting.erase(pending);
  --waiting_;
  if (waiting.empty()) std::erase(turns_, peer);
  forgetIfIdleLocked(it);
  return true;
}

size_t RequestBudget::Claimed() const {
  const std::lock_guard lock(mu_);
  return claimed_;
}

size_t RequestBudget::Waiting() const {
  const std::lock_guard lock(mu_);
  return waiting_;
}

void RequestBudget::giveBack(const std::string& peer, size_t bytes) {
  std::vector<Grant> grants;
  {
    const std::lock_guard lock(mu_);
    claimed_ -= bytes;
    const auto it = peers_.find(peer);
    it->second.held -= bytes;
    forgetIfIdleLocked(it);
    grants = grantLocked();
  }
  deliver(std::move(grants));
}

std::vector<RequestBudget::Grant> RequestBudget::grantLocked() {
  std::vector<Grant> grants;
  // Round after round over the peers that wait, the first call of each, until
  // a whole round grants nothing.
  size_t without_grant = 0;
  while (!turns_.empty() && without_grant < turns_.size()) {
    std::string name = std::move(turns_.front());
    turns_.pop_front();
    Peer& state = peers_.find(name)->second;
    const Pending next = state.waiting.front();
    if (fitsLocked(state, next.bytes)) {
      state.waiting.pop_front();
      --waiting_;
      state.held += next.bytes;
      claimed_ += next.bytes;
      grants.push_back({next.waiter, Claim(this, name, next.bytes)});
      without_grant = 0;
    } else {
      ++without_grant;
    }
    if (!state.waiting.empty()) turns_.push_back(std::move(name));
  }
  return grants;
}

bool RequestBudget::fitsLocked(const Peer& peer, size_t bytes) const {
  return bytes <= limits_.capacity - claimed_ && bytes <= limits_.peer_share - peer.held;
}

void RequestBudget::forgetIfIdleLocked(std::map<std::string, Peer>::iterator peer) {
  if (peer->second.held == 0 && peer->second.waiting.empty()) peers_.erase(peer);
}

void RequestBudget::deliver(std::vector<Grant> grants) {
  for (Grant& grant : grants) grant.waiter->Granted(std::move(grant.claim));
}

std::string PeerOf(const ::grpc::ServerContextBase& context) {
  if (const std::shared_ptr<const ::grpc::AuthContext> auth = context.auth_context()) {
    for (const ::grpc::string_ref& pem : auth->FindPropertyValues("x509_pem_cert")) {
      // The SHA-256 of the certificate's DER, as the audit trail and the
      // allow-list name a client.
      const std::unique_ptr<BIO, decltype(&BIO_free)> in(
          BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
      const std::unique_ptr<X509, decltype(&X509_free)> cert(
          in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
      unsigned char digest[SHA256_DIGEST_LENGTH];
      unsigned int length = 0;
      if (!cert || X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) {
        return "certificate:unreadable";
      }
      return fmt::format("certificate:{:02x}", fmt::join(digest, digest + length, ""));
    }
  }
  return "address:" + PeerAddress(context.peer());
}

namespace {
using Clock = std::chrono::steady_clock;

// How long a worker with nothing to do waits for work before it ends.
constexpr std::chrono::seconds kIdleWorkerLifetime{10};
}  // namespace

// Threads that answer calls, started when work comes and more threads are
// allowed, ending after a while without work.
class BudgetedUnaryMethod::Workers {
 public:
  explicit Workers(size_t most) : most_(std::max<size_t>(most, 1)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Waits until every worker has ended; only once no more work comes.
  ~Workers() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
  }

  // Runs `job` on a worker, as soon as one is free.
  void Submit(std::function<void()> job) {
    const std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < most_) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      work_.notify_one();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++idle_;
        const bool woken = work_.wait_for(lock, kIdleWorkerLifetime,
                                          [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --threads_;
    ended_.notify_all();
  }

  const size_t most_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Ends the calls whose request has not arrived by their time, on a thread of
// its own.
class BudgetedUnaryMethod::Timeouts {
 public:
  Timeouts() : thread_([this] { run(); }) {}
  Timeouts(const Timeouts&) = delete;
  Timeouts& operator=(const Timeouts&) = delete;
  ~Timeouts() {
    {
      const std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  // Calls `call`->TimedOut() at `when`, unless removed first.
  void Add(Call* call, Clock::time_point when);
  // Takes `call` out; false when its time has come (TimedOut is then called,
  // or has been).
  bool Remove(Call* call, Clock::time_point when);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::pair<Clock::time_point, Call*>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

// One call of the method, from its headers to its answer. It lives until
// gRPC is done with it and the timeouts no longer refer to it.
class BudgetedUnaryMethod::Call final : public ::grpc::ServerReadReactor<::grpc::ByteBuffer>,
                                        public RequestBudget::Waiter {
 public:
  Call(BudgetedUnaryMethod& method, ::grpc::CallbackServerContext* context,
       ::grpc::ByteBuffer* response)
      : method_(method), context_(context), response_(response), peer_(PeerOf(*context)) {
    if (method_.gate_) {
      if (::grpc::Status admitted = method_.gate_(*context); !admitted.ok()) {
        finish(admitted);
        return;
      }
    }
    if (!method_.budget_.Wait(peer_, kMaxRequestBytes + kCallBytes, this)) {
      finish({::grpc::StatusCode::RESOURCE_EXHAUSTED, kBudgetExhausted});
    }
  }

  void Granted(RequestBudget::Claim claim) override {
    claim_.emplace(std::move(claim));
    request_due_ = Clock::now() + method_.limits_.request_timeout;
    ++refs_;
    method_.timeouts_->Add(this, request_due_);
    StartRead(&request_);
  }

  void OnCancel() override {
    // Still waiting for room: it never will be read.
    if (method_.budget_.Withdraw(peer_, this)) {
      finish({::grpc::StatusCode::CANCELLED, "the call was cancelled"});
    }
  }

  void OnReadDone(bool ok) override {
    if (method_.timeouts_->Remove(this, request_due_)) unref();
    if (!ok) {
      // A request over the size limit fails the read and the call with it:
      // gRPC answers RESOURCE_EXHAUSTED itself.
      finish({::grpc::StatusCode::INTERNAL, "grpc: missing request message"});
      return;
    }
    if (finishing_.exchange(true)) return;  // timed out just now
    claim_->ShrinkTo(request_.Length() + kCallBytes);
    method_.workers_->Submit([this] {
      const ::grpc::Status status = method_.answer_(context_, request_, response_);
      claim_.reset();
      // The call may be gone once finished: only the method is used after.
      const BudgetedUnaryMethod& method = method_;
      Finish(status);
      if (method.after_answer_) method.after_answer_();
    });
  }

  void OnDone() override { unref(); }

  // The request did not arrive in time.
  void TimedOut() {
    finish({::grpc::StatusCode::DEADLINE_EXCEEDED, kRequestTimedOut});
    unref();
  }

 private:
  ~Call() override = default;

  // Finishes the call with `status` unless it is finishing already.
  void finish(const ::grpc::Status& status) {
    if (finishing_.exchange(true)) return;
    claim_.reset();
    Finish(status);
  }

  void unref() {
    if (--refs_ == 0) delete this;
  }

  BudgetedUnaryMethod& method_;
  ::grpc::CallbackServerContext* const context_;
  ::grpc::ByteBuffer* const response_;
  const std::string peer_;
  ::grpc::ByteBuffer request_;
  std::optional<RequestBudget::Claim> claim_;
  Clock::time_point request_due_{};
  std::atomic<bool> finishing_{false};
  std::atomic<int> refs_{1};  // gRPC's until OnDone, and the timeouts' while they hold the call
};

void BudgetedUnaryMethod::Timeouts::Add(Call* call, Clock::time_point when) {
  {
    const std::lock_guard lock(mu_);
    due_.emplace(when, call);
  }
  changed_.notify_one();
}

bool BudgetedUnaryMethod::Timeouts::Remove(Call* call, Clock::time_point when) {
  const std::lock_guard lock(mu_);
  return due_.erase({when, call}) > 0;
}

void BudgetedUnaryMethod::Timeouts::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point next = due_.begin()->first;
    if (Clock::now() < next) {
      changed_.wait_until(lock, next);
      continue;
    }
    std::vector<Call*> expired;
    while (!due_.empty() && due_.begin()->first <= Clock::now()) {
      expired.push_back(due_.begin()->second);
      due_.erase(due_.begin());
    }
    lock.unlock();
    for (Call* call : expired) call->TimedOut();
    lock.lock();
  }
}

BudgetedUnaryMethod::BudgetedUnaryMethod(RequestBudget& budget, UnaryFunction answer,
                                         BudgetedMethodLimits limits, CallGate gate,
                                         AfterAnswer after_answer)
    : budget_(budget),
      answer_(std::move(answer)),
      limits_(limits),
      gate_(std::move(gate)),
      after_answer_(std::move(after_answer)),
      workers_(std::make_unique<Workers>(limits.workers)),
      timeouts_(std::make_unique<Timeouts>()) {}

BudgetedUnaryMethod::~BudgetedUnaryMethod() = default;

::grpc::internal::RpcServiceMethod* BudgetedUnaryMethod::NewMethod(const char* name) {
  // On the wire a unary call is a client stream of one message: registered so,
  // the method gets its call before the request is read.
  auto* method = new ::grpc::internal::RpcServiceMethod(
      name, ::grpc::internal::RpcMethod::CLIENT_STREAMING,
      new ::grpc::internal::CallbackClientStreamingHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
          [this](::grpc::CallbackServerContext* context, ::grpc::ByteBuffer* response) {
            return new Call(*this, context, response);
          }));
  method->SetServerApiType(::grpc::internal::RpcServiceMethod::ApiType::CALL_BACK);
  return method;
}

}  // namespace kestrune::lib::grpcutil
