// The real proxy host over its control pipe, with this test in the service's place.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/buffered_io.h"
#include "base/sync.h"
#include "platform/pipe.h"
#include "proxyhost_fixture.h"

namespace zundra {
namespace {

using testing::ProxyHostRun;
using testing::requestLine;

// The tests here can share one name because each points ZUNDRA2_PIPE_DIR at its own temporary
// folder.
constexpr const char* kPipeName = "ZUNDRA2.ProxyHost.0123456789abcdef0123456789abcdef";

// The service's end of the control pipe. Construct it after ZUNDRA2_PIPE_DIR is set and before the
// host is started, since it also puts the pipe name into the environment the host starts with.
// Then call accept(), and use send() and receive() only once that returned true: they use the pipe
// without checking for null.
struct ServiceSide {
  explicit ServiceSide(ProxyHostRun& run) {
    auto created = platform::CreateControlPipe(kPipeName);
    // A failure here is recorded but does not stop the constructor; the pipe stays null and
    // accept() then returns false.
    EXPECT_TRUE(created.ok()) << created.error().text();
    if (created) {
      pipe = std::move(*created);
      reader = std::make_unique<LineReader>(*pipe, 4096, 1 << 20);
    }
    // The blanks and the newline around the name are deliberate: the host has to trim them, or it
    // would not find the pipe.
    run.env.set("ZUNDRA2_CONTROL_PIPE", std::string("  ") + kPipeName + "\n");
  }

  // Waits for the proxy host to connect; gives up (closing the pipe) after a generous minute.
  bool accept() {
    if (!pipe) return false;
    OneShotSignal connected;
    // WaitForConnection() blocks, so a second thread closes the pipe if no connection is signalled
    // in time, which ends the wait. The thread uses the local signal by reference, so it must be
    // joined before this method returns; raising the signal first lets it end at once.
    std::thread watchdog([&] {
      if (!connected.waitFor(std::chrono::seconds(60))) (void)pipe->Close();
    });
    bool ok = pipe->WaitForConnection().ok();
    connected.raise();
    watchdog.join();
    return ok;
  }
  bool send(const std::string& line) {
    std::string data = line + "\n";
    return pipe->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())).ok();
  }
  // The next answer line, or "<end>" when the proxy host closed its end.
  std::string receive() {
    // The deadline is set afresh for each answer. A failed read, or text that ends without its
    // newline, also comes back as "<end>".
    pipe->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    auto line = reader->readLine();
    if (!line || !line->newline) return "<end>";
    return line->text;
  }

  // Declared before the reader, which is built on it, so that the reader is destroyed first.
  std::unique_ptr<platform::PipeConn> pipe;
  std::unique_ptr<LineReader> reader;
};

TEST(ProxyHostSocket, AnswersOverTheControlPipeAndEndsWhenTheServiceHangsUp) {
  ProxyHostRun run;
  // The temporary folder itself, which exists, replaces the fixture's "pipes" subfolder, which
  // nothing here creates.
  run.env.set("ZUNDRA2_PIPE_DIR", run.dir.str());
  ServiceSide service(run);
  auto host = run.start();
  ASSERT_TRUE(service.accept()) << run.errors();

  ASSERT_TRUE(service.send(requestLine("h", 5)));
  // No Start command was sent, so the driver is not ready; the host still goes on to answer the
  // next request.
  EXPECT_NE(service.receive().find("\"errorCode\":\"DRIVER_NOT_READY\""), std::string::npos);
  ASSERT_TRUE(service.send(requestLine("b", 7, "\"processIds\":[4,5]")));
  std::string batch = service.receive();
  ProxyHostResponse r;
  ASSERT_TRUE(decodeJson(batch, r).ok()) << batch;
  EXPECT_EQ(r.traffic.size(), 2u);

  (void)service.pipe->Close();
  EXPECT_EQ(host->readRest(), "") << "answers go to the pipe only";
  EXPECT_EQ(host->wait(), 0);
}

TEST(ProxyHostSocket, ShutdownIsTheLastAnswer) {
  ProxyHostRun run;
  run.env.set("ZUNDRA2_PIPE_DIR", run.dir.str());
  ServiceSide service(run);
  auto host = run.start();
  ASSERT_TRUE(service.accept()) << run.errors();

  ASSERT_TRUE(service.send(requestLine("s", 0)));
  // The fixture's cgroup does not exist, so command 0 fails, but the host keeps serving.
  EXPECT_NE(service.receive().find("\"errorCode\":\"DRIVER_INIT_FAILED\""), std::string::npos);
  // Both requests go out in one write, so "late" is already sent when the host handles the
  // shutdown.
  ASSERT_TRUE(service.send(requestLine("bye", 6) + "\n" + requestLine("late", 5)));
  std::string last = service.receive();
  EXPECT_NE(last.find("\"message\":\"ProxyHost 已安全停止。\",\"driverReady\":false"), std::string::npos) << last;
  EXPECT_EQ(service.receive(), "<end>") << "nothing after the Shutdown answer";
  EXPECT_EQ(host->wait(), 0);
}

// Both processes are children of this test, so the host's parent is the test while the pipe's
// server is the stranger.
TEST(ProxyHostSocket, AControllerThatIsNotItsParentIsDroppedUnheard) {
  ProxyHostRun run;
  run.env.set("ZUNDRA2_PIPE_DIR", run.dir.str()).set("ZUNDRA2_CONTROL_PIPE", kPipeName);
  // A sibling of the proxy host, same user, serves the name the proxy host is told.
  auto stranger = testing::ChildProcess::start(ZUNDRA_PIPE_PEER, {"control-server", kPipeName});
  ASSERT_TRUE(stranger);
  // Without this wait the host could start before the name is served, and fail for a missing pipe
  // instead of a foreign controller.
  ASSERT_EQ(stranger->readLine(), "ready");

  auto host = run.start();
  EXPECT_EQ(host->readRest(), "");
  EXPECT_EQ(host->wait(), 0);
  const std::string said = run.errors();
  const std::string refusal = std::string("打开服务控制通道失败: ") + std::string(platform::kForeignControllerText);
  ASSERT_NE(said.find(refusal), std::string::npos) << said;
  // The search resumes one byte past the first match, so finding nothing means the refusal was
  // written exactly once.
  EXPECT_EQ(said.find(refusal, said.find(refusal) + 1), std::string::npos) << "one line: " << said;
  EXPECT_NE(said.find("服务端 pid " + std::to_string(stranger->pid())), std::string::npos) << said;
  EXPECT_NE(said.find("父进程 pid " + std::to_string(testing::currentProcessId())), std::string::npos) << said;
  stranger->kill();
  (void)stranger->wait();
}

}  // namespace
}  // namespace zundra
