// The window link over a real socket pair: messages arrive whole and in order however the bytes
// are cut, the end of the peer is reported once (after what it sent before going), and a bad
// frame ends the link instead of being handed on.

#include "shell/window_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the default main context until `done` holds or `limit` has passed.
template <typename Done>
bool iterate_until(Done done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // The iteration does not block, so the deadline is looked at again even when no source of the
    // context ever becomes ready.
    g_main_context_iteration(nullptr, FALSE);
  }
  // Asked once more after the loop, so a condition that came true in the very last iteration still
  // counts as met.
  return done();
}

// Gives the main context a moment in which nothing is expected to happen.
void iterate_for(std::chrono::milliseconds span) {
  (void)iterate_until([] { return false; }, span);
}

// Builds one frame as the peer would send it: the text's length in four bytes, lowest byte first,
// then the text. A text of 300 bytes (0x12c) starts with 2c 01 00 00.
std::string frame(const std::string& text) {
  std::string bytes;
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return bytes + text;
}

// write may take only part of the bytes, so the loop goes on from `done`. A failed ASSERT_GT
// returns from this helper alone; the calling test runs on with the failure recorded.
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(written, 0);
    done += static_cast<std::size_t>(written);
  }
}

// What the handlers of a link have delivered. The handlers hold a reference to it, so each test
// declares it before the link and it is destroyed after the link.
struct Received {
  std::vector<json> messages;
  int closed = 0;
};

class WindowLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(make_window_link_sockets(sockets_)); }
  void TearDown() override {
    // Only the child end is closed here; the parent end has been handed to the WindowLink under
    // test.
    if (sockets_.child >= 0) ::close(sockets_.child);
  }

  std::unique_ptr<WindowLink> link(Received& into) {
    return std::make_unique<WindowLink>(
        sockets_.parent,
        WindowLink::Handlers{[&into](json message) { into.messages.push_back(std::move(message)); },
                             [&into] { ++into.closed; }});
  }

  void close_peer() {
    ::close(sockets_.child);
    // Marks the end as closed, or TearDown would close the same number a second time, when it may
    // already belong to another descriptor.
    sockets_.child = -1;
  }

  WindowLinkSockets sockets_;
};

TEST_F(WindowLinkTest, MessagesArriveWholeAndInOrderHoweverTheBytesAreCut) {
  Received received;
  auto reader = link(received);
  std::string bytes;
  // The texts are 0, 70000 and 140000 bytes long: one frame with an empty text, and two whose
  // length no longer fits in two bytes of the header.
  for (int i = 0; i < 3; ++i) bytes += frame(json{{"n", i}, {"text", std::string(i * 70000, 'x')}}.dump());
  // One byte, then the rest of the first header, then everything else at once.
  write_all(sockets_.child, bytes.substr(0, 1));
  // One byte is not even a whole length, so nothing may be delivered however long the context
  // runs.
  iterate_for(50ms);
  ASSERT_TRUE(received.messages.empty());
  // Bytes 1 to 3 complete the first header; the next write then starts exactly at the first text
  // and carries the remaining two frames with it.
  write_all(sockets_.child, bytes.substr(1, 3));
  write_all(sockets_.child, bytes.substr(4));
  ASSERT_TRUE(iterate_until([&] { return received.messages.size() == 3; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(received.messages[i]["n"], i);
    EXPECT_EQ(received.messages[i]["text"].get<std::string>().size(), std::size_t(i * 70000));
  }
  EXPECT_EQ(received.closed, 0);
}

TEST_F(WindowLinkTest, WhatThePeerSentBeforeGoingIsHandedOverThenTheEndOnce) {
  Received received;
  auto reader = link(received);
  write_all(sockets_.child, frame(R"({"op":"destroyed","window":1})"));
  close_peer();
  // The message and the end of the peer may both be waiting by now. Waiting for the end alone
  // shows that the message was not lost on the way there.
  ASSERT_TRUE(iterate_until([&] { return received.closed == 1; }));
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0]["op"], "destroyed");
  EXPECT_FALSE(reader->is_open());
  EXPECT_FALSE(reader->send(json{{"op", "late"}}));
  // A second report of the end would need further iterations to show up, so the context gets some
  // before the count is checked again.
  iterate_for(30ms);
  EXPECT_EQ(received.closed, 1);
}

TEST_F(WindowLinkTest, ABadFrameEndsTheLinkWithoutBeingHandedOn) {
  // The first case has a correct length (6) but its JSON breaks off after the colon. The second
  // claims 0x7fffffff bytes, which is 2147483647, with only two behind it, so the link has to
  // refuse the length itself instead of waiting for the rest.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"malformed JSON", frame("{\"op\":")},
      {"oversized length", std::string("\xff\xff\xff\x7f", 4) + "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its link, so each one needs a socket pair of its own.
    WindowLinkSockets sockets;
    ASSERT_TRUE(make_window_link_sockets(sockets));
    Received received;
    WindowLink reader(sockets.parent,
                      {[&](json message) { received.messages.push_back(std::move(message)); },
                       [&] { ++received.closed; }});
    // A good frame goes ahead of the bad one in the same write: exactly one message must arrive,
    // which shows that the link worked up to the bad frame and handed on nothing of it.
    write_all(sockets.child, frame("{\"ok\":1}") + c.bytes);
    EXPECT_TRUE(iterate_until([&] { return received.closed == 1; }));
    EXPECT_EQ(received.messages.size(), 1u);
    ::close(sockets.child);
  }
}

