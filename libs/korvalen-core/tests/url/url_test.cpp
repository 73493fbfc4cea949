#include "korvalen/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalen::url {
namespace {

struct HrefCase {
  std::string input;
  std::string href;
};

// Every accepted URL must also give its own serialization back unchanged.
void expect_hrefs(const std::vector<HrefCase>& cases) {
  for (const HrefCase& c : cases) {
    const auto parsed = parse_url(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().message;
    EXPECT_EQ(parsed->href(), c.href) << c.input;
    const auto again = parse_url(parsed->href());
    ASSERT_TRUE(again) << c.href << ": " << again.error().message;
    EXPECT_EQ(again->href(), parsed->href());
  }
}

struct FailureCase {
  std::string input;
  std::string message;
};

void expect_failures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    const auto parsed = parse_url(c.input);
    ASSERT_FALSE(parsed) << c.input << " gave " << parsed->href();
    EXPECT_EQ(parsed.error().message, c.message) << c.input;
  }
}

TEST(UrlParse, SchemeAndAuthority) {
  expect_hrefs({
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM/A", "http://example.com/A"},
      {"  http://example.com/ \n", "http://example.com/"},
      {"\x01http://example.com/\x1F", "http://example.com/"},
      {"ht\ttp://exa\nmple.com/p\rq", "http://example.com/pq"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https:////example.com", "https://example.com/"},
      {"FOO+bar.1-x:y", "foo+bar.1-x:y"},
      {"wss://h?q", "wss://h/?q"},
  });
}

TEST(UrlParse, Ports) {
  expect_hrefs({
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:", "http://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:0080", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"foo://h:80/", "foo://h:80/"},  // only special schemes have default ports
      {"foo://h:", "foo://h"},
      {"http://h:8080?q", "http://h:8080/?q"},
      {"http://h:8080#f", "http://h:8080/#f"},
      {"http://h:8080\\p", "http://h:8080/p"},
  });
  expect_failures({
      {"http://example.com:65536/", "port number out of range"},
      {"http://example.com:99999999999999999999/", "port number out of range"},
      {"http://example.com:8o/", "invalid port number"},
      {"http://example.com:-1/", "invalid port number"},
      {"http://example.com:80:80/", "invalid port number"},
      {"foo://h:1\\", "invalid port number"},  // no separator outside special schemes
      {"http://:80/", "empty host"},
      {"foo://:80", "empty host"},
  });
  const auto parsed = parse_url("http://example.com:8080");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, 8080);
  EXPECT_EQ(parse_url("https://example.com:443")->port, std::nullopt);
}

TEST(UrlParse, Userinfo) {
  expect_hrefs({
      {"http://user:pass@h/", "http://user:pass@h/"},
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://us:er:pw@h/", "http://us:er%3Apw@h/"},
      {"http://:@h/", "http://h/"},
      {"http://user:@h/", "http://user@h/"},
      {"http://:pw@h/", "http://:pw@h/"},
      {"http://\xC3\xBC@h/", "http://%C3%BC@h/"},
      {"http://u;=|^[]@h/", "http://u%3B%3D%7C%5E%5B%5D@h/"},
      {"http://u%41!$&'()*+,~@h/", "http://u%41!$&'()*+,~@h/"},
      {"foo://a\\b@h", "foo://a%5Cb@h"},
  });
  const auto parsed = parse_url("http://us%20er:p%40ss@h/");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->username, "us%20er");
  EXPECT_EQ(parsed->password, "p%40ss");
  expect_failures({
      {"http://user@/", "empty host"},
      {"http://user@", "empty host"},
      {"foo://user@/", "empty host"},
      {"http://", "empty host"},
      {"http:///", "empty host"},
      {"http://?q", "empty host"},
  });
}

