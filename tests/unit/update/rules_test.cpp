// The updater's rules that need no network: versions, the feed record, the trusted comment's
// version, signature file formats and the settings an updater is made from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/updater.hpp"
#include "packaged/config.hpp"
#include "update/feed.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace {

using namespace host::update;
using ::testing::HasSubstr;

TEST(Versions, ReadOnlySemanticVersions) {
  for (const char* ok : {"0.0.21", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                         "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001",
                         "99999999999999999999999.0.0"}) {
    EXPECT_TRUE(parse_version(ok)) << ok;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", " 1.2.3", "1.2.3 ", "-1.2.3",
                          "1.2.3\n", "a.b.c"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Versions, OrderByPrecedenceIgnoringBuildMetadata) {
  const char* ascending[] = {"0.0.9",       "0.0.21",       "0.0.22-rc.1",   "0.0.22",      "0.1.0",
                             "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",          "2.0.0",       "10.0.0",
                             "100000000000000000000.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_version(ascending[i]), higher = parse_version(ascending[i + 1]);
    EXPECT_LT(compare_versions(*lower, *higher), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*higher, *lower), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(compare_versions(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")), 0);
  EXPECT_EQ(compare_versions(*parse_version("1.0.0-rc.1+a"), *parse_version("1.0.0-rc.1")), 0);
}

TEST(Feed, ReadsItsFourFieldsAndRefusesOtherShapes) {
  auto ok = parse_feed(R"({"version":"0.0.22","url":"https://h/x","size":12,"signature":"s","notes":"extra"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "0.0.22");
  EXPECT_EQ(ok->url, "https://h/x");
  EXPECT_EQ(ok->size, 12u);
  EXPECT_EQ(ok->signature, "s");
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"version":"0.0.22","url":"u","size":1,"signature":"s"} x)", "not a JSON object"},
      {R"({"url":"u","size":1,"signature":"s"})", R"(no "version" text)"},
      {R"({"version":22,"url":"u","size":1,"signature":"s"})", R"(no "version" text)"},
      {R"({"version":"0.0.22","url":"","size":1,"signature":"s"})", R"(no "url" text)"},
      {R"({"version":"0.0.22","url":"u","size":1})", R"(no "signature" text)"},
      {R"({"version":"0.0.22","url":"u","signature":"s"})", R"(no "size")"},
      {R"({"version":"0.0.22","url":"u","size":-1,"signature":"s"})", R"(no "size")"},
      {R"({"version":"0.0.22","url":"u","size":1.5,"signature":"s"})", R"(no "size")"},
      {R"({"version":"0.0.22","url":"u","size":"1","signature":"s"})", R"(no "size")"},
  };
  for (const auto& c : cases) {
    auto r = parse_feed(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.body;
  }
}

TEST(TrustedComment, NamesExactlyTheReleasesVersion) {
  struct Case {
    const char* comment;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"version:0.0.22", nullptr},
      {"timestamp:1700000000\tfile:quibel-desktop\tversion:0.0.22", nullptr},
      {"version:0.0.22 hashed", nullptr},
      {"", "names no version"},
      {"timestamp:1700000000\tfile:quibel-desktop\thashed", "names no version"},
      {"version:0.0.21", "names version 0.0.21, not 0.0.22"},
      {"version:0.0.22x", "names version 0.0.22x, not 0.0.22"},
      {"myversion:0.0.22", "names no version"},
      {"version:0.0.22 version:0.0.23", "more than one version"},
  };
  for (const auto& c : cases) {
    auto r = check_comment_version(c.comment, "0.0.22");
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.comment;
    } else {
      ASSERT_FALSE(r) << c.comment;
      EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.comment;
    }
  }
}

constexpr const char* kPubLine = "RWQ9VKfPgVW+VTh68Te3b/bDZbQVf+hERwiZaa1Jr2sgzjJHTlOE9oFE";
constexpr const char* kSigLine =
    "RUQ9VKfPgVW+VWWAHpAuDgdMyz9e8Bx/r55gv7251JTdYaRtwMUOt2mr3Zwvb+sR/ko6XkeEW8RKT3whB1ryf3cSjs652iQsNAg=";
constexpr const char* kGlobalLine =
    "kX0W2167k+3M2zzv4sa3FT7sPtK8Vi1/dh81tk/FzKgWMlPCebChUe2epJlcSrFNLHr9z3NUsje4zUZ2vx6yDQ==";

TEST(MinisignFiles, ReadKeysAndSignaturesInTheirExactShape) {
  const std::string pub = std::string("untrusted comment: minisign public key 55BE5581CFA7543D\n") + kPubLine + "\n";
  auto key = minisign::read_public_key(pub);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(minisign::key_id_text(key->key_id), "55BE5581CFA7543D");
  EXPECT_TRUE(minisign::read_public_key(std::string("untrusted comment: x\r\n") + kPubLine));  // CRLF, no final LF
  for (const std::string& bad : {std::string(kPubLine), "untrusted comment: x\n" + std::string(kPubLine) + "\nmore\n",
                                 "comment: x\n" + std::string(kPubLine) + "\n", std::string("untrusted comment: x\nRWQ=\n"),
                                 "untrusted comment: x\n" + std::string(kPubLine) + "AAAA\n",
                                 "untrusted comment: x\n" + std::string(kPubLine).replace(0, 2, "RU") + "\n"}) {
    EXPECT_FALSE(minisign::read_public_key(bad)) << bad;
  }
  // Empty Base64 is no bytes, so no key (and libsodium never sees an empty buffer).
  for (const std::string_view empty : {std::string_view(), std::string_view("")}) {
    auto none = minisign::read_public_key_base64(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "not a minisign public key (an untrusted comment line and a key line)");
  }

  const std::string sig = std::string("untrusted comment: signature\n") + kSigLine +
                          "\ntrusted comment: version:0.0.22\n" + kGlobalLine + "\n";
  auto s = minisign::read_signature(sig);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->prehashed);
  EXPECT_EQ(s->trusted_comment, "version:0.0.22");
  EXPECT_EQ(s->key_id, key->key_id);
  for (const std::string& bad :
       {std::string("untrusted comment: signature\n") + kSigLine + "\n" + kGlobalLine + "\n",
        std::string("untrusted comment: signature\n") + kSigLine + "\ncomment: version:0.0.22\n" + kGlobalLine + "\n",
        std::string("untrusted comment: signature\n") + kSigLine + "\ntrusted comment: v\n" + kPubLine + "\n",
        std::string("untrusted comment: signature\n") + kPubLine + "\ntrusted comment: v\n" + kGlobalLine + "\n",
        std::string("untrusted comment: signature\n") + std::string(kSigLine).replace(0, 2, "SU") + "\ntrusted comment: v\n" +
            kGlobalLine + "\n"}) {
    EXPECT_FALSE(minisign::read_signature(bad)) << bad;
  }
}

