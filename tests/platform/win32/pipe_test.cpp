// Named pipes against the real system: the access rules, the instance cap, the first-instance
// guard, admission, deadlines and closing from another thread.
#include "platform/pipe.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "platform/runtime_dir.h"
#include "platform/win32/pipe_security.h"
#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

using namespace std::chrono_literals;

// A fresh id per call keeps one test's pipe instances out of another's, which matters because the
// instance cap counts by name.
std::string uniqueName() { return "zundra-test-" + newID(); }

// The pipe's access list as SDDL text, read through a client handle of our own.
std::string pipeDacl(const std::string& name) {
  // READ_CONTROL is the right needed to read the access list. OPEN_EXISTING means this can only
  // join a pipe that is already served, and doing so takes up the server's waiting instance.
  HANDLE h = ::CreateFileW(Wide(PipePath(name).value()).c_str(), READ_CONTROL | GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "unopenable: " + LastSystemError("CreateFile").text();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The descriptor is an allocation of its own, so it stays valid after the handle is closed and
  // is freed separately.
  const DWORD read = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                       &descriptor);
  ::CloseHandle(h);
  if (read != ERROR_SUCCESS || descriptor == nullptr) return "unreadable";
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  // If the conversion fails the text stays null and the result is empty, which then fails the
  // entry counts with 0.
  std::string out = text ? Narrow(text) : "";
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return out;
}

// SDDL puts each plain entry in one pair of parentheses: "D:(A;;FA;;;SY)(A;;FA;;;BA)" counts as 2.
size_t aceCount(const std::string& sddl) { return static_cast<size_t>(std::count(sddl.begin(), sddl.end(), '(')); }

// Does a single read of at most 256 bytes, enough for the short messages here. A failure comes
// back as text, so a comparison shows the reason.
std::string readSome(PipeConn& conn) {
  uint8_t buffer[256];
  auto n = conn.read(buffer);
  return n ? std::string(reinterpret_cast<char*>(buffer), *n) : "error: " + n.error().text();
}

Status writeText(PipeConn& conn, std::string_view text) {
  auto n = conn.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return n ? okStatus() : Status(n.error());
}

TEST(Win32Pipe, AccessListsFollowThePipesPurpose) {
  const std::string service = uniqueName();
  auto servicePipe = CreateServicePipe(service);
  ASSERT_TRUE(servicePipe.ok()) << servicePipe.error().text();
  const std::string serviceDacl = pipeDacl(service);
  EXPECT_EQ(aceCount(serviceDacl), 2u) << serviceDacl;
  // The trustee is the last field of an entry, so this matches LocalSystem, and the next check the
  // Administrators group, whatever rights are listed. With the count of two, nobody else can be on
  // the list.
  EXPECT_NE(serviceDacl.find(";;;SY)"), std::string::npos) << serviceDacl;
  EXPECT_NE(serviceDacl.find(";;;BA)"), std::string::npos) << serviceDacl;

  const std::string control = uniqueName();
  auto controlPipe = CreateControlPipe(control);
  ASSERT_TRUE(controlPipe.ok()) << controlPipe.error().text();
  auto own = ControlPipeSddl();
  ASSERT_TRUE(own.ok());
  // Takes what follows the last semicolon: "D:(A;;GA;;;S-1-5-21-7)" gives "S-1-5-21-7)". Keeping
  // the parenthesis stops a longer id such as S-1-5-21-70 from matching. Only the id is compared,
  // since the system may write the rights in another form.
  const std::string ownSid = own->substr(own->rfind(';') + 1);  // "S-1-5-...)"
  const std::string controlDacl = pipeDacl(control);
  EXPECT_EQ(aceCount(controlDacl), 1u) << controlDacl;
  EXPECT_NE(controlDacl.find(ownSid), std::string::npos) << controlDacl << " / " << *own;
}

TEST(Win32Pipe, ServicePipeStopsAtItsInstanceCapAndBusyClientsAreRefused) {
  const std::string name = uniqueName();
  std::vector<std::unique_ptr<PipeConn>> instances;
  std::vector<std::unique_ptr<PipeConn>> clients;
  // A client can connect as soon as an instance exists, without a pending WaitForConnection. Both
  // ends are kept in the vectors, because dropping them would free the instance and the cap would
  // not be reached.
  for (size_t i = 0; i < kServicePipeMaxInstances; ++i) {
    auto p = CreateServicePipe(name);
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().text();
    instances.push_back(std::move(*p));
    auto c = ConnectPipe(name);
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().text();
    clients.push_back(std::move(*c));
  }
  auto extra = CreateServicePipe(name);
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().text().rfind("创建命名管道失败: ", 0), 0u) << extra.error().text();

  // Every instance holds a client: the 33rd finds the name served but busy, at once and after
  // waiting its turn.
  for (const auto wait : {0ms, 200ms}) {
    auto refused = ConnectPipe(name, wait);
    ASSERT_FALSE(refused.ok());
    // NotFound is for a name that nobody serves; a busy pipe must give a different error so that
    // callers can tell the two apart.
    EXPECT_FALSE(refused.error().is(ErrorKind::NotFound)) << refused.error().text();
    EXPECT_EQ(refused.error().text().rfind("open " + PipePath(name).value(), 0), 0u) << refused.error().text();
  }
  // A freed instance takes the next client.
  clients.front().reset();
  // The server end has to go as well as the client's: its handle is what counts against the cap,
  // so the creation below succeeds only after this.
  instances.front().reset();
  auto again = CreateServicePipe(name);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto admitted = ConnectPipe(name, 2s);
  EXPECT_TRUE(admitted.ok()) << admitted.error().text();
}

