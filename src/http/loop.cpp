#include "http/loop.h"

#include <chrono>
#include <system_error>

namespace zavrin::http {

namespace {

// How long the loop sleeps when nothing is due; a submitted transfer wakes it at once.
constexpr int kIdleWaitMs = 1000;

}  // namespace

// One Run call: lives on the caller's stack until the loop has finished with it.
struct TransferLoop::Job {
  CURL* easy = nullptr;
  CURLcode code = CURLE_OK;
  bool done = false;  // guarded by mu_
  std::condition_variable cv;
  Job* next = nullptr;  // in pending_
};

Result<std::unique_ptr<TransferLoop>> TransferLoop::Start() {
  Multi multi(curl_multi_init());
  if (!multi) return Error("cannot create an HTTP transfer loop");
  std::unique_ptr<TransferLoop> l(new TransferLoop(std::move(multi)));
  try {
    l->thread_ = std::thread([p = l.get()] { p->loop(); });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start the HTTP transfer thread: ") + e.what());
  }
  return l;
}

TransferLoop::~TransferLoop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_.get());
  if (thread_.joinable()) thread_.join();
}

CURLcode TransferLoop::Run(CURL* easy) {
  Job job;
  job.easy = easy;
  std::unique_lock<std::mutex> g(mu_);
  job.next = pending_;
  pending_ = &job;
  g.unlock();
  curl_multi_wakeup(multi_.get());
  g.lock();
  job.cv.wait(g, [&] { return job.done; });
  return job.code;
}

void TransferLoop::finish(Job* job, CURLcode code) {
  // Notified under the lock: once it sees `done` the caller returns and the job is gone.
  std::lock_guard<std::mutex> g(mu_);
  job->code = code;
  job->done = true;
  job->cv.notify_one();
}

void TransferLoop::loop() {
  CURLM* m = multi_.get();
  for (;;) {
    Job* batch = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
      // pending_ is a stack; reversed, the transfers start in the order they were submitted.
      for (Job* j = pending_; j != nullptr;) {
        Job* next = j->next;
        j->next = batch;
        batch = j;
        j = next;
      }
      pending_ = nullptr;
    }
    for (Job* j = batch; j != nullptr;) {
      Job* next = j->next;  // read first: a finished job may be gone at once
      curl_easy_setopt(j->easy, CURLOPT_PRIVATE, static_cast<void*>(j));
      if (curl_multi_add_handle(m, j->easy) != CURLM_OK) finish(j, CURLE_OUT_OF_MEMORY);
      j = next;
    }

    int running = 0;
    curl_multi_perform(m, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message is freed by the removal below: its fields are copied first.
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      char* job = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
      curl_multi_remove_handle(m, easy);
      if (job != nullptr) finish(reinterpret_cast<Job*>(job), code);
    }

    // Waits for socket activity, the earliest libcurl timer (connect, stall and overall
    // timeouts) or a wake-up from Run or the destructor, whichever comes first.
    if (curl_multi_poll(m, nullptr, 0, kIdleWaitMs, nullptr) != CURLM_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop on a failure
    }
  }
}

}  // namespace zavrin::http