TEST(UrlParse, Ipv4HostsOfSpecialSchemes) {
  expect_hrefs({
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
      {"http://1.65536/", "http://1.1.0.0/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://%30x7f.1/", "http://127.0.0.1/"},  // percent-decoded first
      {"http://1.2.3.09.com/", "http://1.2.3.09.com/"},
      {"http://1.2.3.com4/", "http://1.2.3.com4/"},
      {"foo://0x7f.1/", "foo://0x7f.1/"},  // opaque hosts are no addresses
  });
  expect_failures({
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://09/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://foo.0x/", "invalid IPv4 address"},
      {"http://1..2/", "invalid IPv4 address"},
  });
  EXPECT_EQ(parse_url("http://127.1/")->host_kind, HostKind::Ipv4);
  EXPECT_EQ(parse_url("foo://127.1/")->host_kind, HostKind::Opaque);
}

TEST(UrlParse, Ipv6Hosts) {
  expect_hrefs({
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://[0001:0db8::0]/", "http://[1:db8::]/"},
      {"foo://[::1]:5/p", "foo://[::1]:5/p"},
  });
  expect_failures({
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[1:]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
      {"http://[::%31]/", "invalid IPv6 address"},
      {"vless://u@[2001:db8::zz]:443", "invalid IPv6 address"},
  });
}

TEST(UrlParse, DomainsGoThroughIdna) {
  expect_hrefs({
      {"http://\xE4\xBE\x8B\xE3\x81\x88.jp/", "http://xn--r8jz45g.jp/"},
      {"http://%E4%BE%8B%E3%81%88.jp/", "http://xn--r8jz45g.jp/"},
      {"http://xn--r8jz45g.jp/", "http://xn--r8jz45g.jp/"},
      {"http://EXAMPLE.Com/", "http://example.com/"},
      {"http://\xEF\xBC\xA5\xEF\xBD\x98.com/", "http://ex.com/"},  // full-width letters
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},          // no transitional ß → ss
      {"http://a..b/", "http://a..b/"},
      {"http://./", "http://./"},
      {"http://-x-.com/", "http://-x-.com/"},  // hyphens are not checked
      {"http://a_b.com/", "http://a_b.com/"},
      {"http://" + std::string(64, 'a') + ".com/", "http://" + std::string(64, 'a') + ".com/"},
  });
  expect_failures({
      {"http://a b/", "forbidden code point in host"},
      {"http://a<b/", "forbidden code point in host"},
      {"http://a^b/", "forbidden code point in host"},
      {"http://a%25b/", "forbidden code point in host"},
      {"http://exa%mple.com/", "forbidden code point in host"},
      {"http://a%00b/", "forbidden code point in host"},
      {"http://a%7Fb/", "forbidden code point in host"},
      {"http://%20/", "forbidden code point in host"},
      {"http://%FF/", "invalid domain name"},
      {"http://\xC2\xAD/", "invalid domain name"},  // maps to nothing
      {"http://a\xE2\x80\x8D"
       "b/",
       "invalid domain name"},                       // joiner out of context
      {"http://xn--a.com/", "invalid domain name"},  // broken Punycode
  });
}

