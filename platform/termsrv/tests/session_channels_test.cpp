// The session's channel server against the in-session channel API, with the test in the
// connection's place.
#include "platform/termsrv/session_channels.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/sessions/wts_channel.h"
#include "tests/support/as_other_user.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

class SessionChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KAVU_ROOT", tm_.root().c_str(), 1);
    setenv("KAVU_SESSION", "3", 1);
    std::string error;
    channels_ = SessionChannels::Start(
        tm_.machine(), 3, [this](const std::string& l) { log_ += l + "\n"; }, &error);
    ASSERT_NE(channels_, nullptr) << error;
  }
  void TearDown() override {
    channels_.reset();
    unsetenv("KAVU_SESSION");
    unsetenv("KAVU_ROOT");
  }

  // Opens `name` while the test answers the open as the connection would.
  WtsVirtualChannel* Open(const char* name, ChannelStatus answer) {
    std::atomic<bool> done{false};
    std::thread connection([&] {
      WaitUntil(
          [&] {
            for (ChannelRequest& r : link_->TakeAll()) {
              EXPECT_EQ(r.kind, ChannelRequest::Kind::kOpen);
              EXPECT_EQ(r.channel, name);
              channels_->OpenResult(r.handle, answer);
              return true;
            }
            return done.load();
          },
          10s);
    });
    WtsVirtualChannel* ch =
        WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, name);
    done = true;
    connection.join();
    return ch;
  }

  testing::TempMachine tm_;
  std::string log_;
  std::unique_ptr<SessionChannels> channels_;
  std::shared_ptr<ChannelLink> link_ = std::make_shared<ChannelLink>(2, [] {});
};

TEST_F(SessionChannelsTest, OpensOnlyWhatTheClientJoinedAndOnlyWithAClient) {
  EXPECT_EQ(WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, "SEAMLES"),
            nullptr);
  EXPECT_EQ(WtsChannelError(), ChannelStatus::kDisconnected);
  EXPECT_EQ(WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, 0, "SEAMLES"), nullptr)
      << "the console has no channels";
  EXPECT_EQ(WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, "TOOLONGNAME"),
            nullptr);
  EXPECT_EQ(WtsChannelError(), ChannelStatus::kBadRequest);

  channels_->Attach(link_);
  EXPECT_EQ(Open("NOPE", ChannelStatus::kNotJoined), nullptr);
  EXPECT_EQ(WtsChannelError(), ChannelStatus::kNotJoined);
  WtsVirtualChannel* ch = Open("SEAMLES", ChannelStatus::kOk);
  ASSERT_NE(ch, nullptr);
  std::string big(kMaxChannelMessage + 1, 'x');
  uint32_t written = 7;
  EXPECT_FALSE(WTSVirtualChannelWrite(ch, big.data(), static_cast<uint32_t>(big.size()), &written));
  EXPECT_EQ(WtsChannelError(), ChannelStatus::kTooLarge);
  EXPECT_EQ(written, 0u);

  // The client goes: the write fails and nothing reaches the link.
  channels_->Detach(link_);
  EXPECT_FALSE(WTSVirtualChannelWrite(ch, "hi", 2, &written));
  EXPECT_EQ(WtsChannelError(), ChannelStatus::kDisconnected);
  EXPECT_TRUE(link_->TakeAll().empty());
  WTSVirtualChannelClose(ch);
}

// A session's channels are its user's: a process of another uid is turned away by the folder
// and, were the folder open to it, by the server, which logs it. The administrator (root) opens
// them too.
TEST_F(SessionChannelsTest, OnlyTheSessionsUserAndTheAdministratorOpenItsChannels) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other uids";
  constexpr uid_t kUser = 61233;
  constexpr uid_t kOther = 61234;
  const std::filesystem::path socket = ChannelSocketPath(tm_.machine(), 3);
  const std::filesystem::path folder = socket.parent_path();
  auto owner = [](const std::filesystem::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? std::optional<uid_t>(st.st_uid) : std::nullopt;
  };
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(owner(folder), geteuid()) << "the server's until a user logs on";
  std::string error;
  ASSERT_TRUE(channels_->SetOwner(kUser, &error)) << error;
  EXPECT_EQ(owner(folder), kUser);
  EXPECT_EQ(owner(socket), kUser);

  channels_->Attach(link_);
  std::atomic<bool> done{false};
  std::thread connection([&] {
    WaitUntil(
        [&] {
          for (ChannelRequest& r : link_->TakeAll()) {
            if (r.kind == ChannelRequest::Kind::kOpen)
              channels_->OpenResult(r.handle, ChannelStatus::kOk);
          }
          return done.load();
        },
        60s);
  });
  // In the child: 0 when it opened the channel and wrote to it, 1 when the open failed.
  auto open_as = [&](uid_t uid) {
    return testing::RunAsUid(uid, tm_.root(), [](std::string* text) {
      WtsVirtualChannel* ch = WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, 3, "SEAMLES");
      if (ch == nullptr) return 1;
      uint32_t written = 0;
      bool ok = WTSVirtualChannelWrite(ch, "hi", 2, &written);
      *text = ok ? "wrote" : "write failed";
      WTSVirtualChannelClose(ch);
      return ok ? 0 : 2;
    });
  };
  testing::OtherUserResult user = open_as(kUser);
  EXPECT_EQ(user.exit_code, 0) << user.text;
  EXPECT_EQ(open_as(kOther).exit_code, 1);
  WtsVirtualChannel* admin = WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, 3, "SEAMLES");
  EXPECT_NE(admin, nullptr);
  if (admin != nullptr) WTSVirtualChannelClose(admin);
  EXPECT_EQ(log_.find("refused"), std::string::npos) << log_;

  // The folder's mode aside, the server itself refuses the other uid.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  std::filesystem::permissions(socket, std::filesystem::perms::all);
  EXPECT_EQ(open_as(kOther).exit_code, 1);
  EXPECT_NE(log_.find("refused a channel connection of uid 61234"), std::string::npos) << log_;
  done = true;
  connection.join();
}

