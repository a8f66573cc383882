// The provider against a scripted loopback server: what it sends, which transport, and how it
// judges replies that a well-behaved server would not give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "dns/dns.h"
#include "dns/ldns_handles.h"
#include "dns/reply.h"
#include "dns/tsig.h"

namespace zavrin::dns {
namespace {

constexpr const char* kKey = "key.";
constexpr const char* kAlg = "hmac-sha256.";
constexpr const char* kSecret = "c2EeebS3KGLeM1PkeG4dSZIeAYTdg8BldhJ5XBOlT6ZnkW==";
// The clock is pinned for the provider and the replies, so signing times can be set to the second:
// kNow - 301 is just past the fudge of 300.
constexpr int64_t kNow = 1700000000;

// Answers on UDP and TCP of one 127.0.0.1 port with what `handler` returns for each request:
// the messages to send back in order (over TCP only the first), none for silence.
class FakeDns {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& request)>;

  // Binding to port 0 lets the kernel choose the UDP port, getsockname reads it back into a, and
  // the TCP socket then asks for that same port. The thread starts last, when both sockets are
  // settled, since serve uses them without a lock.
  explicit FakeDns(Handler handler) : handler_(std::move(handler)) {
    // The UDP port the kernel picks may be taken over TCP (the source port of another test's
    // loopback connection): then both are tried again on another port.
    for (int attempt = 0; attempt < 100; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 4) == 0) break;
      ::close(tcp_);
      ::close(udp_);
      tcp_ = udp_ = -1;
    }
    EXPECT_GE(tcp_, 0) << "no port free over both UDP and TCP";
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: serve checks stop_ between polls of at most 20 ms, and the sockets and
  // held_ may be closed only after the join, as the thread still uses them until then.
  ~FakeDns() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(udp_);
    ::close(tcp_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::pair<bool, std::string>> requests() {  // (over TCP, message)
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The requests once at least `n` arrived, or after 10 s: the client may give up on a silent
  // server before a starved server thread has even read what it sent.
  std::vector<std::pair<bool, std::string>> requestsOnceThere(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return requests();
  }

 private:
  void record(bool tcp, const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.emplace_back(tcp, message);
  }

  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        std::string buf(65535, '\0');
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        buf.resize(static_cast<size_t>(n));
        // Recording comes before the handler and the reply, so once the client has its answer,
        // requests() is sure to hold the request.
        record(false, buf);
        for (const std::string& reply : handler_(buf)) {
          ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (p[1].revents & POLLIN) {
        const int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        unsigned char lenBytes[2];
        if (::recv(c, lenBytes, 2, MSG_WAITALL) == 2) {
          // A DNS message over TCP follows its length in two bytes, high byte first: 0x01 0x02
          // announces 258. MSG_WAITALL is needed because the stream may deliver the message in
          // pieces.
          std::string buf((lenBytes[0] << 8) | lenBytes[1], '\0');
          if (::recv(c, buf.data(), buf.size(), MSG_WAITALL) == static_cast<ssize_t>(buf.size())) {
            record(true, buf);
            auto replies = handler_(buf);
            // No reply and an empty reply differ: an empty vector means silence, while a vector
            // with one empty string sends the length 0 and no message after it.
            if (!replies.empty()) {
              std::string framed;
              appendU16(framed, static_cast<uint16_t>(replies[0].size()));
              framed += replies[0];
              (void)!::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
            } else {
              // Closing it now would end the client's wait with an end of stream, where the
              // silent-server test expects the time-out. The destructor closes it.
              held_.push_back(c);  // silent: the connection stays open until the end
              continue;
            }
          }
        }
        ::close(c);
      }
    }
  }

  Handler handler_;
  int udp_ = -1;
  int tcp_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<bool, std::string>> requests_;
  std::vector<int> held_;
};

// A reply to `request` with `rcode`: its header only, QR set.
std::string replyHeader(const std::string& request, uint8_t rcode) {
  // The ID and the opcode come from the request: for an update, byte 2 goes from 0x28 to 0xa8. The
  // low four bits of byte 3 are the response code. The four counts are zeroed because the sections
  // are cut off with the rest of the request; nonzero counts would make the reply unreadable.
  std::string reply = request.substr(0, LDNS_HEADER_SIZE);
  reply[2] = static_cast<char>(reply[2] | 0x80);
  reply[3] = static_cast<char>((reply[3] & 0xf0) | rcode);
  for (int at : {4, 6, 8, 10}) writeU16(reply, at, 0);
  return reply;
}

// The same reply signed over the request's MAC, at `time`, with a MAC byte flipped when asked.
std::string signedReply(const std::string& request, uint8_t rcode, uint64_t time, bool spoil = false) {
  // The request's own TSIG record is the template, so key name, algorithm and fudge match what the
  // provider sent; the MAC and the signing time are replaced.
  auto split = splitTsig(request);
  EXPECT_TRUE(split.ok() && split->tsig);
  TsigRecord t = *split->tsig;
  t.mac.clear();
  t.timeSigned = time;
  HmacSigner signer(std::map<std::string, std::string>{{kKey, kSecret}});
  auto reply = signMessage(replyHeader(request, rcode), split->tsig->mac, t, signer);
  EXPECT_TRUE(reply.ok());
  // After the MAC, a TSIG record without other data ends in six bytes: original ID, error and
  // other length. The byte eight from the end is therefore the last but one of the MAC, and the
  // flip spoils the signature while the message stays readable.
  if (spoil) (*reply)[reply->size() - 8] ^= 1;
  return *reply;
}

// The default limit only bounds a test that goes wrong: the scripted server answers at once,
// but a loaded machine may not run its thread for seconds. A test of the time-out sets its own.
DNSProvider provider(const std::string& server, const std::string& net = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  ProviderOptions options;
  options.resolver = server;
  options.timeout = timeout;
  options.clock = [] { return kNow; };
  return DNSProvider({{"example.test", server, kKey, kSecret, kAlg, net}}, options);
}

Record txt(const std::string& text) {
  auto record = NewTXTRecord("example.test", text);
  EXPECT_TRUE(record.ok());
  return *record;
}

TEST(Replies, HowEachReplyIsJudged) {
  struct Case {
    const char* name;
    FakeDns::Handler handler;
    const char* error;  // nullptr: success
  };
  // The codes are 5 REFUSED, 9 NOTAUTH and 10 NOTZONE. An unsigned error is reported by its code,
  // but an unsigned NOERROR is no success, and a bad MAC counts before the code: a spoilt REFUSED
  // reads as a bad signature. The garbage reply keeps the request's first two bytes, its ID, since
  // a datagram with another ID would be dropped and the test would end in a time-out instead of
  // the reading error.
  const Case cases[] = {
      {"signed NOERROR", [](const std::string& r) { return std::vector{signedReply(r, 0, kNow)}; }, nullptr},
      {"a reply to another ID first",
       [](const std::string& r) {
         // The stray reply says REFUSED, so taking it for the answer would fail the case. Its ID
         // is one higher than the request's; the cast wraps 65535 to 0, which still differs.
         std::string other = signedReply(r, 5, kNow);
         writeU16(other, 0, static_cast<uint16_t>(readU16(other, 0) + 1));
         return std::vector{other, signedReply(r, 0, kNow)};
       },
       nullptr},
      {"signed REFUSED", [](const std::string& r) { return std::vector{signedReply(r, 5, kNow)}; },
       "bad return code: REFUSED"},
      {"signed NOTZONE", [](const std::string& r) { return std::vector{signedReply(r, 10, kNow)}; },
       "bad return code: NOTZONE"},
      {"unsigned NOERROR", [](const std::string& r) { return std::vector{replyHeader(r, 0)}; },
       "unsigned reply to signed update"},
      {"unsigned NOTAUTH", [](const std::string& r) { return std::vector{replyHeader(r, 9)}; },
       "bad return code: NOTAUTH"},
      {"bad MAC", [](const std::string& r) { return std::vector{signedReply(r, 0, kNow, true)}; },
       "tsig verification failed: bad signature"},
      {"bad MAC on an error", [](const std::string& r) { return std::vector{signedReply(r, 5, kNow, true)}; },
       "tsig verification failed: bad signature"},
      {"signed too late",
       [](const std::string& r) { return std::vector{signedReply(r, 0, kNow - 301)}; },
       "tsig verification failed: bad time (the reply was signed 301 seconds away from this host's "
       "clock; its fudge is 300)"},
      {"not DNS", [](const std::string& r) { return std::vector{r.substr(0, 2) + "garbage"}; },
       "cannot read the reply: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDns server(c.handler);
    auto added = provider(server.address()).Add("example.test", {txt("code")});
    if (c.error == nullptr) {
      EXPECT_TRUE(added.ok()) << added.error().message();
    } else {
      ASSERT_FALSE(added.ok());
      EXPECT_THAT(added.error().message(), ::testing::StartsWith(c.error));
    }
    EXPECT_EQ(server.requests().size(), 1u) << "no retry";
  }
}

// ldns keeps one TSIG record per packet and leaks any earlier one it read, so a reply with two
// is refused before ldns reads it; under LeakSanitizer a missed case fails as a leak.
TEST(Replies, AReplyWithTwoTsigRecordsIsRefused) {
  // Found by the fuzzer: two empty TSIG records, then a cut-off record of the 25857 announced.
  const std::string found(
      "\x27\xeb\xa8\x09\x00\x01\x00\x00\x00\x00\x65\x01\x07\x61\x78\x00\x6d\x70\x6c\x65"
      "\x04\x74\x65\x73\x74\x00\x00\x06\x00\x01\x0a\x73\x68\x61\x32\x35\x36\x2d\x6b\x65"
      "\x79\x00\x00\xfa\x00\xff\x00\x00\x00\x01\x00\x00\x0a\x73\x68\x61\x32\x35\x36\x2d"
      "\x6b\x65\x79\x00\x00\xfa\x00\xff\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x2d\x00",
      81);
  // A whole message signed three times over: ldns reads the first two TSIG records.
  const HmacSigner signer(std::map<std::string, std::string>{{kKey, kSecret}});
  std::string thrice("\x12\x34\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  // Each pass signs the result of the one before and so appends another TSIG record, which gives a
  // message that is complete except for having too many of them.
  for (int i = 0; i < 3; ++i) {
    TsigRecord t;
    t.keyName = kKey;
    t.algorithm = kAlg;
    t.timeSigned = kNow;
    auto signed_ = signMessage(thrice, "", t, signer);
    ASSERT_TRUE(signed_.ok());
    thrice = *signed_;
  }
  for (const std::string& reply : {found, thrice}) {
    // The request MAC is an arbitrary 32 bytes: the reply must be refused while being read, before
    // any MAC is compared.
    const auto judged = judgeUpdateReply(reply, std::string(32, 'm'), signer, kNow);
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.error().message(), "cannot read the reply: more than one TSIG record");
    const auto texts = txtAnswers(reply);
    ASSERT_FALSE(texts.ok());
    EXPECT_EQ(texts.error().message(), "cannot read the reply: more than one TSIG record");
  }
}

TEST(Replies, ASilentServerTimesOutOnceWithoutRetry) {
  FakeDns server([](const std::string&) { return std::vector<std::string>{}; });
  for (const char* net : {"udp", "tcp"}) {
    SCOPED_TRACE(net);
    const auto start = std::chrono::steady_clock::now();
    auto added = provider(server.address(), net, std::chrono::milliseconds(300)).Add("example.test", {txt("x")});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().message(), "read from " + server.address() + ": i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(300));
  }
  EXPECT_EQ(server.requestsOnceThere(2).size(), 2u);
  // Nothing listens: the error says so at once.
  auto refused = provider("127.0.0.1:1", "tcp").Add("example.test", {txt("x")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "dial 127.0.0.1:1: Connection refused");
}

TEST(Replies, AnEmptyTcpReplyIsNoResponse) {
  // One empty message, sent as two zero bytes, is a reply that arrived and holds nothing; it must
  // be told apart from a server that stays silent.
  FakeDns server([](const std::string&) { return std::vector<std::string>{""}; });
  auto added = provider(server.address(), "tcp").Add("example.test", {txt("x")});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "no response received");
}

TEST(Replies, TcpForNetTcpAndForMessagesOver512Bytes) {
  FakeDns server([](const std::string& r) { return std::vector{signedReply(r, 0, kNow)}; });
  // One such record takes 95 bytes: 14 for the name, 10 for type, class, TTL and length, and 71
  // for the string with its length byte. Six take 570, which is over 512 before the header and the
  // signature are added.
  const std::vector<Record> big(6, txt(std::string(70, 'a')));
  ASSERT_TRUE(provider(server.address(), "").Add("example.test", {txt("small")}).ok());
  ASSERT_TRUE(provider(server.address(), "TCP").Add("example.test", {txt("small")}).ok());
  ASSERT_TRUE(provider(server.address(), "tcp").Add("example.test", {txt("small")}).ok());
  ASSERT_TRUE(provider(server.address(), "udp").Delete("example.test", big).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Small messages go over UDP unless net is exactly "tcp": "TCP" in capitals stays on UDP. The
  // big message goes over TCP although its net is "udp".
  EXPECT_FALSE(requests[0].first);
  EXPECT_FALSE(requests[1].first);
  EXPECT_TRUE(requests[2].first);
  EXPECT_TRUE(requests[3].first);
  EXPECT_GT(requests[3].second.size(), 512u);
}

TEST(Replies, TheUpdateMessageOnTheWire) {
  FakeDns server([](const std::string& r) { return std::vector{signedReply(r, 0, kNow)}; });
  const DNSProvider dns = provider(server.address());
  // The TTL of 60 differs from the 3600 a record without one gets, so the checks below can tell a
  // kept TTL from the default.
  auto record = Record::Parse("example.test. 60 IN TXT \"old\"");
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(dns.Add("example.test", {*record, txt("new")}).ok());
  ASSERT_TRUE(dns.Delete("example.test.", {*record}).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);

  auto read = [](const std::string& wire) {
    ldns_pkt* pkt = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&pkt, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), LDNS_STATUS_OK);
    return PktPtr(pkt);
  };
  const std::string name("\x07" "example" "\x04" "test", 14);
  for (const auto& [tcp, wire] : requests) {
    // Opcode 5 stands in bits 3 to 6, and 5 << 3 is 0x28; the reply bit and the flags beside it
    // are zero.
    EXPECT_EQ(static_cast<uint8_t>(wire[2]), 0x28) << "opcode UPDATE, no flags";
    // No name compression: the zone and every record name are written in full.
    const std::string unsigned_ = splitTsig(wire)->message;
    size_t names = 0;
    for (size_t at = unsigned_.find(name); at != std::string::npos; at = unsigned_.find(name, at + 1)) ++names;
    // One name is the zone's and one belongs to each record counted at offset 8, the authority
    // count: the Add with two records gives three, the Delete with one gives two. A compressed
    // name would be a two-byte pointer, and the search would find fewer.
    EXPECT_EQ(names, 1 + static_cast<size_t>(readU16(unsigned_, 8)));
    const PktPtr pkt = read(wire);
    // An update message reuses the sections of a query: the zone stands in the question,
    // prerequisites in the answer and the changes in the authority section.
    ASSERT_EQ(ldns_pkt_qdcount(pkt.get()), 1);
    const ldns_rr* zone = ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0);
    std::unique_ptr<char, FreeWith<free>> zoneName(ldns_rdf2str(ldns_rr_owner(zone)));
    EXPECT_STREQ(zoneName.get(), "example.test.");
    EXPECT_EQ(ldns_rr_get_type(zone), LDNS_RR_TYPE_SOA);
    EXPECT_EQ(ldns_rr_get_class(zone), LDNS_RR_CLASS_IN);
    EXPECT_EQ(ldns_pkt_ancount(pkt.get()), 0) << "no prerequisites";
    ASSERT_NE(ldns_pkt_tsig(pkt.get()), nullptr);
  }
  const PktPtr add = read(requests[0].second);
  ASSERT_EQ(ldns_pkt_nscount(add.get()), 2);
  const ldns_rr* added = ldns_rr_list_rr(ldns_pkt_authority(add.get()), 0);
  EXPECT_EQ(ldns_rr_get_class(added), LDNS_RR_CLASS_IN);
  EXPECT_EQ(ldns_rr_ttl(added), 60u);
  EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_authority(add.get()), 1)), 3600u);
  const PktPtr del = read(requests[1].second);
  ASSERT_EQ(ldns_pkt_nscount(del.get()), 1);
  const ldns_rr* deleted = ldns_rr_list_rr(ldns_pkt_authority(del.get()), 0);
  // Class NONE with TTL 0 asks the server to delete the one record with this name, type and data,
  // so the data must arrive unchanged.
  EXPECT_EQ(ldns_rr_get_class(deleted), LDNS_RR_CLASS_NONE);
  EXPECT_EQ(ldns_rr_ttl(deleted), 0u);
  EXPECT_EQ(ldns_rdf_compare(ldns_rr_rdf(deleted, 0), ldns_rr_rdf(record->get(), 0)), 0);
  // The caller's record is left as it was.
  EXPECT_EQ(record->String(), "example.test.\t60\tIN\tTXT\t\"old\"");
}

