/*
 * Drives http_get, and http_send in one test, against loopback servers and checks both what the
 * caller gets back and what the server saw. A test gives the server a handler, builds an
 * HttpRequest, mostly with request_to, and passes it to get_ok or get_failure, which record a test
 * failure on the opposite outcome and otherwise unwrap the result. Several handlers capture locals
 * of the test by reference, so those locals are changed between requests, while none is under way.
 * The server's request count is cumulative over a test and shows how far a refused, redirected or
 * aborted request got.
 */
#include "korvalen/platform/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/compressed_bodies.h"
#include "../support/loopback_server.h"
#include "../support/scoped_env.h"

namespace korvalen::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::LoopbackServer;
using testing::Request;
using testing::Response;

// The server is used just for its certificate file: plain http callers leave it out, and so does
// the test that wants the certificate refused. The 10 s limits bound a hang, and tests that time
// something replace total_timeout.
HttpRequest request_to(const std::string& url, const LoopbackServer* server = nullptr) {
  HttpRequest request;
  request.url = url;
  request.user_agent = "Korvalen/0.1 (test)";
  request.total_timeout = 10s;
  request.connect_timeout = 10s;
  if (server != nullptr) request.extra_ca_file = server->ca_file();
  return request;
}

// ADD_FAILURE does not stop the test, so after a failed request the caller goes on with a default
// response and may report further mismatches. The first message holds the real cause.
HttpResponse get_ok(const HttpRequest& request) {
  auto result = http_get(request);
  if (!result) {
    ADD_FAILURE() << "http_get(" << request.url
                  << ") failed: " << http_failure_kind_name(result.error().kind) << ": "
                  << result.error().detail;
    return {};
  }
  return std::move(result).value();
}

// The counterpart of get_ok. The stand-by failure has kind Io, which some callers expect, so it is
// the ADD_FAILURE that makes the test fail; its status -1 matches neither the 0 nor the 200 that
// callers compare with.
HttpFailure get_failure(const HttpRequest& request) {
  auto result = http_get(request);
  if (result) {
    ADD_FAILURE() << "http_get(" << request.url << ") answered " << result->status;
    return {HttpFailureKind::Io, "", -1};
  }
  return std::move(result).error();
}

// Compares the names, so that a mismatch prints readable kinds instead of enum values. The macro
// ends in an open stream, which lets callers append more with <<. The streamed part is evaluated
// just on a mismatch, and it evaluates the failure argument again: a get_failure call passed here
// then sends its request a second time.
#define EXPECT_KIND(failure, expected)                                                \
  EXPECT_EQ(http_failure_kind_name((failure).kind), http_failure_kind_name(expected)) \
      << (failure).detail

// A loopback port nobody listens on: bound, never listened on, then released.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Stays 0 when bind or getsockname fails.
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

using testing::ScopedEnv;

// The other tests compare kinds through these texts, and the child process in
// UnresolvableNameIsDns sends its kind through a pipe as one, so a renamed kind shows up here
// first.
TEST(HttpFailureKind, NamesAreTheShownTexts) {
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::InvalidUrl), "InvalidUrl");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::UnknownScheme), "UnknownScheme");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::Dns), "Dns");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::ConnectionFailed), "ConnectionFailed");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::TooManyRedirects), "TooManyRedirects");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::BadStatus), "BadStatus");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::BadHeader), "BadHeader");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::Io), "Io");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::BodyTooLarge), "BodyTooLarge");
  EXPECT_EQ(http_failure_kind_name(HttpFailureKind::Aborted), "Aborted");
}

