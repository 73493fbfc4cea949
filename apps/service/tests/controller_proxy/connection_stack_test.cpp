// How deep a connection thread's stack goes. The connection runs on a stack painted with a
// pattern; the deepest byte that changed is its use. The heaviest requests are the ones whose
// JSON the thread reads and writes (the two body rows, and the core's /configs answer), nested
// as deep as the JSON reader allows and beyond.

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "controller_proxy/controller_proxy.h"
#include "controller_proxy/proxy_thread.h"
#include "service_harness.h"

namespace korvalen::service {
namespace {

using namespace testing;

constexpr unsigned char kPaint = 0xA5;

struct StackArgument {
  std::function<void()> body;
};

void* run_body(void* argument) {
  static_cast<StackArgument*>(argument)->body();
  return nullptr;
}

// Runs `body` on a thread of its own whose stack (`size` bytes, thread descriptor included, a guard
// page below) was painted first; the bytes from the top of that stack down to the deepest byte
// written.
std::size_t deepest_stack_use(std::size_t size, std::function<void()> body) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* memory =
      ::mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return size;
  ::mprotect(memory, page, PROT_NONE);
  auto* bytes = static_cast<unsigned char*>(memory) + page;
  std::memset(bytes, kPaint, size);
  StackArgument argument{std::move(body)};
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstack(&attributes, bytes, size);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, run_body, &argument) == 0;
  ::pthread_attr_destroy(&attributes);
  if (started) ::pthread_join(thread, nullptr);
  std::size_t untouched = 0;
  while (untouched < size && bytes[untouched] == kPaint) ++untouched;
  ::munmap(memory, page + size);
  return started ? size - untouched : size;
}

// A stand-in for the core's controller socket that answers every connection with `answer` once
// it has read the request head.
class CannedCore {
 public:
  CannedCore(fs::path path, std::string answer)
      : path_(std::move(path)), answer_(std::move(answer)) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 16);
    thread_ = std::thread([this] {
      for (;;) {
        const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        send_bytes(connection.get(), answer_);
      }
    });
  }
  ~CannedCore() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    fs::remove(path_);
  }

 private:
  fs::path path_;
  std::string answer_;
  UniqueFd listener_;
  std::thread thread_;
};

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An object whose "a" member holds objects nested `depth` deep in all.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

std::string json_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string with_body(const std::string& method_and_target, const std::string& body) {
  return method_and_target + " HTTP/1.1\r\nAuthorization: Bearer " + std::string(kUserSecret) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct StackCase {
  std::string name;
  std::string request;
  std::string core_answer;
  std::string expected_start;
};

TEST(ConnectionStack, TheHeaviestRequestsStayWellInsideTheConnectionStack) {
  char pattern[] = "/tmp/korvalen-stack-test-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::string get =
      " HTTP/1.1\r\nAuthorization: Bearer " + std::string(kUserSecret) + "\r\n\r\n";
  const std::vector<StackCase> cases = {
      {"version", "GET /version" + get, json_answer(R"({"version":"1"})"), "HTTP/1.1 200 OK"},
      {"refusal", "GET /nothing" + get, "", "HTTP/1.1 403 Forbidden"},
      {"selection nested beyond the limit", with_body("PUT /proxies/a", std::string(4096, '[')), "",
       "HTTP/1.1 403 Forbidden"},
      {"selection nested to the limit",
       with_body("PUT /proxies/a", nested_arrays(kJsonNestingLimit)), "", "HTTP/1.1 403 Forbidden"},
      {"selection name nested to the limit",
       with_body("PUT /proxies/a", R"({"name":)" + nested_arrays(kJsonNestingLimit - 1) + "}"), "",
       "HTTP/1.1 403 Forbidden"},
      {"mode patch nested", with_body("PATCH /configs", nested_arrays(kJsonNestingLimit)), "",
       "HTTP/1.1 403 Forbidden"},
      {"configs nested to the limit", "GET /configs" + get,
       json_answer(nested_objects(kJsonNestingLimit)), "HTTP/1.1 200 OK"},
      {"configs arrays nested to the limit", "GET /configs" + get,
       json_answer(R"({"a":)" + nested_arrays(kJsonNestingLimit - 1) + "}"), "HTTP/1.1 200 OK"},
      {"configs nested beyond the limit", "GET /configs" + get,
       json_answer(std::string(1 << 20, '[')), "HTTP/1.1 502 Bad Gateway"},
  };
  for (const StackCase& one : cases) {
    const fs::path socket = dir / "controller.sock";
    CannedCore core(socket, one.core_answer);
    auto context = std::make_shared<ProxyContext>();
    context->upstream = *unix_socket_address(socket);
    context->user_secret = kUserSecret;
    context->internal_secret = std::string(64, 'a');
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd client(pair[0]);
    send_bytes(client.get(), one.request);
    std::string answer;
    std::thread reader([&] { answer = read_until_closed(client.get()); });
    const std::size_t used = deepest_stack_use(kConnectionStackSize, [&, server = pair[1]] {
      proxy_controller_connection(context, server);
    });
    reader.join();
    EXPECT_TRUE(answer.starts_with(one.expected_start))
        << one.name << ": " << answer.substr(0, 200);
    RecordProperty(one.name, std::to_string(used));
    EXPECT_LT(used, kConnectionStackSize / 2) << one.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvalen::service