TEST(UrlParse, Paths) {
  expect_hrefs({
      {"http://h/a/b/../c", "http://h/a/c"},
      {"http://h/a/./b/.", "http://h/a/b/"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/a/.%2e/b/%2E", "http://h/b/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/..", "http://h/"},
      {"http://h/a\\..\\b", "http://h/b"},
      {"http://h/a/...", "http://h/a/..."},
      {"http://h//a//", "http://h//a//"},
      {"http://h/a b/\xC3\xBC", "http://h/a%20b/%C3%BC"},
      {"http://h/{x}`|^\"<>", "http://h/%7Bx%7D%60|%5E%22%3C%3E"},
      {"http://h/%zz%41", "http://h/%zz%41"},   // escapes are kept as written
      {"http://h/\xFF", "http://h/%EF%BF%BD"},  // bytes that are no UTF-8
      {"foo://h/a\\b/../c", "foo://h/c"},       // backslash is a slash for special schemes only
      {"foo://h/a\\b", "foo://h/a\\b"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:/.//x", "foo:/.//x"},  // the "/." keeps the empty first segment from reading as a host
      {"foo:/..//x", "foo:/.//x"},
      {"foo:////x", "foo:////x"},
      {"foo://", "foo://"},
      {"foo://h", "foo://h"},
      {"foo:", "foo:"},
  });
}

TEST(UrlParse, OpaquePaths) {
  expect_hrefs({
      {"foo:bar", "foo:bar"},
      {"mailto:Joe Doe@example.com", "mailto:Joe Doe@example.com"},
      {"foo:\xC3\xA9\x01\x7F/x", "foo:%C3%A9%01%7F/x"},
      {"foo:a/../b", "foo:a/../b"},
      {"foo:ab ?q", "foo:ab%20?q"},
      {"foo:ab #f", "foo:ab%20#f"},
      {"javascript:alert(1)", "javascript:alert(1)"},
  });
  const auto parsed = parse_url("foo:bar?q#f");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, std::nullopt);
  EXPECT_EQ(parsed->host_kind, HostKind::Empty);
  EXPECT_EQ(parsed->path, "bar");
  EXPECT_EQ(parsed->query, "q");
  EXPECT_EQ(parsed->fragment, "f");
  EXPECT_FALSE(parsed->is_special());
}

TEST(UrlParse, QueriesAndFragments) {
  expect_hrefs({
      {"http://h/?a b\"<>", "http://h/?a%20b%22%3C%3E"},
      {"http://h/?a'b", "http://h/?a%27b"},  // the apostrophe only for special schemes
      {"foo://h/?a'b", "foo://h/?a'b"},
      {"http://h/?a?b/c`{}", "http://h/?a?b/c`{}"},
      {"http://h/?\xE5\x90\x8D", "http://h/?%E5%90%8D"},
      {"http://h/#a b`\"<>", "http://h/#a%20b%60%22%3C%3E"},
      {"http://h/#a#b?c", "http://h/#a#b?c"},
      {"http://h/?#", "http://h/?#"},
      {"http://h?", "http://h/?"},
      {"foo://h?", "foo://h?"},
      {"foo://h#", "foo://h#"},
  });
  const auto empty = parse_url("http://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  const auto none = parse_url("http://h/");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->query, std::nullopt);
  EXPECT_EQ(none->fragment, std::nullopt);
}

TEST(UrlParse, ShareLinksKeepOpaqueHosts) {
  {
    const auto url = parse_url("vless://uuid@[2001:db8::1]:443?type=ws&path=%2Fws#Node%20Name");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "vless://uuid@[2001:db8::1]:443?type=ws&path=%2Fws#Node%20Name");
    EXPECT_EQ(url->scheme, "vless");
    EXPECT_EQ(url->username, "uuid");
    EXPECT_EQ(url->host, "[2001:db8::1]");
    EXPECT_EQ(url->host_kind, HostKind::Ipv6);
    EXPECT_EQ(url->host_unbracketed(), "2001:db8::1");
    EXPECT_EQ(url->port, 443);
    EXPECT_EQ(url->path, "");
    EXPECT_EQ(url->query, "type=ws&path=%2Fws");
    EXPECT_EQ(url->fragment, "Node%20Name");
  }
  {
    const auto url =
        parse_url("ss://YWVzLTEyOC1nY206cGFzcw@example.com:8388#\xE5\x90\x8D\xE5\xAD\x97");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "ss://YWVzLTEyOC1nY206cGFzcw@example.com:8388#%E5%90%8D%E5%AD%97");
    EXPECT_EQ(url->username, "YWVzLTEyOC1nY206cGFzcw");
    EXPECT_EQ(url->password, "");
    EXPECT_EQ(url->host_kind, HostKind::Opaque);
    EXPECT_EQ(url->host_unbracketed(), "example.com");
  }
  {
    const auto url = parse_url("hysteria2://pass@host:443/?sni=x&insecure=1#n");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "hysteria2://pass@host:443/?sni=x&insecure=1#n");
    EXPECT_EQ(url->path, "/");
    EXPECT_EQ(url->query, "sni=x&insecure=1");
  }
  {
    // Neither IDNA nor lower-casing for opaque hosts: they are only percent-encoded.
    const auto url = parse_url("trojan://p%40ss@\xE4\xBE\x8B\xE3\x81\x88.JP:443#x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "trojan://p%40ss@%E4%BE%8B%E3%81%88.JP:443#x");
    EXPECT_EQ(url->username, "p%40ss");
    EXPECT_EQ(url->host, "%E4%BE%8B%E3%81%88.JP");
  }
  {
    const auto url = parse_url("tuic://uuid:pa%3Ass@h.example:443?congestion_control=bbr");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->username, "uuid");
    EXPECT_EQ(url->password, "pa%3Ass");
    EXPECT_EQ(url->fragment, std::nullopt);
  }
  expect_hrefs({
      {"vmess://eyJ2IjoiMiJ9#x", "vmess://eyJ2IjoiMiJ9#x"},
      {"hy2://a@127.1:443", "hy2://a@127.1:443"},
      {"trojan://p@h%zz:1", "trojan://p@h%zz:1"},
      {"trojan://p@h:443#a%2", "trojan://p@h:443#a%2"},
      {"ss://m:p@h:1#a+b", "ss://m:p@h:1#a+b"},
  });
  expect_failures({
      {"trojan://pass@h:99999", "port number out of range"},
      {"ss://a@h:port", "invalid port number"},
      {"trojan://p@a b:1", "forbidden code point in host"},
      {"trojan://p@a^b:1", "forbidden code point in host"},
      {"trojan://p@a]b:1", "forbidden code point in host"},
  });
}