TEST_F(WindowLinkTest, SentMessagesReachThePeerAndAHandlerMayDestroyTheLink) {
  Received received;
  // Declared empty first, so that the message handler can refer to the very pointer that owns its
  // link.
  std::unique_ptr<WindowLink> reader;
  reader = std::make_unique<WindowLink>(
      sockets_.parent, WindowLink::Handlers{[&](json message) {
                                              received.messages.push_back(std::move(message));
                                              // The reset comes last in the handler: the link is
                                              // gone afterwards, and nothing of it may be touched.
                                              reader.reset();  // as the shell does on its last window
                                            },
                                            [&] { ++received.closed; }});
  const std::string big(300000, 'y');
  const json sent{{"op", "event"}, {"payload", big}};
  ASSERT_TRUE(reader->send(sent));
  // The peer reads the whole frame back although the socket took it in pieces.
  std::string bytes;
  char chunk[65536];
  ASSERT_TRUE(iterate_until([&] {
    // The socket is read without waiting, because this thread also has to run the main context; a
    // blocking read would stop the link from sending the rest.
    const ssize_t got = ::recv(sockets_.child, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) bytes.append(chunk, static_cast<std::size_t>(got));
    // The frame is complete at four header bytes plus the dumped text.
    return bytes.size() >= 4 + sent.dump().size();
  }));
  const json echoed = json::parse(bytes.substr(4));
  EXPECT_EQ(echoed["payload"].get<std::string>().size(), big.size());

  // Both frames are written together, so the second may already have been read when the first
  // one's handler destroys the link. It must not be delivered, and the link's destruction must not
  // be reported as an end of the peer.
  write_all(sockets_.child, frame("{\"first\":1}") + frame("{\"second\":2}"));
  ASSERT_TRUE(iterate_until([&] { return reader == nullptr; }));
  EXPECT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.closed, 0);
}

// A big answer (a snapshot of thousands of nodes) passes through; the room it took is not kept
// once it has gone, either way.
TEST_F(WindowLinkTest, KeepsNoRoomForABigMessageOnceItHasPassed) {
  Received received;
  auto peer = link(received);
  const std::string big(4 * 1024 * 1024, 'z');
  ASSERT_TRUE(peer->send(json{{"op", "reply"}, {"json", big}}));
  std::size_t read = 0;
  char chunk[65536];
  ASSERT_TRUE(iterate_until([&] {
    const ssize_t got = ::recv(sockets_.child, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) read += static_cast<std::size_t>(got);
    // The frame is longer than `big` by its header and the JSON around the text, so this may stop
    // a few bytes before the end of the frame.
    return read > big.size();
  }));
  // Room may be given back only in a later iteration, so the size is polled instead of being
  // checked once.
  ASSERT_TRUE(iterate_until([&] { return peer->buffered_bytes() < 1024 * 1024; }, 2s))
      << peer->buffered_bytes() << " bytes held after sending";

  // Written from a second thread: the message is far larger than a socket usually holds, and write
  // would wait for a reader that runs on this thread.
  std::thread writer([&] {
    write_all(sockets_.child, frame(json{{"op", "invoke"}, {"args", big}}.dump()));
  });
  ASSERT_TRUE(iterate_until([&] { return received.messages.size() == 1; }));
  writer.join();
  EXPECT_LT(peer->buffered_bytes(), 1024u * 1024) << "held after receiving";
}

TEST(WindowDefinitionMessage, ADefinitionCrossesTheLinkUnchanged) {
  WindowDefinition definition;
  definition.label = "notifications";
  definition.url = "index.html?notifications";
  definition.title = "Korvalen";
  definition.width = 472;
  definition.height = 480;
  // min_width is set and min_height is left out on purpose: the missing one has to come back as
  // nullopt and not as a number.
  definition.min_width = 300;
  definition.resizable = false;
  definition.visible = false;
  definition.focus = false;
  definition.decorations = false;
  definition.always_on_top = true;
  definition.skip_taskbar = true;
  definition.transparent = true;
  definition.background_color = std::array<std::uint8_t, 4>{10, 12, 16, 255};
  // The definition goes through dumped text and not just a json object, as it does on the link.
  const WindowDefinition back =
      window_definition_from_json(json::parse(window_definition_to_json(definition).dump()));
  EXPECT_EQ(back.label, definition.label);
  EXPECT_EQ(back.url, definition.url);
  EXPECT_EQ(back.title, definition.title);
  EXPECT_EQ(back.width, definition.width);
  EXPECT_EQ(back.height, definition.height);
  EXPECT_EQ(back.min_width, definition.min_width);
  EXPECT_EQ(back.min_height, std::nullopt);
  EXPECT_EQ(back.resizable, false);
  EXPECT_EQ(back.visible, false);
  EXPECT_EQ(back.focus, false);
  EXPECT_EQ(back.decorations, false);
  EXPECT_EQ(back.always_on_top, true);
  EXPECT_EQ(back.skip_taskbar, true);
  EXPECT_EQ(back.transparent, true);
  EXPECT_EQ(back.background_color, definition.background_color);
  // A colour part out of range is not taken.
  EXPECT_EQ(window_definition_from_json(json{{"background_color", {1, 2, 300, 4}}}).background_color,
            std::nullopt);
}

}  // namespace
}  // namespace korvalen::desktop
