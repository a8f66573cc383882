// The CA's validation mails: their text, their delivery into a Maildir (the folder Dovecot
// serves to the tests), and the queue that delivers delayed and duplicate mails.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store.h"
#include "validation.h"

namespace zavrin::sandbox {
namespace {

std::string mailDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// Base64 in lines of 76 characters, each ended by CRLF (RFC 2045 section 6.8).
std::string base64Lines(const std::string& data) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += 57) {
    size_t n = std::min<size_t>(57, data.size() - at);
    unsigned char line[80];
    int len = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<size_t>(len));
    out += "\r\n";
  }
  return out;
}

Result<void> makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Error("mkdir " + path + ": " + std::strerror(errno));
  return Ok{};
}

}  // namespace

std::string ComposeValidationMail(const ValidationMail& m) {
  std::string boundary = "zavrin-" + RandomHex(12);
  std::string plain =
      "Dear user,\r\n\r\n"
      "a DNS Change validation was requested for the domain " + m.domain + ".\r\n"
      "Please publish the following DNS TXT record:\r\n\r\n" +
      m.domain + ". IN TXT \"" + m.code + "\"\r\n\r\n"
      "The Zavrin CA\r\n";
  // The HTML part carries the record line with its quotes escaped, on a line of its own.
  std::string html =
      "<html>\r\n<body>\r\n<p>Dear user,</p>\r\n"
      "<p>a DNS Change validation was requested for the domain <b>" + m.domain + "</b>.</p>\r\n"
      "<p>Please publish the following DNS TXT record:</p>\r\n<pre>\r\n" +
      m.domain + ". IN TXT &quot;" + m.code + "&quot;\r\n</pre>\r\n"
      "<p>The Zavrin CA</p>\r\n</body>\r\n</html>\r\n";
  return "Date: " + mailDate(m.date) + "\r\n"
         "From: \"Zavrin CA\" <no-reply@ca.sandbox.test>\r\n"
         "To: <" + m.to + ">\r\n"
         "Subject: ZAVRIN - DNS Change Validation\r\n"
         "Message-ID: <" + RandomHex(16) + "@ca.sandbox.test>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n"
         "\r\n"
         "--" + boundary + "\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 7bit\r\n"
         "\r\n" + plain +
         "--" + boundary + "\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" + base64Lines(html) +
         "--" + boundary + "--\r\n";
}

Result<void> DeliverToMaildir(const std::string& maildir, const std::string& text) {
  for (const std::string& dir : {maildir, maildir + "/tmp", maildir + "/new", maildir + "/cur"}) {
    if (auto r = makeDir(dir); !r.ok()) return r;
  }
  // A unique name; written under tmp/ and renamed, so a reader never sees half a mail.
  std::string name = std::to_string(time(nullptr)) + ".P" + std::to_string(getpid()) + "R" + RandomHex(8) +
                     ".zavrin-sandbox";
  std::string tmp = maildir + "/tmp/" + name;
  // Mode 0644 whatever the umask: the mail server may run as another user than the sandbox.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error("cannot create " + tmp + ": " + std::strerror(errno));
  bool written = ::fchmod(fd, 0644) == 0;
  for (size_t at = 0; written && at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) written = false;
  if (!written) {
    std::remove(tmp.c_str());
    return Error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), (maildir + "/new/" + name).c_str()) != 0) {
    std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    return Error("rename into " + maildir + "/new: " + why);
  }
  return Ok{};
}

MailQueue::~MailQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void MailQueue::Schedule(std::chrono::steady_clock::time_point due, std::string maildir, ValidationMail mail) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.push_back(Item{due, std::move(maildir), std::move(mail)});
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  wake_.notify_all();
}

void MailQueue::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  items_.clear();
}

void MailQueue::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    auto next = std::min_element(items_.begin(), items_.end(),
                                 [](const Item& a, const Item& b) { return a.due < b.due; });
    if (next == items_.end()) {
      wake_.wait(lock);
      continue;
    }
    if (const auto due = next->due; std::chrono::steady_clock::now() < due) {
      // A copy: the wait releases the lock, and Schedule may move the items meanwhile.
      wake_.wait_until(lock, due);
      continue;
    }
    Item item = std::move(*next);
    items_.erase(next);
    lock.unlock();
    item.mail.date = time(nullptr);
    if (auto r = DeliverToMaildir(item.maildir, ComposeValidationMail(item.mail)); !r.ok())
      std::fprintf(stderr, "zavrin-sandbox: mail for %s: %s\n", item.mail.domain.c_str(), r.error().message().c_str());
    lock.lock();
  }
}

}  // namespace zavrin::sandbox
