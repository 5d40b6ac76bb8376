/*
 * Exercises named pipes built on Unix domain sockets, with server and client ends living in one
 * process. A server instance is created under a name, a client connects and may already write, and
 * WaitForConnection then binds that client to the instance; only after that can the server end
 * transfer data. The fixture gives each test its own pipe directory, so the shared name does not
 * collide between tests. Operations expected to block run through std::async, and deadlines on the
 * blocking ends turn a hang into a checked error. The tests also cover the life of the socket
 * file, the limit on instances and which error kind each ending yields.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "contracts/framing.h"
#include "contracts/service_protocol.h"
#include "support/pipe_dir.h"

namespace zundra::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr std::string_view kName = "test.pipe";

struct Pair {
  std::unique_ptr<PipeConn> server;
  std::unique_ptr<PipeConn> client;
};

// The instance must exist before the client connects, or the name is not found. One thread can do
// all three steps because connecting completes in the system's queue, before the server accepts.
// EXPECT is used since the ASSERT macros cannot return from a non-void function.
Pair connectedPair(std::string_view name = kName) {
  Pair p;
  auto s = CreateServicePipe(name);
  EXPECT_TRUE(s.ok()) << s.error().text();
  auto c = ConnectPipe(name);
  EXPECT_TRUE(c.ok()) << c.error().text();
  p.server = std::move(*s);
  p.client = std::move(*c);
  EXPECT_TRUE(p.server->WaitForConnection().ok());
  return p;
}

// Fills the socket buffers between the two ends so that the next write has to wait.
void fillUntilBlocked(PipeConn& w) {
  std::vector<uint8_t> chunk(1 << 16, 'x');
  // One deadline covers the whole loop. Writes succeed until the buffers are full, then the next
  // one waits and fails when the 300 ms run out, which ends the loop. That last write may have
  // gone out in part, so the amount buffered is not a multiple of the chunk size.
  w.SetWriteDeadline(steady_clock::now() + 300ms);
  while (w.write(chunk).ok()) {
  }
  // A default time point removes the deadline; left in place, it would already have expired for
  // the caller's next write.
  w.SetWriteDeadline({});
}

// Raw socket bound (and optionally listening) at `path`, as another process would leave it.
int rawSocketAt(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path. The copy leaves out the terminator, which the zeroed
  // structure supplies.
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

mode_t fileMode(const std::string& path) {
  struct stat st{};
  // lstat looks at the entry itself and does not follow a link. A missing file yields 0, which
  // none of the expected modes equals.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture object per test, so dir_ starts afresh each time.
class PipeTest : public ::testing::Test {
 protected:
  testing::TempPipeDir dir_;
};

TEST_F(PipeTest, CarriesFramedMessagesBothWaysAndLargeBodiesWhole) {
  auto p = connectedPair();
  ASSERT_TRUE(p.server->ImpersonateAndCheckAdmin().ok());

  ServiceRequest req;
  req.version = 1;
  req.requestId = "r1";
  req.command = ServiceCommand::ResolveProcess;
  req.processId = 42;
  ASSERT_TRUE(WriteMessage(*p.client, req).ok());
  ServiceRequest got;
  ASSERT_TRUE(ReadMessage(*p.server, got).ok());
  EXPECT_EQ(got, req);

  // A body far larger than the socket buffers: the writer must wait for the reader.
  ServiceResponse resp;
  resp.requestId = "r1";
  resp.success = true;
  resp.value = std::string(3 << 20, 'v');
  // The 3 MiB response needs a second thread: written from this one, the call would block before
  // the read below could start draining it.
  auto writer = std::async(std::launch::async, [&] { return WriteMessage(*p.server, resp); });
  ServiceResponse back;
  ASSERT_TRUE(ReadMessage(*p.client, back).ok());
  ASSERT_TRUE(writer.get().ok());
  EXPECT_EQ(back, resp);
}

TEST_F(PipeTest, ZeroLengthOperationsReturnAtOnceInEveryState) {
  // It has a name of its own so that the client made by connectedPair cannot end up queued for it.
  auto unconnected = CreateServicePipe("other.pipe");
  ASSERT_TRUE(unconnected.ok());
  auto p = connectedPair();
  auto closed = connectedPair("closed.pipe");
  ASSERT_TRUE(closed.server->Close().ok());
  for (PipeConn* c : {unconnected->get(), p.server.get(), p.client.get(), closed.server.get()}) {
    // With the deadline a second in the past, a read of even one byte would time out. An empty one
    // must succeed before deadline, connection or closed state is looked at.
    c->SetReadDeadline(steady_clock::now() - 1s);
    auto r = c->read({});
    auto w = c->write({});
    ASSERT_TRUE(r.ok() && w.ok());
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(*w, 0u);
  }
}

TEST_F(PipeTest, DeadlinesEndWaitsWithTheTimeoutError) {
  struct Case {
    const char* name;
    bool write;
    std::chrono::milliseconds offset;  // deadline relative to the start of the call
    size_t bytes;
    std::string_view text;
  };
  // The last row frees at most the 1 MiB sink while 8 MiB are to be written, so some bytes go out
  // and the rest cannot. That ends as "short write" and not as a timeout.
  const Case cases[] = {
      {"read, deadline already passed", false, -1000ms, 16, "i/o timeout"},
      {"read, silent peer", false, 200ms, 16, "i/o timeout"},
      {"write, peer reads nothing", true, 200ms, 16, "i/o timeout"},
      // Part of a large write fits into the freed buffer space before the deadline.
      {"write, only part goes out", true, 200ms, 8 << 20, "short write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connectedPair();
    std::vector<uint8_t> buf(c.bytes, 'b');
    Result<size_t> r = size_t{0};
    if (c.write) {
      // Without this the 16-byte write would fit into the buffers and return at once instead of
      // waiting.
      fillUntilBlocked(*p.server);
      std::vector<uint8_t> sink(1 << 20);
      if (c.bytes > 16) {
        ASSERT_TRUE(p.client->read(sink).ok());  // make room for a part only
      }
      p.server->SetWriteDeadline(steady_clock::now() + c.offset);
      r = p.server->write(buf);
    } else {
      p.server->SetReadDeadline(steady_clock::now() + c.offset);
      r = p.server->read(buf);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    // The Timeout kind must not be set for a partial write, so a caller can tell that the stream
    // already holds part of its data.
    EXPECT_EQ(r.error().is(ErrorKind::Timeout), c.text == "i/o timeout");
  }
}

TEST_F(PipeTest, RemovingADeadlineLetsTheNextReadWait) {
  auto p = connectedPair();
  // A deadline stays in force for later reads until it is replaced. The first read proves it has
  // expired, and the second would fail the same way if it were not cleared.
  p.server->SetReadDeadline(steady_clock::now() - 1s);
  uint8_t b = 0;
  ASSERT_FALSE(p.server->read({&b, 1}).ok());
  p.server->SetReadDeadline({});
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    uint8_t x = 7;
    return p.client->write({&x, 1}).ok();
  });
  auto r = p.server->read({&b, 1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(later.get());
}

TEST_F(PipeTest, CloseFromAnotherThreadEndsEachWaitingOperation) {
  struct Case {
    const char* name;
    bool connect;
    bool fill;  // fill the buffers first so that the write has to wait
    std::function<Status(PipeConn&)> op;
    ErrorKind kind;
    std::string_view text;
  };
  std::vector<uint8_t> big(1 << 16, 'x');
  // The kinds differ by operation: a read cut short by closing its own end reports end of stream,
  // while a connection wait or a write reports Closed.
  const Case cases[] = {
      {"connection wait", false, false, [](PipeConn& c) { return c.WaitForConnection(); }, ErrorKind::Closed,
       kPipeClosedText},
      {"read", true, false,
       [](PipeConn& c) {
         uint8_t b;
         return c.read({&b, 1}).status();
       },
       ErrorKind::EndOfStream, "EOF"},
      {"write", true, true, [&](PipeConn& c) { return c.write(big).status(); }, ErrorKind::Closed, kPipeClosedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.connect) {
      p = connectedPair();
    } else {
      p.server = CreateServicePipe(kName).value();
    }
    if (c.fill) fillUntilBlocked(*p.server);
    auto waiting = std::async(std::launch::async, [&] { return c.op(*p.server); });
    // A timeout is the wanted result here. It shows that the operation is really blocked, so the
    // Close below interrupts a wait and does not merely precede it.
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the operation did not wait";
    auto started = steady_clock::now();
    ASSERT_TRUE(p.server->Close().ok());
    // Close must not wait for the blocked operation to finish by itself, since nothing else in the
    // test would ever end it.
    EXPECT_LT(steady_clock::now() - started, 3s);
    Status s = waiting.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().text(), c.text);
  }
}

TEST_F(PipeTest, AfterCloseOperationsAreRefusedAndThePeerSeesTheEnd) {
  auto p = connectedPair();
  ASSERT_TRUE(p.server->Close().ok());
  EXPECT_TRUE(p.server->Close().ok());  // idempotent
  uint8_t b = 1;
  EXPECT_TRUE(p.server->read({&b, 1}).error().is(ErrorKind::EndOfStream));
  EXPECT_EQ(p.server->write({&b, 1}).error().text(), kPipeClosedText);
  EXPECT_EQ(p.server->WaitForConnection().error().text(), kPipeClosedText);
  EXPECT_TRUE(p.client->read({&b, 1}).error().is(ErrorKind::EndOfStream));
}

TEST_F(PipeTest, AnInstanceNoClientOpenedRefusesIOAsNotConnected) {
  auto server = CreateServicePipe(kName);
  ASSERT_TRUE(server.ok()) << server.error().text();
  uint8_t b = 1;
  const Error read = (*server)->read({&b, 1}).error();
  const Error write = (*server)->write({&b, 1}).error();
  const Error admission = (*server)->ImpersonateAndCheckAdmin().error();
  // The wrapped copy shows that adding outer text keeps the error kind, which the classification
  // relies on.
  for (const Error& e : {read, write, admission, admission.wrap("outer")}) {
    EXPECT_TRUE(IsPipeListeningError(e)) << e.text();
  }
  EXPECT_EQ(admission.text(), "无法校验客户端身份: pipe not connected");
  EXPECT_FALSE(IsPipeListeningError(pipeClosedError()));
  EXPECT_FALSE(IsPipeListeningError(Error("pipe not connected")));  // the kind decides, not the text
}

TEST_F(PipeTest, APeerThatLeftEndsReadsAndWritesWithEndOfStream) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client->Close().ok());
  uint8_t b = 1;
  EXPECT_TRUE(p.server->read({&b, 1}).error().is(ErrorKind::EndOfStream));
  // The peer's departure gives EndOfStream on a write; Closed is kept for the end that was closed
  // locally.
  EXPECT_TRUE(p.server->write({&b, 1}).error().is(ErrorKind::EndOfStream));
}

TEST_F(PipeTest, AClientThatCameAndWentBeforeTheWaitIsSkipped) {
  auto server = CreateServicePipe(kName);
  ASSERT_TRUE(server.ok());
  // The temporary result dies at the end of this statement and takes its connection along, leaving
  // a dead entry at the head of the queue.
  ASSERT_TRUE(ConnectPipe(kName).ok());  // opened and closed at once
  auto second = ConnectPipe(kName);
  ASSERT_TRUE(second.ok());
  uint8_t b = 9;
  // The write succeeds before the server has accepted anything; the system buffers the byte.
  ASSERT_TRUE((*second)->write({&b, 1}).ok());
  ASSERT_TRUE((*server)->WaitForConnection().ok());
  b = 0;
  (*server)->SetReadDeadline(steady_clock::now() + 10s);
  // Had the wait settled for the first client, this read would meet end of stream instead of the
  // 9. The deadline keeps a mistake from hanging the run.
  ASSERT_TRUE((*server)->read({&b, 1}).ok());
  EXPECT_EQ(b, 9);
}

TEST_F(PipeTest, ServicePipeAllowsThirtyTwoInstancesAndQueuedClientsWaitForAFreeOne) {
  std::vector<Pair> pairs;
  for (size_t i = 0; i < kServicePipeMaxInstances; ++i) pairs.push_back(connectedPair());
  // Connecting still works with all instances taken, while creating one more instance does not:
  // clients queue in the system, and the limit applies to instances.
  auto extraClient = ConnectPipe(kName);  // queued by the system until an instance is free
  ASSERT_TRUE(extraClient.ok());
  auto extra = CreateServicePipe(kName);
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().text().rfind("创建命名管道失败: ", 0), 0u) << extra.error().text();
  uint8_t b = 7;
  ASSERT_TRUE((*extraClient)->write({&b, 1}).ok());

  // A freed instance may be created again, and it takes the client that waited.
  ASSERT_TRUE(pairs.back().server->Close().ok());
  pairs.pop_back();
  auto freed = CreateServicePipe(kName);
  ASSERT_TRUE(freed.ok()) << freed.error().text();
  ASSERT_TRUE((*freed)->WaitForConnection().ok());
  EXPECT_TRUE((*freed)->ImpersonateAndCheckAdmin().ok());
  b = 0;
  (*freed)->SetReadDeadline(steady_clock::now() + 10s);
  ASSERT_TRUE((*freed)->read({&b, 1}).ok());
  EXPECT_EQ(b, 7);
}

TEST_F(PipeTest, AFullQueueRefusesBeforeConnectingOrLetsTheOpenWaitForTheNextFreeInstance) {
  std::vector<Pair> pairs;
  for (size_t i = 0; i < kServicePipeMaxInstances; ++i) pairs.push_back(connectedPair());
  // Fill the system's queue until an open without waiting is refused.
  std::vector<std::unique_ptr<PipeConn>> queued;
  // Starts as an error only because a Result needs a value. The loop overwrites it and breaks
  // before moving from a failed one, so the final refusal is still here for the checks below.
  Result<std::unique_ptr<PipeConn>> refused = Error("none");
  // The bound makes a queue that never fills end in a failed assertion instead of an endless loop.
  for (size_t i = 0; i < 4 * kServicePipeMaxInstances; ++i) {
    refused = ConnectPipe(kName);
    if (!refused) break;
    queued.push_back(std::move(refused).value());
  }
  ASSERT_FALSE(refused.ok()) << "the queue never filled";
  EXPECT_EQ(refused.error().text(), "open " + dir_.file(std::string(kName)) + ": all pipe instances are busy");
  // Those queued see no end: they are still waiting.
  uint8_t b;
  queued.front()->SetReadDeadline(steady_clock::now() + 50ms);
  EXPECT_TRUE(queued.front()->read({&b, 1}).error().is(ErrorKind::Timeout));

  // An open that may wait gets through once the server takes a queued client.
  auto waiting = std::async(std::launch::async, [] { return ConnectPipe(kName, 60s); });
  ASSERT_TRUE(pairs.back().server->Close().ok());
  pairs.pop_back();
  auto freed = CreateServicePipe(kName);
  ASSERT_TRUE(freed.ok()) << freed.error().text();
  // Accepting a queued client opens a place in the queue, and that lets the waiting open through.
  // It may start before or after this point; both orders end in success.
  ASSERT_TRUE((*freed)->WaitForConnection().ok());
  auto opened = waiting.get();
  EXPECT_TRUE(opened.ok()) << opened.error().text();
}

TEST_F(PipeTest, AHoldKeepsTheSocketWhileNoInstanceExists) {
  const std::string path = dir_.file(std::string(kName));
  auto hold = HoldServicePipe(kName);
  ASSERT_TRUE(hold.ok()) << hold.error().text();
  // The hold alone creates the socket with its final mode, before there is an instance.
  EXPECT_EQ(fileMode(path), 0666u);
  {
    auto instance = CreateServicePipe(kName);
    ASSERT_TRUE(instance.ok());
    ASSERT_TRUE((*instance)->Close().ok());
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "the last instance took the socket along";
  // A client arriving now waits for the next instance instead of finding nothing.
  auto client = ConnectPipe(kName);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto next = CreateServicePipe(kName);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE((*next)->WaitForConnection().ok());
  ASSERT_TRUE((*next)->Close().ok());

  // No instance is left at this point, so releasing the hold removes the last user of the socket
  // and with it the file.
  hold->Release();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PipeTest, SocketFileIsOpenToAllAndRemovedWithTheLastInstance) {
  auto a = CreateServicePipe(kName);
  auto b = CreateServicePipe(kName);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(fileMode(dir_.file(std::string(kName))), 0666u);
  ASSERT_TRUE((*a)->Close().ok());
  EXPECT_TRUE(std::filesystem::exists(dir_.file(std::string(kName))));
  ASSERT_TRUE((*b)->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.file(std::string(kName))));
}

TEST_F(PipeTest, ALeftoverFileIsReplacedOnlyWhenItIsADeadSocket) {
  struct Case {
    const char* name;
    std::function<int(const std::string&)> leave;  // returns a descriptor to close afterwards, or -1
    bool created;
  };
  // Closing a bound socket does not unlink its file, which is how the first row imitates a crash.
  // The second returns its descriptor so that the socket stays alive during the attempt.
  const Case cases[] = {
      {"socket of a crashed run", [](const std::string& p) { ::close(rawSocketAt(p, false)); return -1; }, true},
      {"socket another process listens on", [](const std::string& p) { return rawSocketAt(p, true); }, false},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep"; return -1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto create : {&CreateServicePipe, &CreateControlPipe}) {
      std::string path = dir_.file(std::string(kName));
      int keep = c.leave(path);
      // The inode is noted so that a file deleted and recreated under the same name is told apart
      // from one left alone.
      struct stat before{};
      ::lstat(path.c_str(), &before);
      {
        auto r = create(kName);
        EXPECT_EQ(r.ok(), c.created) << (r.ok() ? "" : r.error().text());
        if (r.ok()) {
          EXPECT_TRUE(ConnectPipe(kName).ok());
        } else {
          EXPECT_EQ(r.error().text().rfind("创建命名管道失败: ", 0), 0u);
          struct stat after{};
          ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the file must be left alone";
          EXPECT_EQ(after.st_ino, before.st_ino);
        }
      }
      // Closed only after the attempt; earlier, the listening socket would be dead and could
      // rightly be replaced.
      if (keep >= 0) ::close(keep);
      // Clears the name for the next creator. Where the pipe already removed its own file, this
      // does nothing.
      std::filesystem::remove(path);
    }
  }
}

TEST_F(PipeTest, ControlPipeIsOwnerOnlyAndTakesExactlyOnePeer) {
  auto server = CreateControlPipe(kName);
  ASSERT_TRUE(server.ok()) << server.error().text();
  EXPECT_EQ(fileMode(dir_.file(std::string(kName))), 0600u);
  EXPECT_FALSE(CreateControlPipe(kName).ok()) << "a name in use is never taken over";

  auto client = ConnectPipe(kName);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*server)->WaitForConnection().ok());
  auto second = ConnectPipe(kName);
  // Once the one peer is accepted the name is gone, so a late client gets NotFound and is not
  // queued as on a service pipe.
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(ErrorKind::NotFound)) << second.error().text();

  const std::string line = "{\"command\":0}\n";
  ASSERT_TRUE((*client)->write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}).ok());
  std::string got(line.size(), '\0');
  // A stream may deliver the line in pieces, so readFull is used to collect the whole length.
  ASSERT_TRUE(readFull(**server, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).ok());
  EXPECT_EQ(got, line);
}

TEST_F(PipeTest, ConnectingToANameNobodyServesIsNotFound) {
  auto c = ConnectPipe("nobody.serves.this");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(ErrorKind::NotFound)) << c.error().text();
}

}  // namespace
}  // namespace zundra::platform