TEST(Replies, LookupTxtAsksForRecursionAndIgnoresTheResponseCode) {
  FakeDns server([](const std::string& r) {
    std::string reply = replyHeader(r, 3);  // NXDOMAIN, with an answer all the same
    writeU16(reply, 4, 0);
    PktPtr pkt;
    ldns_pkt* parsed = nullptr;
    // The parsed request becomes the reply, which keeps its ID and question; the ID is what makes
    // the client accept the datagram.
    ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t*>(r.data()), r.size());
    pkt.reset(parsed);
    ldns_pkt_set_qr(pkt.get(), true);
    ldns_pkt_set_rcode(pkt.get(), LDNS_RCODE_NXDOMAIN);
    // The CNAME must be skipped, "a" and "b c" joined to "ab c", and the empty text kept as an
    // entry of its own, so four records yield three texts in the answer's order.
    for (const char* line : {"example.test. CNAME other.test.", "example.test. TXT a \"b c\"",
                             "example.test. TXT \"\"", "example.test. TXT z"}) {
      ldns_rr* rr = nullptr;
      ldns_rr_new_frm_str(&rr, line, 60, nullptr, nullptr);
      // The packet takes ownership of rr and frees it with the rest, so it must not be freed here.
      ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
    }
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, pkt.get(), &size);
    // ldns allocates the wire form; owned frees it after asText has copied it.
    BytesPtr owned(wire);
    return std::vector{asText(wire, size)};
  });
  auto texts = provider("127.0.0.1:1").LookupTxt("example.test");  // the resolver, not the zone's server
  ASSERT_FALSE(texts.ok());
  ProviderOptions options;
  options.resolver = server.address();
  texts = DNSProvider({}, options).LookupTxt("example.test");
  ASSERT_TRUE(texts.ok()) << texts.error().message();
  EXPECT_EQ(*texts, (std::vector<std::string>{"ab c", "", "z"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].first);
  const auto& q = requests[0].second;
  EXPECT_EQ(static_cast<uint8_t>(q[2]), 0x01) << "a query with recursion desired";
  // These 18 bytes are the 14 of the name with its root label, then type 16 for TXT and class 1
  // for IN.
  EXPECT_NE(q.find(std::string("\x07" "example" "\x04" "test" "\x00" "\x00\x10\x00\x01", 18)), std::string::npos);
}

}  // namespace
}  // namespace zavrin::dns