// The cap test creates many service pipes under one name; a control pipe allows a single creation,
// even from the same process.
TEST(Win32Pipe, AControlPipeNameServedAlreadyIsRefused) {
  const std::string name = uniqueName();
  auto first = CreateControlPipe(name);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = CreateControlPipe(name);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text().rfind("创建命名管道失败: ", 0), 0u) << second.error().text();
}

TEST(Win32Pipe, ClientAndServerTalkBothWaysAndTheAdministratorIsAdmitted) {
  const std::string name = uniqueName();
  auto server = CreateServicePipe(name);
  ASSERT_TRUE(server.ok());
  // The wait blocks until a client arrives, so it runs on another thread while this one connects.
  // Its result is collected before any data is exchanged.
  auto accepted = std::async(std::launch::async, [&] { return (*server)->WaitForConnection(); });
  auto client = ConnectPipe(name, 2s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE(accepted.get().ok());
  // The test runs elevated (as Wine always does), so the membership check admits it.
  EXPECT_TRUE((*server)->ImpersonateAndCheckAdmin().ok());

  ASSERT_TRUE(writeText(**client, "ping").ok());
  EXPECT_EQ(readSome(**server), "ping");
  ASSERT_TRUE(writeText(**server, "pong").ok());
  EXPECT_EQ(readSome(**client), "pong");

  ASSERT_TRUE((*client)->Close().ok());
  uint8_t byte;
  // "ping" has already been read, so nothing is left in the pipe and the client's close shows up
  // as the end of the stream.
  auto end = (*server)->read(std::span(&byte, 1));
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is(ErrorKind::EndOfStream)) << end.error().text();
}

TEST(Win32Pipe, AClientThatCameAndWentIsSkipped) {
  const std::string name = uniqueName();
  auto server = CreateServicePipe(name);
  ASSERT_TRUE(server.ok());
  {
    // This client is gone at the closing brace, before the server starts waiting. The wait must
    // pass over the dead connection, and reading "second" later proves that the server end is
    // paired with the newer client.
    auto early = ConnectPipe(name);
    ASSERT_TRUE(early.ok());
  }
  auto accepted = std::async(std::launch::async, [&] { return (*server)->WaitForConnection(); });
  auto client = ConnectPipe(name, 2s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE(accepted.get().ok());
  ASSERT_TRUE(writeText(**client, "second").ok());
  EXPECT_EQ(readSome(**server), "second");
}

TEST(Win32Pipe, DeadlinesAndClosingEndWaitingOperations) {
  const std::string name = uniqueName();
  auto server = CreateServicePipe(name);
  ASSERT_TRUE(server.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*server)->WaitForConnection(); });
  auto client = ConnectPipe(name, 2s);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(accepted.get().ok());
  PipeConn& conn = **server;

  uint8_t byte;
  // A deadline already in the past must end the read with a timeout although no data ever comes.
  conn.SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto late = conn.read(std::span(&byte, 1));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(ErrorKind::Timeout));
  EXPECT_EQ(late.error().text(), "i/o timeout");

  conn.SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  const auto started = std::chrono::steady_clock::now();
  auto timed = conn.read(std::span(&byte, 1));
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().is(ErrorKind::Timeout));
  // Shows that the read really waited. The bound is below 200 ms because the clock starts after
  // the deadline was set and timers are coarse.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

  // An empty time point removes the deadline. With the expired one still set, the next read would
  // end in a timeout instead of waiting for Close.
  conn.SetReadDeadline({});
  auto waiting = std::async(std::launch::async, [&] { return conn.read(std::span(&byte, 1)); });
  // Gives the other thread time to enter its read, so that Close meets a pending operation.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(conn.Close().ok());
  auto ended = waiting.get();
  ASSERT_FALSE(ended.ok());
  // A read cut short by our own Close ends like a normal end of stream; operations started
  // afterwards get the "closed" text instead.
  EXPECT_TRUE(ended.error().is(ErrorKind::EndOfStream)) << ended.error().text();

  auto afterClose = writeText(conn, "x");
  ASSERT_FALSE(afterClose.ok());
  EXPECT_EQ(afterClose.error().text(), "命名管道已关闭");
  // Closing twice is allowed and reports success again.
  EXPECT_TRUE(conn.Close().ok());
  EXPECT_EQ(conn.WaitForConnection().error().text(), "命名管道已关闭");
}

TEST(Win32Pipe, CloseEndsAConnectionWait) {
  auto server = CreateServicePipe(uniqueName());
  ASSERT_TRUE(server.ok());
  auto waiting = std::async(std::launch::async, [&] { return (*server)->WaitForConnection(); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*server)->Close().ok());
  auto result = waiting.get();
  ASSERT_FALSE(result.ok());
  // Unlike a pending read, a pending connection wait ended by Close reports the "closed" text, not
  // the end of the stream.
  EXPECT_EQ(result.error().text(), "命名管道已关闭");
}

TEST(Win32Pipe, NothingServingTheNameIsNotFound) {
  auto client = ConnectPipe(uniqueName());
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().is(ErrorKind::NotFound)) << client.error().text();
}

}  // namespace
}  // namespace zundra::platform