TEST(HttpClient, ReturnsStatusBodyAndHeadersAndSendsTheRequestHeaders) {
  LoopbackServer server;
  server.set_handler([](const Request&) {
    Response response = Response::text(200, "upload=1; download=2\n");
    // The assignment replaces whatever headers Response::text had set. The two X-Twice fields
    // differ in case to show that they count as the same name.
    response.headers = {{"Subscription-Userinfo", "upload=1; download=2"},
                        {"X-Twice", "first"},
                        {"x-twice", "second"}};
    return response;
  });
  auto request = request_to(server.url("/sub?token=abc"));
  request.headers = {{"X-Extra", "yes"}, {"X-Empty", ""}};
  const auto response = get_ok(request);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "upload=1; download=2\n");
  EXPECT_EQ(response.final_url, server.url("/sub?token=abc"));
  EXPECT_EQ(response.header("subscription-userinfo"), "upload=1; download=2");
  EXPECT_EQ(response.header("SUBSCRIPTION-USERINFO"), "upload=1; download=2");
  // Of two fields with the same name the lookup gives the first one received.
  EXPECT_EQ(response.header("X-TWICE"), "first");
  // One letter short of a name that is there: the lookup ignores case but wants the whole name.
  EXPECT_EQ(response.header("Subscription-Userinf"), std::nullopt);
  // Lookups ignore case, but the header list itself must keep the name as the server wrote it, so
  // the loop compares it exactly.
  bool name_kept = false;
  for (const auto& [name, value] : response.headers) {
    name_kept = name_kept || (name == "Subscription-Userinfo" && value == "upload=1; download=2");
  }
  EXPECT_TRUE(name_kept);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/sub?token=abc");
  EXPECT_EQ(seen[0].header("user-agent"), "Korvalen/0.1 (test)");
  EXPECT_EQ(seen[0].header("X-Extra"), "yes");
  EXPECT_EQ(seen[0].header("X-Empty"), "");
  // No compressed bodies are asked for: the cap counts the bytes as they arrive.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), std::nullopt);
}

// An HTTP error status is an answer, not a failure of http_get. Its body is dropped unless
// read_error_body is set, which the second half shows with the same /broken target.
TEST(HttpClient, ErrorStatusesAreResponsesWithTheBodySkipped) {
  LoopbackServer server;
  server.set_handler([](const Request& request) {
    return Response::text(request.target == "/missing" ? 404 : 500, "error page");
  });
  for (const char* path : {"/missing", "/broken"}) {
    const auto response = get_ok(request_to(server.url(path)));
    EXPECT_EQ(response.status, std::string(path) == "/missing" ? 404 : 500);
    EXPECT_EQ(response.body, "");
  }

  auto request = request_to(server.url("/broken"));
  request.read_error_body = true;
  const auto response = get_ok(request);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "error page");
}

TEST(HttpClient, ErrorStatusDecidesWhenItsHeadArrivesThoughTheBodyIsHeldBack) {
  LoopbackServer server;
  server.set_handler([](const Request&) {
    Response response =
        Response::raw_bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n");
    response.hold = true;  // the body never comes
    return response;
  });
  // Waiting for the body would end in an Io failure when this runs out.
  auto request = request_to(server.url("/held"));
  request.total_timeout = 60s;
  const auto response = get_ok(request);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "");
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
void serve_hops(LoopbackServer& server) {
  server.set_handler([](const Request& request) {
    const std::string prefix = "/hop/";
    // The number decides the rest: /hop/2 answers 302 with Location /hop/1 and X-Hop 2, and /hop/0
    // ends the chain. std::stoi throws on a target without a number, so this handler suits /hop/
    // targets alone.
    const int left = std::stoi(request.target.substr(prefix.size()));
    if (left == 0) return Response::text(200, "arrived");
    // The Location is a bare path, so the client has to resolve it against the URL it has just
    // fetched.
    Response response = Response::redirect(302, prefix + std::to_string(left - 1));
    response.headers.emplace_back("X-Hop", std::to_string(left));
    response.body = "redirect body";
    return response;
  });
}

