#include "dns/zones.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dns/dns.h"
#include "log/log.h"

namespace zavrin::dns {
namespace {

std::vector<ProviderConfig> zones(std::initializer_list<const char*> domains) {
  std::vector<ProviderConfig> out;
  for (const char* d : domains) {
    ProviderConfig c;
    c.BaseDomain = d;
    c.Nameserver = "ns-" + std::to_string(out.size());  // tells equal domains apart
    out.push_back(c);
  }
  return out;
}

TEST(ZoneMatching, PicksTheEntryTheRulesSay) {
  struct Case {
    std::vector<ProviderConfig> configs;
    const char* domain;
    const char* wantNameserver;  // nullptr: no entry matches
  };
  const Case cases[] = {
      // The entry with more labels wins, whatever the order.
      {zones({"example.net", "sub.example.net"}), "a.sub.example.net", "ns-1"},
      {zones({"sub.example.net", "example.net"}), "a.sub.example.net", "ns-0"},
      {zones({"example.net", "sub.example.net"}), "sub.example.net", "ns-1"},
      {zones({"sub.example.net", "example.net"}), "sub.example.net.", "ns-0"},
      {zones({"example.net", "sub.example.net"}), "b.example.net", "ns-0"},
      {zones({"example.net", "sub.example.net"}), "example.net", "ns-0"},
      // A label boundary is needed: ample.net is not a parent of example.net.
      {zones({"ample.net"}), "example.net", nullptr},
      {zones({"example.net", "sub.example.net"}), "xexample.net", nullptr},
      // Written with its final dot an entry counts one label more and wins.
      {zones({"example.net", "example.net."}), "example.net", "ns-1"},
      {zones({"example.net.", "example.net"}), "example.net", "ns-0"},
      // Equal domains: the first stays.
      {zones({"example.net", "example.net"}), "a.example.net", "ns-0"},
      // A catch-all entry listed last takes the place of any earlier match.
      {zones({"example.net", ""}), "a.example.net", "ns-1"},
      {zones({"example.net", ""}), "other.org", "ns-1"},
      // Listed first, it gives way to a later match of two labels or more, not of one.
      {zones({"", "example.net"}), "a.example.net", "ns-1"},
      {zones({"", "net"}), "a.example.net", "ns-0"},
      // Names compare as bytes, without case folding.
      {zones({"Example.net"}), "example.net", nullptr},
      // An escaped final dot is part of a label, not the root.
      {zones({"net"}), "a\\.", nullptr},
      {zones({}), "example.net", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    auto got = matchingProvider(c.configs, c.domain);
    if (c.wantNameserver == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), std::string("no matching DNS provider found for domain ") + c.domain);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ((*got)->Nameserver, c.wantNameserver);
    }
    EXPECT_EQ(DNSProvider(c.configs, {}).Configured(c.domain), c.wantNameserver != nullptr);
  }
}

TEST(ZoneMatching, FullyQualifiedMeansAnUnescapedFinalDot) {
  EXPECT_TRUE(isFqdn("a."));
  EXPECT_TRUE(isFqdn("."));
  EXPECT_TRUE(isFqdn("a\\\\."));
  EXPECT_FALSE(isFqdn("a\\."));
  EXPECT_FALSE(isFqdn("a"));
  EXPECT_FALSE(isFqdn(""));
  EXPECT_EQ(fqdn("a"), "a.");
  EXPECT_EQ(fqdn("a."), "a.");
  EXPECT_EQ(fqdn("a\\."), "a\\..");
}

class ZonesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zavrin-zones-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    const std::string path = (dir_ / "zones.yaml").string();
    std::ofstream(path) << text;
    return path;
  }

  // Runs NewDNSProvider with standard output caught.
  Result<DNSProvider> load(const std::string& path) {
    std::fflush(stdout);
    const std::string out = (dir_ / "stdout").string();
    const int saved = ::dup(STDOUT_FILENO);
    std::FILE* f = std::fopen(out.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    auto provider = NewDNSProvider(path);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::fclose(f);
    std::ifstream in(out);
    stdout_.assign(std::istreambuf_iterator<char>(in), {});
    return provider;
  }

  std::filesystem::path dir_;
  std::string stdout_;
};

TEST_F(ZonesFile, ReadsEntriesInFileOrderAndIgnoresUnknownKeys) {
  auto provider = load(write(R"(
other: 1
zones:
  - domain: example.net
    nameserver: "[::1]:53"
    tsig_key_name: key.
    tsig_secret: c2VjcmV0LXNlY3JldC1zZWNyZXQ=
    tsig_secret_alg: hmac-sha256.
    net: tcp
    comment: ignored
  - nameserver: 127.0.0.1:5353
    tsig_secret: ~
    net: 53
)"));
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  EXPECT_EQ(stdout_, "");
  const auto& configs = provider->Configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].BaseDomain, "example.net");
  EXPECT_EQ(configs[0].Nameserver, "[::1]:53");
  EXPECT_EQ(configs[0].TsigKeyName, "key.");
  EXPECT_EQ(configs[0].TsigSecret, "c2VjcmV0LXNlY3JldC1zZWNyZXQ=");
  EXPECT_EQ(configs[0].TsigSecretAlg, "hmac-sha256.");
  EXPECT_EQ(configs[0].Net, "tcp");
  EXPECT_EQ(configs[1].BaseDomain, "");
  EXPECT_EQ(configs[1].TsigSecret, "");
  EXPECT_EQ(configs[1].Net, "53");
  // The secret is masked in every log line from now on.
  EXPECT_EQ(log::Redact("s=c2VjcmV0LXNlY3JldC1zZWNyZXQ=").find("c2VjcmV0"), std::string::npos);
}

TEST_F(ZonesFile, EmptyOrWithoutZonesGivesNoEntries) {
  for (const char* text : {"", "other: 1\n", "zones:\n", "zones: []\n", "# nothing\n"}) {
    SCOPED_TRACE(text);
    auto provider = load(write(text));
    ASSERT_TRUE(provider.ok()) << provider.error().message();
    EXPECT_TRUE(provider->Configs().empty());
    EXPECT_FALSE(provider->Configured("example.net"));
    EXPECT_EQ(stdout_, "");
  }
}

TEST_F(ZonesFile, ALayoutItCannotReadIsAnUnmarshallingError) {
  const char* texts[] = {
      "zones: [a\n",                        // not YAML
      "- a\n- b\n",                         // root not a mapping
      "zones: example.net\n",               // zones not a sequence
      "zones:\n  - example.net\n",          // entry not a mapping
      "zones:\n  - domain: [a, b]\n",       // value not a text
      "zones:\n  - net: {a: b}\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto provider = load(write(text));
    ASSERT_FALSE(provider.ok());
    EXPECT_EQ(stdout_, "Error unmarshalling config file:  " + provider.error().message() + "\n");
  }
}

TEST_F(ZonesFile, AFileItCannotReadIsAReadingError) {
  const std::string missing = (dir_ / "missing.yaml").string();
  auto provider = load(missing);
  ASSERT_FALSE(provider.ok());
  EXPECT_THAT(provider.error().message(), ::testing::HasSubstr(missing + ": No such file or directory"));
  EXPECT_EQ(stdout_, "Error reading config file:  " + provider.error().message() + "\n");

  auto directory = load(dir_.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(stdout_, ::testing::StartsWith("Error reading config file:  "));
}

}  // namespace
}  // namespace zavrin::dns
