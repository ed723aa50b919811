#include <gtest/gtest.h>

#include <cstdlib>

#include "proxy/matcher.h"

namespace velmora::proxy {
namespace {

Matcher no_proxy(std::string_view no) { return Matcher::from_parts({.all = "http://p:1", .no = no}); }

bool bypass(std::string_view no, std::string_view url) {
  Matcher m = no_proxy(no);
  if (no.find('*') == std::string_view::npos) {
    EXPECT_TRUE(m.intercept("http://unrelated.example/"));
  }
  return m.intercept(url) == nullptr;
}

TEST(ParseProxy, HttpCredentialsArePercentDecodedIntoBasic) {
  auto p = parse_proxy("http://user:p%40ss@proxy:3128/some/path?q=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->uri, "http://proxy:3128/");
  EXPECT_EQ(p->auth, AuthKind::basic);
  EXPECT_EQ(p->basic, "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_TRUE(p->user.empty());

  // No password: user followed by a bare colon.
  p = parse_proxy("https://bob@proxy");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->uri, "https://proxy/");
  EXPECT_EQ(p->basic, "Basic Ym9iOg==");  // bob:
  // Only the first colon splits; later ones belong to the password.
  p = parse_proxy("http://a:b:c@proxy:80");
  EXPECT_EQ(p->basic, "Basic YTpiOmM=");  // a:b:c
  // An empty userinfo is still credentials.
  p = parse_proxy("http://@proxy:80");
  EXPECT_EQ(p->auth, AuthKind::basic);
  EXPECT_EQ(p->basic, "Basic Og==");
}

TEST(ParseProxy, InvalidCredentialBytesAreReplaced) {
  auto p = parse_proxy("socks5://%FFu%E2%82:pw%C3%A9@proxy:1080");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->auth, AuthKind::raw);
  EXPECT_EQ(p->user, "\xef\xbf\xbdu\xef\xbf\xbd");
  EXPECT_EQ(p->password, "pw\xc3\xa9");
  // The Basic value encodes the repaired text, never the raw bytes.
  p = parse_proxy("http://%FF:x@proxy");
  EXPECT_EQ(p->basic, "Basic 77+9Ong=");  // U+FFFD ":x"
}

TEST(ParseProxy, SocksKeepsRawCredentials) {
  for (std::string_view s : {"socks4", "socks4a", "socks5", "SOCKS5H"}) {
    auto p = parse_proxy(std::string(s) + "://u%3Aser@[::1]:1080/ignored");
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(p->auth, AuthKind::raw);
    EXPECT_EQ(p->user, "u:ser");
    EXPECT_EQ(p->password, "");
    EXPECT_TRUE(p->basic.empty());
  }
  EXPECT_EQ(parse_proxy("SOCKS5H://h:1")->uri, "socks5h://h:1/");
  EXPECT_EQ(parse_proxy("socks5://[::1]:1080")->uri, "socks5://[::1]:1080/");
  EXPECT_EQ(parse_proxy("socks4://h")->auth, AuthKind::none);
}

TEST(ParseProxy, SchemeRulesAndUnusableUrls) {
  // No scheme: an HTTP proxy, credentials and all.
  auto p = parse_proxy("u:p@proxy:3128");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->uri, "http://proxy:3128/");
  EXPECT_EQ(p->basic, "Basic dTpw");
  EXPECT_EQ(parse_proxy("proxy")->uri, "http://proxy/");
  EXPECT_EQ(parse_proxy("HTTP://Proxy:8080")->uri, "http://Proxy:8080/");
  // An empty port is no port; any other port text is kept as written, so a
  // mistyped port fails at connect time instead of silently going direct.
  EXPECT_EQ(parse_proxy("http://proxy:/")->uri, "http://proxy/");
  EXPECT_EQ(parse_proxy("http://proxy:80x")->uri, "http://proxy:80x/");

  // Each refusal names its reason: what the URI parser refused, a scheme
  // that is no proxy's, or a URL without a host.
  const std::pair<std::string_view, ErrorKind> bad[] = {
      {"", ErrorKind::invalid_url},
      {"ftp://proxy:21", ErrorKind::unsupported_scheme},
      {"socks6://proxy", ErrorKind::unsupported_scheme},
      {"ws://proxy", ErrorKind::unsupported_scheme},
      {"/just/a/path", ErrorKind::no_authority},
      {"*", ErrorKind::no_authority},
      {"http://", ErrorKind::invalid_url},
      {"http://a@b@proxy", ErrorKind::invalid_url},
      {"proxy:3128/path", ErrorKind::invalid_url},
      {"http://pro xy", ErrorKind::invalid_url},
      {"http://[::1", ErrorKind::invalid_url},
  };
  for (const auto& [url, kind] : bad) {
    Result<Intercept> p = parse_proxy(url);
    ASSERT_FALSE(p) << url;
    EXPECT_EQ(p.error().kind, kind) << url << ": " << message(p.error());
  }
}

TEST(Matcher, AllVersusSchemeSpecific) {
  Matcher m = Matcher::from_parts({.all = "socks5h://alice@all:1080", .https = "http://secure:443"});
  auto h = m.intercept("http://example.com/");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->uri, "socks5h://all:1080/");
  EXPECT_EQ(h->user, "alice");
  EXPECT_EQ(m.intercept("https://example.com/")->uri, "http://secure:443/");