// A session of the id starts while the one before it still ends: the end leaves the new
// session's socket and folder.
TEST_F(SessionChannelsTest, AnEndingSessionLeavesTheChannelsOfTheNextOneOfItsId) {
  std::string error;
  std::unique_ptr<SessionChannels> next = SessionChannels::Start(
      tm_.machine(), 3, [](const std::string&) {}, &error);
  ASSERT_NE(next, nullptr) << error;
  channels_.reset();
  EXPECT_TRUE(std::filesystem::exists(ChannelSocketPath(tm_.machine(), 3)));
  channels_ = std::move(next);
  channels_->Attach(link_);
  WtsVirtualChannel* ch = Open("SEAMLES", ChannelStatus::kOk);
  EXPECT_NE(ch, nullptr);
  if (ch != nullptr) WTSVirtualChannelClose(ch);
}

TEST_F(SessionChannelsTest, AnOpenUnderWayFailsAtOnceWhenItsClientGoes) {
  // The connection leaves after taking the open, or before (a reconnect that moves it to
  // another session): then the link must not carry the open to it either.
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "still in the link");
    link_ = std::make_shared<ChannelLink>(2, [] {});
    channels_->Attach(link_);
    std::thread connection([&] {
      WaitUntil([&] { return !link_->HasRoom() || (taken && !link_->TakeAll().empty()); }, 10s);
      channels_->Detach(link_);
    });
    // Fills the link's second place, so that a waiting open shows as no room left.
    if (!taken) link_->Push({ChannelRequest::Kind::kData, 0, "OTHER", "x", nullptr});
    auto start = std::chrono::steady_clock::now();
    WtsVirtualChannel* ch =
        WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, "SEAMLES");
    const auto took = std::chrono::steady_clock::now() - start;
    connection.join();
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(WtsChannelError(), ChannelStatus::kDisconnected);
    EXPECT_LT(took, 5s);
    if (ch != nullptr) WTSVirtualChannelClose(ch);
    if (!taken) {
      std::deque<ChannelRequest> left = link_->TakeAll();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left.front().channel, "OTHER") << "what others asked stays";
    }
  }
  // The next client's connection serves opens again.
  link_ = std::make_shared<ChannelLink>(2, [] {});
  channels_->Attach(link_);
  WtsVirtualChannel* ch = Open("SEAMLES", ChannelStatus::kOk);
  ASSERT_NE(ch, nullptr);
  WTSVirtualChannelClose(ch);
}