// request_to leaves max_redirects at its default, and the test pins that default to five: /hop/5
// needs exactly five redirects and arrives, /hop/6 needs a sixth and fails.
TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
  LoopbackServer server;
  serve_hops(server);

  const auto once = get_ok(request_to(server.url("/hop/1")));
  EXPECT_EQ(once.status, 200);
  EXPECT_EQ(once.body, "arrived");
  EXPECT_EQ(once.final_url, server.url("/hop/0"));
  // The headers are the final response's only.
  EXPECT_EQ(once.header("X-Hop"), std::nullopt);
  // 7 is the length of "arrived"; the redirect's own body has 13 characters, so a header left over
  // from the earlier hop would show.
  EXPECT_EQ(once.header("Content-Length"), "7");

  const auto five = get_ok(request_to(server.url("/hop/5")));
  EXPECT_EQ(five.status, 200);
  EXPECT_EQ(five.final_url, server.url("/hop/0"));

  const auto six = get_failure(request_to(server.url("/hop/6")));
  EXPECT_KIND(six, HttpFailureKind::TooManyRedirects);
  // No final response was reached, so the failure carries no status, although the hops themselves
  // answered 302.
  EXPECT_EQ(six.status, 0);
  // /hop/1 takes two requests (1, 0) and /hop/5 takes six (5 down to 0). /hop/6 also takes six (6
  // down to 1): the redirect to /hop/0 is refused before it is requested.
  EXPECT_EQ(server.request_count(), 2u + 6u + 6u);
}