  // An unusable scheme-specific value falls back to `all`.
  m = Matcher::from_parts({.all = "http://all:1", .http = "ftp://nope", .https = ""});
  EXPECT_EQ(m.intercept("http://x/")->uri, "http://all:1/");
  EXPECT_EQ(m.intercept("HTTPS://x/")->uri, "http://all:1/");

  // Only http set: https destinations go direct.
  m = Matcher::from_parts({.http = "http://p:1"});
  EXPECT_TRUE(m.intercept("http://x"));
  EXPECT_FALSE(m.intercept("https://x"));

  // Other schemes and non-URLs never get a proxy.
  m = Matcher::from_parts({.all = "http://p:1"});
  for (std::string_view url : {"ws://x/", "wss://x/", "ftp://x/", "x:80", "/path", "*", "", "not a url",
                               "http:///nohost"})
    EXPECT_FALSE(m.intercept(url)) << url;
  // The same object is shared by every call.
  EXPECT_EQ(m.intercept("http://a/"), m.intercept("https://b/"));
}

TEST(Matcher, DomainSuffixRules) {
  EXPECT_TRUE(bypass("intranet", "http://intranet/"));
  EXPECT_TRUE(bypass("intranet", "http://INTRANET:8080/"));
  EXPECT_TRUE(bypass("intranet", "http://host.intranet/"));
  EXPECT_TRUE(bypass("InTraNet", "http://a.b.intranet/"));
  EXPECT_FALSE(bypass("intranet", "http://notintranet/"));
  EXPECT_FALSE(bypass("intranet", "http://intranet.com/"));

  EXPECT_TRUE(bypass(".intranet", "http://intranet/"));
  EXPECT_TRUE(bypass(".intranet", "http://a.intranet/"));
  EXPECT_FALSE(bypass(".intranet", "http://xintranet/"));

  EXPECT_TRUE(bypass("*", "http://anything/"));
  EXPECT_TRUE(bypass("*", "http://10.0.0.1/"));
  EXPECT_TRUE(bypass("a.com, *", "https://[::1]/"));
  EXPECT_FALSE(bypass("*.example.com", "http://a.example.com/"));

  // Entries with ports never match, whatever the destination port.
  EXPECT_FALSE(bypass("intranet:8080", "http://intranet:8080/"));
  EXPECT_FALSE(bypass("intranet:8080", "http://intranet/"));

  // List handling: trimming, empty pieces, later entries still tried.
  EXPECT_TRUE(bypass(" , ,\tfoo.com \t,, bar.org ", "http://x.bar.org/"));
  EXPECT_TRUE(bypass("foo.com,bar.org", "http://foo.com/"));
  EXPECT_FALSE(bypass("", "http://foo.com/"));
  EXPECT_FALSE(bypass(",", "http://foo.com/"));

  Matcher m = no_proxy(" a.com , 10.0.0.0/8,::1 ,[::2], fd00::/8 ");
  EXPECT_EQ(m.bypass_domains(), (std::vector<std::string>{"a.com", "[::2]"}));
  EXPECT_EQ(m.bypass_ips().size(), 3u);
}

