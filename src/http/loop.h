// One libcurl multi handle driven by a thread of its own, on which every transfer of a session
// runs (module-internal). Thread-safe: any number of threads may call Run at once.
//
// Why: libcurl gives every multi handle, and so every easy handle run by curl_easy_perform, a
// socket pair of its own to wake it up. With one multi per session the process holds that pair
// once, and a request in flight costs one descriptor: its socket.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/handle.h"
#include "base/result.h"

namespace zavrin::http {

class TransferLoop {
 public:
  // Starts the loop's thread. Fails when libcurl or the system cannot provide a multi handle
  // or a thread.
  [[nodiscard]] static Result<std::unique_ptr<TransferLoop>> Start();

  // Stops the thread. REQUIRES: no Run call is in progress.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs the transfer `easy` is set up for to its end, as curl_easy_perform would, and returns
  // its result. The transfer's callbacks run on the loop's thread while the caller waits; the
  // caller must not touch `easy` until Run returns. The wait ends with the transfer, whose
  // bounds (connection, stall and overall timeouts) are `easy`'s own.
  CURLcode Run(CURL* easy);

 private:
  struct Job;
  using Multi = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;

  explicit TransferLoop(Multi multi) : multi_(std::move(multi)) {}
  void loop();
  void finish(Job* job, CURLcode code);

  Multi multi_;
  std::mutex mu_;  // guards what follows
  Job* pending_ = nullptr;  // submitted, not yet added to the multi handle (a stack)
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zavrin::http