// A program of a seamless session opens the channel for each message it writes: once the
// connection has joined the channel, an open needs no turn of the connection's thread (busy with
// a frame, it would hold every message up). The next connection is asked again.
TEST_F(SessionChannelsTest, AChannelTheConnectionJoinedOpensAgainWithoutAskingIt) {
  channels_->Attach(link_);
  WtsVirtualChannel* first = Open("SEAMLES", ChannelStatus::kOk);
  ASSERT_NE(first, nullptr);
  WTSVirtualChannelClose(first);

  // From now on the connection takes its requests only after a while, and answers an open as
  // though the client had not joined the channel.
  std::mutex mutex;
  std::vector<ChannelRequest> taken;
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    const auto late = std::chrono::steady_clock::now() + 3s;
    while (!stop) {
      std::this_thread::sleep_for(20ms);
      if (std::chrono::steady_clock::now() < late) continue;
      for (ChannelRequest& r : link_->TakeAll()) {
        if (r.kind == ChannelRequest::Kind::kOpen)
          channels_->OpenResult(r.handle, ChannelStatus::kNotJoined);
        std::lock_guard<std::mutex> lock(mutex);
        taken.push_back(std::move(r));
      }
      channels_->Wake();
    }
  });
  WtsVirtualChannel* again =
      WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, "SEAMLES");
  EXPECT_NE(again, nullptr) << "the open waited for the connection";
  if (again != nullptr) {
    EXPECT_TRUE(WTSVirtualChannelWrite(again, "hi", 2, nullptr));
    WTSVirtualChannelClose(again);
  }
  WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(taken.begin(), taken.end(),
                           [](const ChannelRequest& r) { return r.data == "hi"; });
      },
      10s);
  stop = true;
  slow.join();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind, ChannelRequest::Kind::kData);
  EXPECT_EQ(taken[0].channel, "SEAMLES");
  EXPECT_EQ(taken[0].data, "hi");

  // Another connection: what the first one joined tells nothing of it.
  link_ = std::make_shared<ChannelLink>(2, [] {});
  channels_->Attach(link_);
  EXPECT_EQ(Open("SEAMLES", ChannelStatus::kNotJoined), nullptr);
  EXPECT_EQ(WtsChannelError(), ChannelStatus::kNotJoined);
  channels_->Detach(link_);
  EXPECT_EQ(WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, "SEAMLES"),
            nullptr);
  EXPECT_EQ(WtsChannelError(), ChannelStatus::kDisconnected);
}

TEST_F(SessionChannelsTest, AWriterWaitsWhileTheLinkIsFullAndLosesNothing) {
  channels_->Attach(link_);
  WtsVirtualChannel* ch = Open("SEAMLES", ChannelStatus::kOk);
  ASSERT_NE(ch, nullptr);
  std::atomic<int> done{0};
  std::thread writer([&] {
    for (int i = 0; i < 5; ++i) {
      std::string m = "m" + std::to_string(i);
      if (!WTSVirtualChannelWrite(ch, m.data(), static_cast<uint32_t>(m.size()), nullptr)) return;
      ++done;
    }
  });
  // The link holds two: the third write waits for room.
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(done, 2);
  std::vector<std::string> got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (ChannelRequest& r : link_->TakeAll()) got.push_back(r.data);
        channels_->Wake();
        return got.size() == 5;
      },
      10s));
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  WTSVirtualChannelClose(ch);
}

TEST_F(SessionChannelsTest, AReadGivesAMessageInPiecesBeforeTheNextOne) {
  channels_->Attach(link_);
  WtsVirtualChannel* ch = Open("SEAMLES", ChannelStatus::kOk);
  ASSERT_NE(ch, nullptr);
  std::string first(2500, 'a');
  first[2499] = 'z';
  channels_->Deliver("SEAMLES", first);
  channels_->Deliver("OTHER", "not ours");
  channels_->Deliver("SEAMLES", "second");
  char buffer[1000];
  std::string got;
  uint32_t n = 0;
  for (uint32_t want : {1000u, 1000u, 500u}) {
    ASSERT_TRUE(WTSVirtualChannelRead(ch, 5000, buffer, sizeof buffer, &n));
    EXPECT_EQ(n, want);
    got.append(buffer, n);
  }
  EXPECT_EQ(got, first);
  ASSERT_TRUE(WTSVirtualChannelRead(ch, 5000, buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "second");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WTSVirtualChannelRead(ch, 100, buffer, sizeof buffer, &n));
  EXPECT_EQ(WtsChannelError(), ChannelStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  WTSVirtualChannelClose(ch);
}

TEST(ChannelProtocolTest, DecodesOnlyWellFormedMessages) {
  struct Case {
    std::string datagram;
    bool ok;
  };
  const Case cases[] = {
      {EncodeChannelMessage(ChannelMessageType::kOpen, "SEAMLES"), true},
      {EncodeChannelMessage(ChannelMessageType::kOpen, ""), false},
      {EncodeChannelMessage(ChannelMessageType::kOpen, "EIGHTCHR"), false},
      {EncodeChannelMessage(ChannelMessageType::kOpen, "A B"), false},
      {EncodeChannelMessage(ChannelMessageType::kData, ""), true},
      {EncodeChannelMessage(ChannelMessageType::kData, std::string(kMaxChannelMessage, 'x')), true},
      {EncodeChannelMessage(ChannelMessageType::kData, std::string(kMaxChannelMessage + 1, 'x')),
       false},
      {EncodeChannelMessage(ChannelMessageType::kWriteReply, std::string(1, '\0')), true},
      {EncodeChannelMessage(ChannelMessageType::kWriteReply, ""), false},
      {std::string(1, '\x09'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeChannelMessage(c.datagram).has_value(), c.ok) << c.datagram.substr(0, 12);
  }
}

}  // namespace
}  // namespace kavu::platform