TEST(Matcher, IpAddressesAndNetworks) {
  EXPECT_TRUE(bypass("10.0.0.0/8, ::1", "http://10.1.2.3/"));
  EXPECT_TRUE(bypass("10.0.0.0/8, ::1", "https://[::1]:8443/"));
  EXPECT_FALSE(bypass("10.0.0.0/8, ::1", "http://11.0.0.1/"));
  EXPECT_FALSE(bypass("10.0.0.0/8, ::1", "http://[::2]/"));

  // Non-octet prefixes and the edges of the range.
  EXPECT_TRUE(bypass("192.168.0.0/23", "http://192.168.1.255/"));
  EXPECT_FALSE(bypass("192.168.0.0/23", "http://192.168.2.0/"));
  EXPECT_TRUE(bypass("0.0.0.0/0", "http://203.0.113.9/"));
  EXPECT_FALSE(bypass("0.0.0.0/0", "http://[::1]/"));
  EXPECT_TRUE(bypass("fd00::/8", "http://[fdab::1]/"));
  EXPECT_FALSE(bypass("fd00::/8", "http://[fe00::1]/"));
  EXPECT_TRUE(bypass("2001:db8::/33", "http://[2001:db8:7fff::1]/"));
  EXPECT_FALSE(bypass("2001:db8::/33", "http://[2001:db8:8000::1]/"));
  // Host bits set in the written network are ignored.
  EXPECT_TRUE(bypass("10.9.9.9/8", "http://10.1.1.1/"));

  // Exact addresses compare as addresses, not text.
  EXPECT_TRUE(bypass("::1", "http://[0:0:0:0:0:0:0:1]/"));
  EXPECT_TRUE(bypass("127.0.0.1", "http://127.0.0.1:9/"));
  EXPECT_FALSE(bypass("127.0.0.1", "http://127.0.0.2/"));
  // Families never mix.
  EXPECT_FALSE(bypass("10.0.0.0/8", "http://[::ffff:10.0.0.1]/"));

  // Bracketed entries and bad prefixes are domains, and domains never match
  // an address host.
  EXPECT_FALSE(bypass("[::1]", "http://[::1]/"));
  EXPECT_FALSE(bypass("10.0.0.0/33", "http://10.0.0.1/"));
  EXPECT_FALSE(bypass("0.0.1", "http://10.0.0.1/"));
  EXPECT_FALSE(bypass("10.0.0.0/-8", "http://10.0.0.1/"));
  // A name that looks partly numeric is still a name.
  EXPECT_TRUE(bypass("0.1", "http://10.0.1/"));
}

TEST(IpNet, RejectsMalformedNetworks) {
  for (std::string_view bad : {"", "1.2.3", "fe80::1%eth0", "1.2.3.4 /8", "::1::2/8"})
    EXPECT_EQ(IpNet::parse(bad).error_or(Error{}).kind, ErrorKind::invalid_address) << bad;
  for (std::string_view bad : {"1.2.3.4/", "1.2.3.4/1000", "1.2.3.4/33", "::1/129", "::1/+1"})
    EXPECT_EQ(IpNet::parse(bad).error_or(Error{}).kind, ErrorKind::invalid_prefix) << bad;
  EXPECT_TRUE(parse_ip("::ffff:1.2.3.4").value().v6);
  EXPECT_EQ(parse_ip("10.1.2.3").value().addr[3], 3);
  EXPECT_EQ(IpNet::parse("::/0")->prefix, 0);
  EXPECT_EQ(IpNet::parse("1.2.3.4")->prefix, 32);
}

class EnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"ALL_PROXY", "all_proxy",   "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                          "https_proxy", "NO_PROXY", "no_proxy",   "REQUEST_METHOD"};
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EnvTest, UpperCaseWinsAndLowerCaseIsRead) {
  setenv("http_proxy", "http://lower:1", 1);
  EXPECT_EQ(Matcher::from_env().intercept("http://x/")->uri, "http://lower:1/");
  setenv("HTTP_PROXY", "http://upper:2", 1);
  EXPECT_EQ(Matcher::from_env().intercept("http://x/")->uri, "http://upper:2/");
  // Set but empty still wins over the lower-case name.
  setenv("HTTP_PROXY", "", 1);
  EXPECT_FALSE(Matcher::from_env().intercept("http://x/"));
  // A value that is not valid UTF-8 is skipped.
  setenv("HTTP_PROXY", "http://bad\xff:2", 1);
  EXPECT_EQ(Matcher::from_env().intercept("http://x/")->uri, "http://lower:1/");

  setenv("all_proxy", "socks5://all:1080", 1);
  setenv("NO_PROXY", "x", 1);
  setenv("no_proxy", "y", 1);
  Matcher m = Matcher::from_env();
  EXPECT_FALSE(m.intercept("https://x/"));
  EXPECT_EQ(m.intercept("https://y/")->uri, "socks5://all:1080/");
}

TEST_F(EnvTest, CgiGuardIgnoresEverything) {
  setenv("HTTP_PROXY", "http://injected:1", 1);
  setenv("ALL_PROXY", "http://injected:1", 1);
  setenv("REQUEST_METHOD", "", 1);
  Matcher m = Matcher::from_env();
  EXPECT_FALSE(m.intercept("http://x/"));
  EXPECT_FALSE(m.intercept("https://x/"));
  unsetenv("REQUEST_METHOD");
  EXPECT_TRUE(Matcher::from_env().intercept("http://x/"));
}

}  // namespace
}  // namespace velmora::proxy
