/*
 * Compares the TSIG code with outside references and probes its edges. One test runs BIND's
 * nsupdate as a child process, so it needs that program on the PATH and loopback UDP; the others
 * work purely in memory with fixed times and mostly bare 12-byte headers. The reply test goes full
 * circle: signMessage signs a request, signedReply answers it, splitTsig takes the answer apart
 * and verifyReply judges it against the request's MAC.
 */
#include "dns/tsig.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "dns/ldns_handles.h"

namespace zavrin::dns {
namespace {

// Base64, the form that both nsupdate's -y option and signerFor take; the two must be given the
// same value for their MACs to agree.
constexpr const char* kSecret = "c2EeebS3KGLeM1PkeG4dSZIeAYTdg8BldhJ5XBOlT6ZnkW==";

// The fields not set here keep the struct's defaults, notably a fudge of 300, which the time
// limits in the reply test rely on.
TsigRecord tsigOf(const char* keyName, const char* algorithm, uint64_t time) {
  TsigRecord t;
  t.keyName = keyName;
  t.algorithm = algorithm;
  t.timeSigned = time;
  return t;
}

// What nsupdate sends for `script` with the key `-y algorithm:name:secret`, caught on a local
// UDP socket that never answers (nsupdate is killed once the datagram is in).
std::string captureNsupdate(const std::string& key, const std::string& script) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind lets the system pick a free one, and getsockname reads it back
  // for the script.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string full = "server 127.0.0.1 " + std::to_string(ntohs(a.sin_port)) + "\n" + script + "send\n";

  int in[2];
  // Close-on-exec matters for the write end: if nsupdate inherited it, its input would never reach
  // end of file. The copy that dup2 makes for standard input does not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return "";
  const pid_t pid = ::fork();
  // If nsupdate cannot be started, the child exits at once, no datagram arrives and the caller
  // gets an empty string after the poll times out.
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::execlp("nsupdate", "nsupdate", "-t", "5", "-y", key.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  (void)!::write(in[1], full.data(), full.size());
  ::close(in[1]);
  // Larger than any UDP payload over IPv4, so the datagram is not cut short.
  std::string got(65535, '\0');
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) == 1) {
    // A failed recv returns -1, which becomes an empty string instead of a huge size.
    got.resize(static_cast<size_t>(std::max<ssize_t>(0, ::recv(fd, got.data(), got.size(), 0))));
  } else {
    // Without this, a timeout would return 65535 zero bytes and pass the caller's size check.
    got.clear();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fd);
  return got;
}