TEST(UrlParse, RefusesWhatIsNoAbsoluteUrl) {
  expect_failures({
      {"", "missing scheme"},
      {"   ", "missing scheme"},
      {"example.com", "missing scheme"},
      {"//example.com/", "missing scheme"},
      {"1http://x", "missing scheme"},
      {"://x", "missing scheme"},
      {"ht tp://x", "missing scheme"},
      {"file:///etc/passwd", "unsupported scheme"},
      {"FILE://h/x", "unsupported scheme"},
  });
}

TEST(UrlParse, FormUrlencoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
  EXPECT_EQ(parse_form_urlencoded("&&"), Pairs{});
  EXPECT_EQ(parse_form_urlencoded("a=1&b=2+3&&c&=x&a="),
            (Pairs{{"a", "1"}, {"b", "2 3"}, {"c", ""}, {"", "x"}, {"a", ""}}));
  EXPECT_EQ(parse_form_urlencoded("n%2Bm=%2B+%41%zz%"), (Pairs{{"n+m", "+ A%zz%"}}));
  EXPECT_EQ(parse_form_urlencoded("a=b=c"), (Pairs{{"a", "b=c"}}));
  EXPECT_EQ(parse_form_urlencoded("k=%FF%E4%B8%AD"), (Pairs{{"k", "\xEF\xBF\xBD\xE4\xB8\xAD"}}));
  EXPECT_EQ(parse_form_urlencoded("path=%2Fws&type=ws"), (Pairs{{"path", "/ws"}, {"type", "ws"}}));
}

TEST(UrlParse, HrefOfAHandMadeUrl) {
  Url url;
  url.scheme = "https";
  url.host = "example.com";
  url.host_kind = HostKind::Domain;
  url.port = 8443;
  url.path = "/a";
  url.query = "";
  EXPECT_EQ(url.href(), "https://example.com:8443/a?");
  EXPECT_TRUE(url.is_special());
  url.password = "p";
  EXPECT_EQ(url.href(), "https://:p@example.com:8443/a?");
}

}  // namespace
}  // namespace korvalen::url
