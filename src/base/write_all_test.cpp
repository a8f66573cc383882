#include "base/write_all.h"

#include <fcntl.h>
#include <signal.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zavrin {
namespace {

// A buffer far larger than a pipe holds is written whole, in the order given, while a reader
// drains the other end in small pieces.
TEST(WriteAll, LargeBufferThroughAPipeArrivesWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  auto r = WriteAll(p[1], sent, "pipe");
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(got, sent);
}

TEST(WriteAll, FailuresNameTheTargetAndTheReason) {
  // No reader: EPIPE, with SIGPIPE ignored for the test as the command-line process does.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  auto broken = WriteAll(p[1], "x", "/dev/stdout");
  ::close(p[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "write /dev/stdout: Broken pipe");

  auto closed = WriteAll(-1, "x", "out");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "write out: Bad file descriptor");

  // A full non-blocking pipe is an error, never a busy loop.
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  auto full = WriteAll(p[1], std::string(1 << 20, 'a'), "fifo");
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "write fifo: Resource temporarily unavailable");

  EXPECT_TRUE(WriteAll(-1, "", "nothing").ok()) << "an empty buffer asks nothing of the descriptor";
}

}  // namespace
}  // namespace zavrin