// The known answer: BIND's nsupdate signs an update; our signer, given the same message, time
// and key, must write the same TSIG record byte for byte (the MAC included).
TEST(Tsig, SignsAsNsupdateDoesForEveryAlgorithm) {
  struct Case {
    const char* nsupdateAlgorithm;
    const char* keyName;
  };
  const Case cases[] = {
      {"hmac-md5", "tsig-key."},       {"hmac-sha1", "tsig-key."},
      {"hmac-sha224", "tsig-key."},    {"hmac-sha256", "tsig-key."},
      {"hmac-sha384", "tsig-key."},    {"hmac-sha512", "tsig-key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nsupdateAlgorithm) + " " + c.keyName);
    // An update reuses the question count for its zone and the authority count for its changes, so
    // splitTsig has to walk three entries here before it reaches the TSIG record.
    const std::string sent = captureNsupdate(std::string(c.nsupdateAlgorithm) + ":" + c.keyName + ":" + kSecret,
                                             "zone example.test\n"
                                             "update add example.test. 3600 TXT \"ZAVRIN-abc\" \"more\"\n"
                                             "update delete old.example.test. TXT\n");
    // 12 bytes is a bare DNS header.
    ASSERT_GT(sent.size(), 12u) << "nsupdate sent nothing";
    auto split = splitTsig(sent);
    ASSERT_TRUE(split.ok()) << split.error().message();
    ASSERT_TRUE(split->tsig.has_value());
    // Keeps the time, fudge and algorithm name that nsupdate chose; with other values the MACs
    // could not agree.
    TsigRecord record = *split->tsig;
    EXPECT_EQ(record.keyName, c.keyName);
    // Cleared so that the MAC compared at the end can only be one computed here.
    record.mac.clear();
    const auto signer = signerFor(record.keyName, record.algorithm, kSecret);
    auto ours = signMessage(split->message, "", record, *signer);
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    // Comparing whole messages also covers the restored ARCOUNT and the encoding of each TSIG
    // field.
    EXPECT_EQ(*ours, sent);
  }
}

TEST(Tsig, NamesAreWrittenAsGivenAndDigestedInLowerCase) {
  TsigRecord upper = tsigOf("Tsig-Key.Example.", "HMAC-SHA256.", 7);
  TsigRecord lower = tsigOf("tsig-key.example.", "hmac-sha256.", 7);
  // A header alone, with ID 0x1234 and the update opcode. The explicit length is needed because
  // the literal contains zero bytes.
  const std::string message("\x12\x34\x28\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  EXPECT_EQ(*digestInput(message, "", upper), *digestInput(message, "", lower));
  auto wire = tsigWire(upper);
  ASSERT_TRUE(wire.ok());
  // The labels take 1 + 8 + 1 + 7 = 17 bytes; the 18th is the literal's own terminating zero,
  // which stands for the root label.
  EXPECT_NE(wire->find(std::string("\x08" "Tsig-Key" "\x07" "Example", 18)), std::string::npos);
  EXPECT_NE(wire->find("\x0b" "HMAC-SHA256"), std::string::npos);
}

TEST(Tsig, Md5IsSelectedOnlyByItsExactName) {
  // The signer is a temporary, so the cast pointer is compared within the same expression, before
  // the signer is destroyed.
  EXPECT_NE(dynamic_cast<Md5provider*>(signerFor("k.", "hmac-md5.sig-alg.reg.int.", kSecret).get()), nullptr);
  EXPECT_EQ(dynamic_cast<Md5provider*>(signerFor("k.", "HMAC-MD5.SIG-ALG.REG.INT.", kSecret).get()), nullptr);

  TsigRecord record;
  record.keyName = "k.";
  record.algorithm = "HMAC-MD5.SIG-ALG.REG.INT.";
  // Building the signer succeeds even for a name it cannot serve; the error appears only here.
  auto mac = signerFor("k.", record.algorithm, kSecret)->Generate("data", record);
  ASSERT_FALSE(mac.ok());
  EXPECT_EQ(mac.error().message(),
            "unknown TSIG algorithm \"HMAC-MD5.SIG-ALG.REG.INT.\"; accepted: hmac-md5.sig-alg.reg.int. "
            "(exactly so), hmac-sha1., hmac-sha224., hmac-sha256., hmac-sha384., hmac-sha512.");
  record.algorithm = "HMAC-SHA256.";
  EXPECT_TRUE(signerFor("k.", record.algorithm, kSecret)->Generate("data", record).ok());
}

TEST(Tsig, RFC2104KnownAnswerForHmacMd5) {
  // RFC 2104 test vector 2: key "Jefe", "what do ya want for nothing?".
  Md5provider md5("SmVmZQ==");
  // Empty names are enough, since Md5provider reads neither of them.
  TsigRecord record;
  auto mac = md5.Generate("what do ya want for nothing?", record);
  ASSERT_TRUE(mac.ok());
  const unsigned char want[] = {0x75, 0x0c, 0x78, 0x3e, 0x6a, 0xb0, 0xb5, 0x03,
                                0xea, 0xa8, 0x6e, 0x31, 0x0a, 0x5d, 0xb7, 0x38};
  EXPECT_EQ(*mac, std::string(reinterpret_cast<const char*>(want), sizeof want));
  record.mac = *mac;
  EXPECT_TRUE(md5.Verify("what do ya want for nothing?", record).ok());
  // One flipped bit leaves the length at 16, so the bytes themselves have to be compared.
  record.mac.back() ^= 1;
  EXPECT_EQ(md5.Verify("what do ya want for nothing?", record).error().message(),
            "tsig verification failed: bad signature");
  // This removes the altered byte. The 15 left are all correct, so the refusal now rests on the
  // length alone.
  record.mac.pop_back();
  EXPECT_FALSE(md5.Verify("what do ya want for nothing?", record).ok());
}

TEST(Tsig, Base64IsStandardAndStrict) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: an error
  };
  // Line breaks are skipped even inside a group of four, but a space is an error. So are missing
  // or excess padding, data after padding, and the "-" and "_" of the URL-safe alphabet.
  const Case cases[] = {
      {"", ""},           {"YQ==", "a"},     {"YWI=", "ab"},   {"YWJj", "abc"},
      {"YW\r\nJj", "abc"}, {"YQ", nullptr},   {"YQ=", nullptr}, {"Y===", nullptr},
      {"YQ==YQ==", nullptr}, {"YW-j", nullptr}, {"YW_j", nullptr}, {"YW j", nullptr},
      {"=YWJ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = fromBase64(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(got.ok());
      // The input may be a secret, so it must not turn up in the message. This search would find
      // an empty input in any text, but that case is a success and does not come here.
      EXPECT_EQ(got.error().message().find(c.in), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(Tsig, NamesNotFullyQualifiedSayHowToWriteThem) {
  EXPECT_TRUE(checkFullyQualified("tsig_key_name", "key.").ok());
  EXPECT_EQ(checkFullyQualified("tsig_key_name", "key").error().message(),
            "cannot encode the update: tsig_key_name \"key\" is not fully qualified; write it with "
            "the final dot: \"key.\"");
}

// A reply to `request` signed with `signer` at `time`, with `mac` altered when asked.
std::string signedReply(const std::string& request, const TsigRecord& requestTsig,
                        const TsigSigner& signer, uint64_t time, bool spoil) {
  // Cuts the request down to its header, which keeps the ID and opcode.
  std::string reply = request.substr(0, LDNS_HEADER_SIZE);
  reply[2] = static_cast<char>(reply[2] | 0x80);  // QR
  // The four section counts; any left over from the request would announce records that the bare
  // header does not have.
  for (int at : {4, 6, 8, 10}) writeU16(reply, at, 0);
  TsigRecord t = requestTsig;
  t.mac.clear();
  t.timeSigned = time;
  // The request's MAC goes into the digest, which ties the reply to that one request.
  auto out = signMessage(reply, requestTsig.mac, t, signer);
  EXPECT_TRUE(out.ok());
  // After the MAC come the original ID, the error and the length of the empty other data, two
  // bytes each. The last MAC byte is therefore 7 from the end, and this is the one before it.
  if (spoil) (*out)[out->size() - 8] ^= 1;  // a MAC byte
  return *out;
}

TEST(Tsig, RepliesAreCheckedForMacAndTime) {
  const auto signer = signerFor("key.", "hmac-sha256.", kSecret);
  std::string request("\x12\x34\x28\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  TsigRecord requestTsig = tsigOf("key.", "hmac-sha256.", 1000000);
  // Also fills in requestTsig.mac, which the replies below are signed and checked with.
  auto signedRequest = signMessage(request, "", requestTsig, *signer);
  ASSERT_TRUE(signedRequest.ok());
  ASSERT_EQ(requestTsig.mac.size(), 32u);

  struct Case {
    uint64_t replyTime;
    bool spoil;
    const char* error;  // nullptr: accepted
  };
  // The local clock is held at 1000000. The fudge is inclusive on both sides: 300 seconds off is
  // accepted, 301 is not.
  const Case cases[] = {
      {1000000, false, nullptr},
      {1000000 + 300, false, nullptr},
      {1000000 - 300, false, nullptr},
      {1000000 + 301, false,
       "tsig verification failed: bad time (the reply was signed 301 seconds away from this host's "
       "clock; its fudge is 300)"},
      {1000000 - 301, false,
       "tsig verification failed: bad time (the reply was signed 301 seconds away from this host's "
       "clock; its fudge is 300)"},
      {1000000, true, "tsig verification failed: bad signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replyTime);
    // A spoiled reply still splits without error, because splitTsig does not judge the MAC; only
    // verifyReply refuses it.
    auto split = splitTsig(signedReply(request, requestTsig, *signer, c.replyTime, c.spoil));
    ASSERT_TRUE(split.ok()) << split.error().message();
    ASSERT_TRUE(split->tsig.has_value());
    auto verified = verifyReply(*split, requestTsig.mac, *signer, 1000000);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified.ok()) << verified.error().message();
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
  // A reply signed over another request MAC does not verify.
  auto split = splitTsig(signedReply(request, requestTsig, *signer, 1000000, false));
  ASSERT_TRUE(split.ok());
  std::string otherMac = requestTsig.mac;
  otherMac[0] ^= 1;
  EXPECT_FALSE(verifyReply(*split, otherMac, *signer, 1000000).ok());
}

TEST(Tsig, SplitFindsNoTsigInAnUnsignedMessageAndRefusesOneNotLast) {
  std::string plain("\x12\x34\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  auto split = splitTsig(plain);
  ASSERT_TRUE(split.ok());
  EXPECT_FALSE(split->tsig.has_value());
  EXPECT_EQ(split->message, plain);

  // One byte short of a header.
  EXPECT_FALSE(splitTsig(plain.substr(0, 11)).ok());
  std::string truncated = plain;
  writeU16(truncated, 10, 1);  // one additional record that is not there
  EXPECT_FALSE(splitTsig(truncated).ok());

  const auto signer = signerFor("key.", "hmac-sha1.", kSecret);
  TsigRecord t = tsigOf("key.", "hmac-sha1.", 1);
  auto once = signMessage(plain, "", t, *signer);
  ASSERT_TRUE(once.ok());
  // signMessage does not look for an existing TSIG record, so signing twice yields a message with
  // two and an ARCOUNT of 2. splitTsig fails when it comes to the second.
  auto twice = signMessage(*once, "", t, *signer);
  ASSERT_TRUE(twice.ok());
  auto bad = splitTsig(*twice);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot read the reply: a TSIG record that is not the last record");
}

}  // namespace
}  // namespace zavrin::dns