TEST(UpdaterSettings, ThePackagedEndpointAndKeyMakeAnUpdater) {
  const auto& cfg = quibel::packaged::config();
  host::Json plugin{{"endpoints", std::vector<std::string>(cfg.updater.endpoints.begin(), cfg.updater.endpoints.end())},
                    {"pubkey", std::string(cfg.updater.pubkey)}};
  auto updater = updater_from_plugin(plugin, std::string(cfg.identity.version), {});
  EXPECT_TRUE(updater) << updater.error();
}

TEST(UpdaterSettings, UnusableSettingsAreRefusedWithAText) {
  const std::string key = std::string(quibel::packaged::config().updater.pubkey);
  struct Case {
    Settings settings;
    const char* error;
  } cases[] = {
      {{{}, key, "0.0.21", "/opt/quibel/quibel-desktop", {}}, "no update feed is configured"},
      {{{"https://h/f.json"}, "not base64!", "0.0.21", "/opt/quibel/quibel-desktop", {}}, "public key does not read"},
      {{{"https://h/f.json"}, "dW50cnVzdGVkIGNvbW1lbnQ6IHgK", "0.0.21", "/opt/q", {}}, "public key does not read"},
      {{{"https://h/f.json"}, key, "dev", "/opt/quibel/quibel-desktop", {}}, "\"dev\" is not a semantic version"},
      {{{"https://h/f.json"}, key, "0.0.21", "quibel-desktop", {}}, "installed executable is unknown"},
  };
  for (auto& c : cases) {
    auto r = make_updater(c.settings);
    ASSERT_FALSE(r) << c.error;
    EXPECT_THAT(r.error(), HasSubstr(c.error));
  }
  for (const auto& [plugin, error] : {std::pair{host::Json::object(), "no endpoint list"},
                                      {host::Json{{"endpoints", {1}}, {"pubkey", key}}, "endpoint is not a text"},
                                      {host::Json{{"endpoints", {"https://h/f.json"}}}, "no public key"},
                                      {host::Json{{"endpoints", {"https://h/f.json"}}, {"pubkey", key}, {"allowLoopbackHttp", "yes"}},
                                       "allowLoopbackHttp is not a boolean"}}) {
    auto r = updater_from_plugin(plugin, "0.0.21", {});
    ASSERT_FALSE(r) << error;
    EXPECT_THAT(r.error(), HasSubstr(error));
  }
}

}  // namespace