// With a limit of zero the redirect is the result rather than a TooManyRedirects failure. It comes
// with its Location, its body and the URL that was asked for, which leaves following it to the
// caller.
TEST(HttpClient, NoRedirectsAllowedReturnsTheRedirect) {
  LoopbackServer server;
  serve_hops(server);
  auto request = request_to(server.url("/hop/1"));
  request.max_redirects = 0;
  const auto response = get_ok(request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("location"), "/hop/0");
  EXPECT_EQ(response.body, "redirect body");
  EXPECT_EQ(response.final_url, server.url("/hop/1"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  LoopbackServer server;
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(closed_port()) + "/";
  server.set_handler([&](const Request& request) {
    return Response::redirect(302, request.target == "/file" ? "file:///etc/passwd" : ftp);
  });
  for (const char* path : {"/file", "/ftp"}) {
    const auto failure = get_failure(request_to(server.url(path)));
    EXPECT_KIND(failure, HttpFailureKind::UnknownScheme);
  }
  // One request for each path: the redirect was received, and what it pointed to was not fetched.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClient, RefusesUnparsableUrlsAndOtherSchemesBeforeConnecting) {
  // In turn an unclosed IPv6 bracket, text without a scheme, a space inside the host, and no text.
  for (const char* url : {"http://[::1", "no scheme at all", "http://exa mple.com/", ""}) {
    EXPECT_KIND(get_failure(request_to(url)), HttpFailureKind::InvalidUrl) << url;
  }
  LoopbackServer server;
  const std::string port = std::to_string(server.port());
  // A braced list in a range for needs a single element type. The other entries are std::string
  // because they are joined with the port, so the file URL is converted by hand.
  for (const std::string& url : {"ftp://127.0.0.1:" + port + "/", std::string("file:///etc/hosts"),
                                 "gopher://127.0.0.1:" + port + "/", "ws://127.0.0.1:" + port}) {
    EXPECT_KIND(get_failure(request_to(url)), HttpFailureKind::UnknownScheme) << url;
  }
  // The scheme was refused before anything was requested, even though the port in three of the
  // URLs belongs to a running server.
  EXPECT_EQ(server.request_count(), 0u);
  // The scheme's case does not matter.
  server.set_handler([](const Request&) { return Response::text(200, "ok"); });
  EXPECT_EQ(get_ok(request_to("HTTP://127.0.0.1:" + port + "/")).body, "ok");
}

TEST(HttpClient, UnresolvableNameIsDns) {
  // The system's name servers are not on this machine, and tests send nothing off it. A child
  // in a network namespace of its own has only a loopback device that is down, so its lookup
  // fails at once without a packet leaving.
  int pipe_ends[2];
  // The pipe carries the child's answer back, since an assertion made in the child would be lost
  // with its copy of the test's state.
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string answer = "no namespace";
    // Creating a network namespace takes a privilege the test may not have. The answer then stays
    // "no namespace", which the parent turns into a skip instead of a failure.
    if (::unshare(CLONE_NEWNET) == 0) {
      auto result = http_get(request_to("http://nonexistent.invalid/"));
      answer = result ? "answered"
                      : std::string(http_failure_kind_name(result.error().kind)) + ": " +
                            result.error().detail;
    }
    // The child leaves through _exit, so it neither runs the exit handlers inherited from the
    // parent nor goes on with the remaining tests. A short write gives exit code 1, which the
    // parent asserts against.
    const auto written = ::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string answer;
  char chunk[256];
  ssize_t got = 0;
  // read returns 0 once every write end is closed. The parent had to close its own copy first, or
  // this loop would wait forever after the child's exit.
  while ((got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0) {
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answer;
  if (answer == "no namespace") GTEST_SKIP() << "cannot create a network namespace here";
  // The answer has the form "Dns: detail", and the part before the colon is the kind. With no
  // colon, as in "answered", find gives npos and the whole text is compared, which fails as it
  // should.
  EXPECT_EQ(answer.substr(0, answer.find(':')), "Dns") << answer;
}

TEST(HttpClient, ClosedPortIsConnectionFailed) {
  const auto failure =
      get_failure(request_to("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  EXPECT_KIND(failure, HttpFailureKind::ConnectionFailed);
  // Status 0 means that no response head was read before the failure.
  EXPECT_EQ(failure.status, 0);
}

TEST(HttpClient, HttpsWithATrustedCertificate) {
  LoopbackServer server(LoopbackServer::Tls::On);
  server.set_handler([](const Request&) { return Response::text(200, "secret"); });
  const auto response = get_ok(request_to(server.url("/x"), &server));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secret");
  EXPECT_EQ(response.final_url, server.url("/x"));

  // The certificate is checked against the host in the URL, so this passes only if it covers
  // localhost as well.
  auto by_name = request_to("https://localhost:" + std::to_string(server.port()) + "/", &server);
  EXPECT_EQ(get_ok(by_name).body, "secret");
}

// An https-only request never goes out, or on, over plain http.
TEST(HttpClient, HttpsOnlyRefusesPlainHttpFirstAndOnARedirect) {
  LoopbackServer plain;
  LoopbackServer tls(LoopbackServer::Tls::On);
  plain.set_handler([](const Request&) { return Response::text(200, "plain"); });
  tls.set_handler([&](const Request& request) {
    if (request.target == "/down") return Response::redirect(302, plain.url("/x"));
    return Response::text(200, "over tls");
  });
  HttpRequest request = request_to(tls.url("/x"), &tls);
  request.https_only = true;
  EXPECT_EQ(get_ok(request).body, "over tls");
  request.url = tls.url("/down");
  // The first hop is allowed and answered over TLS; the failure comes from the plain http target
  // of its redirect, so the rule is applied to the redirect too.
  EXPECT_KIND(get_failure(request), HttpFailureKind::UnknownScheme);
  request.url = plain.url("/x");
  EXPECT_KIND(get_failure(request), HttpFailureKind::UnknownScheme);
  // Checked last so that it covers both ways to the plain server, the redirect and the direct URL.
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpClient, UntrustedCertificateIsConnectionFailed) {
  LoopbackServer server(LoopbackServer::Tls::On);
  LoopbackServer other(LoopbackServer::Tls::On);
  server.set_handler([](const Request&) { return Response::text(200, "secret"); });

  // First no extra certificate at all, then the one of another server: having some extra
  // certificate file is not enough, it must vouch for this server.
  EXPECT_KIND(get_failure(request_to(server.url())), HttpFailureKind::ConnectionFailed);
  EXPECT_KIND(get_failure(request_to(server.url(), &other)), HttpFailureKind::ConnectionFailed);
  // The handshake fails before the request is written, so the handler is never asked.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, BodyCapIsExact) {
  LoopbackServer server;
  server.set_handler([](const Request& request) {
    // The target is the body's size: /1000 answers with 1000 bytes.
    return Response::text(200, std::string(std::stoul(request.target.substr(1)), 'x'));
  });
  auto request = request_to(server.url("/1000"));
  request.max_body_bytes = 1000;
  EXPECT_EQ(get_ok(request).body.size(), 1000u);

  request.url = server.url("/1001");
  const auto failure = get_failure(request);
  EXPECT_KIND(failure, HttpFailureKind::BodyTooLarge);
  EXPECT_EQ(failure.detail, "response body exceeds 1000 bytes");
  // The head had been read before the body broke the cap, so the failure carries its status.
  EXPECT_EQ(failure.status, 200);

  // Zero is a cap like any other and does not mean unlimited: an empty body passes and a single
  // byte is too much.
  request.max_body_bytes = 0;
  request.url = server.url("/0");
  EXPECT_EQ(get_ok(request).body, "");
  request.url = server.url("/1");
  EXPECT_KIND(get_failure(request), HttpFailureKind::BodyTooLarge);
}

TEST(HttpClient, DefaultBodyCapIsTenMebibytes) {
  LoopbackServer server;
  server.set_handler([](const Request& request) {
    // One byte more than 10 * 1024 * 1024 = 10485760, the number in the expected detail.
    Response response = Response::text(200, std::string(10 * 1024 * 1024 + 1, 'y'));
    // Unannounced length too: the cap may not rely on Content-Length.
    if (request.target == "/chunked") response.headers = {{"Transfer-Encoding", "chunked"}};
    return response;
  });
  for (const char* path : {"/plain", "/chunked"}) {
    const auto failure = get_failure(request_to(server.url(path)));
    EXPECT_KIND(failure, HttpFailureKind::BodyTooLarge);
    EXPECT_EQ(failure.detail, "response body exceeds 10485760 bytes");
    EXPECT_EQ(failure.status, 200);
  }
}

TEST(HttpClient, NeverAnsweringServerTimesOutAsIo) {
  LoopbackServer server;
  server.set_handler([](const Request&) { return Response::never_answer(); });
  auto request = request_to(server.url());
  request.total_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const auto failure = get_failure(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_KIND(failure, HttpFailureKind::Io);
  EXPECT_EQ(failure.status, 0);
  // The bounds sit around the 300 ms limit. Ending sooner would mean that the client had not
  // waited; the upper bound is well under the 10 s connect_timeout, so that limit cannot be the
  // one that ended the request.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2s);
  // A timed-out request is not sent again.
  EXPECT_EQ(server.request_count(), 1u);
}

// The abort hook ends a request that waits for a head or for the rest of a body, soon after it
// turns true and long before the request's own time limit; one that is already true sends
// nothing.
TEST(HttpClient, TheAbortHookEndsAWaitingRequest) {
  LoopbackServer server;
  server.set_handler([](const Request& request) {
    if (request.target == "/stall") return Response::never_answer();
    return Response::dripping("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
                              std::string(1000, 'x'), 200ms);
  });
  for (const char* path : {"/stall", "/drip"}) {
    SCOPED_TRACE(path);
    // The count goes on from one path to the next, so the aborting thread compares with this value
    // to learn that the present request has reached the server.
    const std::size_t before = server.request_count();
    std::atomic<bool> abort = false;
    auto request = request_to(server.url(path));
    request.total_timeout = 60s;
    request.abort = [&] { return abort.load(); };
    // Written by the aborting thread and read here after join, which orders the two accesses, so
    // it needs no lock. The abort flag is read while both threads run and is therefore atomic.
    std::optional<std::chrono::steady_clock::time_point> aborted_at;
    std::thread aborter([&] {
      while (server.request_count() == before) std::this_thread::sleep_for(10ms);
      // Gives the client time to be waiting for the head or in the middle of the body when the
      // hook turns true.
      std::this_thread::sleep_for(300ms);
      aborted_at = std::chrono::steady_clock::now();
      abort = true;
    });
    const auto failure = get_failure(request);
    const auto ended = std::chrono::steady_clock::now();
    aborter.join();
    EXPECT_KIND(failure, HttpFailureKind::Aborted);
    ASSERT_TRUE(aborted_at.has_value());
    // Measured from the moment the flag was set; 3 s leaves room for a slow machine yet is far
    // from the 60 s limit.
    EXPECT_LT(ended - *aborted_at, 3s);
  }

  const std::size_t before = server.request_count();
  auto request = request_to(server.url("/stall"));
  request.abort = [] { return true; };
  EXPECT_KIND(get_failure(request), HttpFailureKind::Aborted);
  EXPECT_EQ(server.request_count(), before);
}

TEST(HttpClient, FailuresWhileReadingTheBodyCarryTheStatus) {
  LoopbackServer server;
  server.set_handler([](const Request& request) {
    Response response = Response::raw_bytes(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this");
    // Both paths send 9 of the 100 announced bytes. /stall keeps the connection open, so the time
    // limit ends it; /cut closes it, so the body ends early. Either way the head was read and
    // status 200 is known.
    response.hold = request.target == "/stall";
    return response;
  });
  auto request = request_to(server.url("/stall"));
  request.total_timeout = 300ms;
  const auto stalled = get_failure(request);
  EXPECT_KIND(stalled, HttpFailureKind::Io);
  EXPECT_EQ(stalled.status, 200);

  const auto truncated = get_failure(request_to(server.url("/cut")));
  EXPECT_KIND(truncated, HttpFailureKind::Io);
  EXPECT_EQ(truncated.status, 200);
}

TEST(HttpClient, EmptyReplyIsIo) {
  LoopbackServer server;
  server.set_handler([](const Request&) { return Response::raw_bytes(""); });
  const auto failure = get_failure(request_to(server.url()));
  EXPECT_KIND(failure, HttpFailureKind::Io);
  EXPECT_EQ(failure.status, 0);
}

// The variables point at a port where nobody listens, so a client that obeyed one of them would
// fail to connect instead of reaching the server.
TEST(HttpClient, EnvironmentProxiesAreIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  ScopedEnv http_proxy("http_proxy", dead);
  ScopedEnv https_proxy("https_proxy", dead);
  ScopedEnv https_proxy_upper("HTTPS_PROXY", dead);
  ScopedEnv all_proxy("ALL_PROXY", dead);
  ScopedEnv all_proxy_lower("all_proxy", dead);
  ScopedEnv no_proxy("no_proxy", "");

  LoopbackServer plain;
  plain.set_handler([](const Request&) { return Response::text(200, "direct"); });
  EXPECT_EQ(get_ok(request_to(plain.url())).body, "direct");

  LoopbackServer tls(LoopbackServer::Tls::On);
  tls.set_handler([](const Request&) { return Response::text(200, "direct too"); });
  EXPECT_EQ(get_ok(request_to(tls.url(), &tls)).body, "direct too");
}

TEST(HttpClient, MalformedStatusLineIsBadStatus) {
  LoopbackServer server;
  server.set_handler([](const Request& request) {
    if (request.target == "/letters") return Response::raw_bytes("HTTP/1.1 abc OK\r\n\r\n");
    if (request.target == "/version") return Response::raw_bytes("HTTP/7.1 200 OK\r\n\r\n");
    if (request.target == "/digits") return Response::raw_bytes("HTTP/1.1 2000 OK\r\n\r\n");
    return Response::raw_bytes("garbage instead of a status line\r\n\r\n");
  });
  // In turn a status code that is no number, an unsupported protocol version, a code of four
  // digits, and a line that is not HTTP. The status stays 0 even where digits were sent.
  for (const char* path : {"/letters", "/version", "/digits", "/garbage"}) {
    const auto failure = get_failure(request_to(server.url(path)));
    EXPECT_KIND(failure, HttpFailureKind::BadStatus) << path;
    EXPECT_EQ(failure.status, 0);
  }
}

TEST(HttpClient, MalformedHeaderIsBadHeader) {
  LoopbackServer server;
  server.set_handler([](const Request& request) {
    if (request.target == "/nul") {
      // The s suffix builds a std::string with its full length. From a plain literal the text
      // would stop at the NUL, and the server would not send the byte being tested.
      return Response::raw_bytes("HTTP/1.1 200 OK\r\nX-Bad: a\0b\r\n\r\n"s);
    }
    if (request.target == "/colon") {
      return Response::raw_bytes("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n");
    }
    if (request.target == "/huge") {
      // Well formed, but one header of 200,000 bytes: its size alone makes it a bad header.
      return Response::raw_bytes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200'000, 'a') +
                                 "\r\n\r\n");
    }
    // Reached for /length: the header's syntax is right, but its value is not a number.
    return Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nbody");
  });
  for (const char* path : {"/nul", "/colon", "/huge", "/length"}) {
    const auto failure = get_failure(request_to(server.url(path)));
    EXPECT_KIND(failure, HttpFailureKind::BadHeader) << path;
  }
}

TEST(HttpClient, ConcurrentCallsShareNothing) {
  LoopbackServer server;
  server.set_handler([](const Request& request) { return Response::text(200, request.target); });
  std::vector<std::thread> threads;
  // Sized before the first thread starts and not resized later, so each thread can append to its
  // own element without a lock.
  std::vector<std::string> bodies(8);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto result = http_get(request_to(server.url("/" + std::to_string(i))));
        // A failed request leaves "!" in the text, so the comparison after the join reports it.
        // Thread 3 should end with "/3/3/3/3/3".
        bodies[i] += result ? result->body : std::string("!");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string expected;
    for (int round = 0; round < 5; ++round) expected += "/" + std::to_string(i);
    EXPECT_EQ(bodies[i], expected);
  }
}

// A request given up on may still be under way when the process exits, and end while the exit
// handlers run: its thread ends as cleanly as any other.
TEST(HttpClient, ARequestEndingWhileTheProcessExitsEndsCleanly) {
  // The fast style forks and runs the statement directly in the child, without starting the test
  // binary again. There, ended and server are static so that lambdas without captures can use
  // them, and the server is not destroyed at exit, because the detached thread still talks to it
  // then.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        static std::atomic<bool> ended{false};
        // Registered before anything of the request, so that it runs after the exit handlers
        // the request's libraries register: it waits until the request's thread has ended.
        std::atexit([] {
          // The wait has an end, so a request that never finishes cannot keep the process from
          // exiting.
          const auto give_up = std::chrono::steady_clock::now() + 10s;
          while (!ended.load() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
          }
          // The flag is set just before the thread's function returns. The pause lets the thread
          // finish, with the destructors of its thread-local objects, while the process is still
          // exiting.
          std::this_thread::sleep_for(200ms);
        });
        static auto* server = new LoopbackServer(LoopbackServer::Tls::On);
        server->set_handler([](const Request&) {
          Response response = Response::text(200, "late");
          // Keeps the request waiting for its answer when std::exit is called right after the
          // thread is started.
          response.delay = 300ms;
          return response;
        });
        std::thread([] {
          (void)http_get(request_to(server->url("/"), server));
          ended.store(true);
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvalen::platform

namespace korvalen::platform {
namespace {

TEST(HttpClient, ABodySinkGetsEveryBlockUnderTheCapAndMayStopTheTransfer) {
  LoopbackServer server;
  const std::string body(100'000, 'x');
  server.set_handler([&](const Request&) { return Response::text(200, body); });
  std::string received;
  HttpRequest request;
  request.url = server.url("/archive");
  request.body_sink = [&](std::string_view block) {
    received.append(block);
    return true;
  };
  auto response = http_get(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(received, body);
  // With a sink the blocks go to the sink alone, and the response keeps its body empty.
  EXPECT_TRUE(response->body.empty());

  // The cap holds for a sink too: 100,000 bytes against 50,000. The same sink goes on appending to
  // received, which is not looked at again.
  request.max_body_bytes = 50'000;
  response = http_get(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::BodyTooLarge);

  request.max_body_bytes = 1'000'000;
  // A sink that returns false ends the transfer, and the caller sees Io; Aborted is the kind for
  // the abort hook.
  request.body_sink = [](std::string_view) { return false; };
  response = http_get(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::Io);
}

// A thousand lines that differ, so that half of their compressed bytes end mid-stream.
std::string many_lines() {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "line " + std::to_string(i) + " " + std::to_string(i * 7919 % 10007) + "\n";
  }
  return text;
}

// What the server compressed is handed over decoded, under the cap, with Content-Length or
// chunked; a compressed stream whose framing ends before its own end fails as a body cut short
// does, with the status, though nothing in the framing is wrong.
TEST(HttpClient, ACompressedBodyIsDecodedAndMustReachItsEnd) {
  const std::string plain = many_lines();
  std::vector<testing::Coding> codings = testing::every_coding();
  codings.push_back({"deflate", [](std::string_view data) {  // raw, as some servers send it
                       // Negative window bits tell zlib to write bare deflate data, without the
                       // zlib header and checksum.
                       return testing::zlib_compress(data, -15);
                     }});
  // Content-Encoding lists codings in the order they were applied: gzip first, brotli around it.
  // The client has to undo them from the last to the first.
  codings.push_back({"gzip, br", [](std::string_view data) {
                       return testing::brotli_compress(testing::gzip_compress(data));
                     }});
  // The handler reads these three by reference, so one server covers each coding, framing and cut;
  // they must be set before the request is made.
  std::string sent;
  std::string coding_sent;
  bool chunked = false;
  LoopbackServer server;
  server.set_handler([&](const Request&) {
    Response response = Response::text(200, sent);
    response.headers.emplace_back("Content-Encoding", coding_sent);
    if (chunked) response.headers.emplace_back("Transfer-Encoding", "chunked");
    return response;
  });
  for (const testing::Coding& coding : codings) {
    const std::string compressed = coding.compress(plain);
    for (const bool chunks : {false, true}) {
      SCOPED_TRACE(std::string(coding.name) + (chunks ? " chunked" : " with Content-Length"));
      chunked = chunks;
      coding_sent = coding.name;
      auto request = request_to(server.url("/sub"));
      request.decode_content = true;
      sent = compressed;
      // Compared inside EXPECT_TRUE, so that a mismatch does not print a thousand lines or binary
      // data.
      EXPECT_TRUE(get_ok(request).body == plain);

      // The server frames just this half, so Content-Length or the chunks agree with what is sent,
      // and the missing end can be noticed only by the decoder.
      sent = compressed.substr(0, compressed.size() / 2);
      const auto cut = get_failure(request);
      EXPECT_KIND(cut, HttpFailureKind::Io);
      EXPECT_EQ(cut.status, 200);
      EXPECT_EQ(cut.detail, "transfer closed before the end of the compressed body (" +
                                std::string(coding.name) + ")");

      sent = compressed;
      // One byte under the decoded size, so the request passes or fails by what the decoder puts
      // out, not by the bytes received.
      request.max_body_bytes = plain.size() - 1;
      EXPECT_KIND(get_failure(request), HttpFailureKind::BodyTooLarge) << "decoded bytes count";
      // Without decoding the bytes come as they were sent, cut or not.
      request.decode_content = false;
      // Without decoding the cap counts the bytes as sent, and the compressed body fits it
      // exactly.
      request.max_body_bytes = compressed.size();
      EXPECT_TRUE(get_ok(request).body == compressed);
    }
  }
}

TEST(HttpClient, AnotherMethodSendsItsBody) {
  LoopbackServer server;
  server.set_handler([](const Request&) { return Response::text(204, ""); });
  HttpRequest request;
  request.url = server.url("/configs");
  request.method = "PATCH";
  request.body = R"({"mode":"rule"})";
  ASSERT_TRUE(http_send(request));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].body, request.body);
  request.method = "PATCH\r\nX: y";
  // The line break would end the request line early and add a header line, so such a method is
  // refused.
  EXPECT_FALSE(http_send(request));
}

}  // namespace
}  // namespace korvalen::platform
