// The service pipe client against a real socket served by a small server that speaks the framing.
#include "client/service_pipe_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/framing.h"
#include "platform/pipe.h"
#include "support/pipe_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

// The server and all the connect calls share this name, which is how a client finds the server of
// its test.
constexpr std::string_view kName = "svc";

// One framed message's bytes, as a server would send them.
std::string framed(std::string_view body) {
  // The prefix is the body length in four bytes, lowest first: a body of 300 bytes, 0x12C, starts
  // with 2C 01 00 00.
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>((n >> 24) & 0xff)};
  return out.append(body);
}

// The answer a service gives: the request's id echoed, success.
std::string echoAnswer(const std::string& requestText) {
  ServiceRequest request;
  // An undecodable request gives "", on which serve() closes the pipe, so the client gets an error
  // instead of waiting for an answer.
  if (!decodeJson(requestText, request)) return "";
  ServiceResponse answer;
  answer.requestId = request.requestId;
  answer.success = true;
  return framed(encodeJson(answer));
}

// Serves one client on the service pipe: `reply` turns each request's text into the bytes
// written back (sent raw, so broken frames can be sent too); "" ends the connection without
// an answer.
class FramingServer {
 public:
  using Reply = std::function<std::string(const std::string& requestText)>;

  // Creates the pipe before the thread starts, so a client may connect as soon as the constructor
  // returns. If creation fails, the test is marked failed, pipe_ stays null and no thread runs.
  explicit FramingServer(Reply reply = echoAnswer) : reply_(std::move(reply)) {
    auto pipe = platform::CreateServicePipe(kName);
    if (!pipe) {
      ADD_FAILURE() << pipe.error().text();
      return;
    }
    pipe_ = std::move(pipe).value();
    thread_ = std::jthread([this] { serve(); });
  }
  ~FramingServer() {
    // serve() watches no stop token, so closing the pipe is what ends a wait for a client or a
    // frame. The thread is joined afterwards, when the members are destroyed.
    if (pipe_) (void)pipe_->Close();
  }

  // Returns a copy, because the serving thread may append while the test reads.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    if (!pipe_->WaitForConnection()) return;
    for (;;) {
      auto text = ReadFrame(*pipe_);
      // A client that hangs up ends the loop here, which is the normal way out.
      if (!text) return;
      {
        // The request is recorded before the answer goes out, so a test that holds an answer will
        // find its request in the list.
        std::lock_guard lock(mu_);
        requests_.push_back(*text);
      }
      // Runs without the lock, so a reply that sleeps doesn't hold up requests().
      const std::string bytes = reply_(*text);
      if (bytes.empty()) {
        (void)pipe_->Close();
        return;
      }
      if (!pipe_->write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})) return;
    }
  }

  Reply reply_;
  std::unique_ptr<platform::PipeConn> pipe_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last so that it is destroyed, and thereby joined, first: serve() uses all the members
  // above until it returns.
  std::jthread thread_;
};

class ServicePipeClientTest : public ::testing::Test {
 protected:
  ServicePipeClient connect() {
    auto client = ServicePipeClient::connect(5s, kName);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and can't be used
    // in a function that returns one.
    EXPECT_TRUE(client.ok()) << client.error().text();
    return std::move(client).value();
  }

  // As a fixture member it exists before the test body creates a pipe and outlives the servers and
  // clients local to that body.
  testing::TempPipeDir dir_;
};

// Calls every command in the table over one connection and compares what the server received with
// a request built by hand. The expected request starts from defaults and gets only the fields its
// row sets, so a field sent by mistake fails the comparison as surely as a missing one.
TEST_F(ServicePipeClientTest, EachCommandSendsItsCodeAndFieldsUnderAFreshId) {
  FramingServer server;
  ServicePipeClient client = connect();
  NodeRecord node;
  node.id = "1";
  node.host = "127.0.0.1";
  ProfileSettings settings;
  settings.windowsPerNode = 3;
  struct Case {
    const char* name;
    std::function<Result<ServiceResponse>(ServicePipeClient&)> call;
    std::function<void(ServiceRequest&)> expect;  // fills the fields the command carries
  };
  const Case cases[] = {
      {"GetSnapshot", [](auto& c) { return c.GetSnapshot(); },
       [](ServiceRequest& r) { r.command = ServiceCommand::GetSnapshot; }},
      {"SaveNodes", [&](auto& c) { return c.SaveNodes({node}); },
       [&](ServiceRequest& r) {
         r.command = ServiceCommand::SaveNodes;
         r.nodes = std::vector<NodeRecord>{node};
       }},
      {"SaveNodes empty", [](auto& c) { return c.SaveNodes({}); },
       [](ServiceRequest& r) {
         r.command = ServiceCommand::SaveNodes;
         r.nodes = std::vector<NodeRecord>{};  // an empty list, not an absent one
       }},
      {"SaveSettings", [&](auto& c) { return c.SaveSettings(settings); },
       [&](ServiceRequest& r) {
         r.command = ServiceCommand::SaveSettings;
         r.settings = settings;
       }},
      {"Activate", [](auto& c) { return c.Activate(); }, [](ServiceRequest& r) { r.command = ServiceCommand::Activate; }},
      {"Deactivate", [](auto& c) { return c.Deactivate(); },
       [](ServiceRequest& r) { r.command = ServiceCommand::Deactivate; }},
      {"TestNodes", [](auto& c) { return c.TestNodes({"2", "5"}); },
       [](ServiceRequest& r) {
         r.command = ServiceCommand::TestNodes;
         r.nodeIds = {"2", "5"};
       }},
      {"ResolveProcess", [](auto& c) { return c.ResolveProcess(4242); },
       [](ServiceRequest& r) {
         r.command = ServiceCommand::ResolveProcess;
         r.processId = 4242;
       }},
      {"RepairNetwork", [](auto& c) { return c.RepairNetwork(true); },
       [](ServiceRequest& r) {
         r.command = ServiceCommand::RepairNetwork;
         r.toggleIpv6 = true;
       }},
      {"RepairNetwork without IPv6", [](auto& c) { return c.RepairNetwork(); },
       [](ServiceRequest& r) { r.command = ServiceCommand::RepairNetwork; }},
      {"Shutdown", [](auto& c) { return c.Shutdown(); }, [](ServiceRequest& r) { r.command = ServiceCommand::Shutdown; }},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.call(client);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    ServiceRequest sent;
    // The server has stored the request by now because the answer has arrived. The copied list
    // lives until this statement ends, long enough for decoding.
    ASSERT_TRUE(decodeJson(server.requests().back(), sent).ok());
    ServiceRequest expected;
    expected.version = ProtocolVersion;
    // The id can't be known in advance, so it is copied over here, and its length, its echo in the
    // answer and its uniqueness are checked separately.
    expected.requestId = sent.requestId;
    c.expect(expected);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(sent.requestId.size(), 32u);
    EXPECT_EQ(answer->requestId, sent.requestId);
    EXPECT_TRUE(answer->success);
    ids.push_back(sent.requestId);
  }
  // Sorting puts equal ids side by side, where adjacent_find can see them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "request ids repeat";
}

TEST_F(ServicePipeClientTest, RoundTripsSendRequestsAsGivenOnOneConnection) {
  // Text that starts with {"raw gets an answer that isn't JSON, which shows that roundTripText
  // returns the body without decoding it.
  FramingServer server([](const std::string& text) {
    return text.starts_with("{\"raw") ? framed("raw answer") : echoAnswer(text);
  });
  ServicePipeClient client = connect();
  ServiceRequest request;
  // Only the id and the command are set: the id must be kept, not replaced by a fresh one, and the
  // version is left at its default.
  request.requestId = "mine";
  request.command = ServiceCommand::ResolveProcess;
  auto answer = client.roundTrip(request);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->requestId, "mine");

  auto text = client.roundTripText("{\"raw\":1}");
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, "raw answer");

  ServiceRequest sent;
  // FramingServer accepts a single connection, so two recorded requests mean both calls used it.
  // The check also guards the indexing below.
  ASSERT_EQ(server.requests().size(), 2u);
  ASSERT_TRUE(decodeJson(server.requests()[0], sent).ok());
  EXPECT_EQ(sent.version, ProtocolVersion) << "version 0 goes out as the current version";
  EXPECT_EQ(sent.requestId, "mine");
  EXPECT_EQ(server.requests()[1], "{\"raw\":1}");
}

TEST_F(ServicePipeClientTest, ConnectTriesAgainUntilTheServiceAppearsOrTheWaitEnds) {
  // With no time to wait, the failed attempt is reported as NotFound. The bounded wait below keeps
  // that kind when it runs out, instead of turning into a timeout.
  auto once = ServicePipeClient::connect(0ms, kName);
  ASSERT_FALSE(once.ok());
  EXPECT_TRUE(once.error().is(ErrorKind::NotFound)) << once.error().text();

  auto bounded = ServicePipeClient::connect(200ms, kName);
  ASSERT_FALSE(bounded.ok());
  EXPECT_TRUE(bounded.error().is(ErrorKind::NotFound)) << bounded.error().text();

  // Declared before the thread that fills it, so it still exists while that thread runs.
  std::unique_ptr<FramingServer> server;
  std::jthread starter([&] {
    // Holds the server back so that connect first finds no pipe and has to try again.
    std::this_thread::sleep_for(150ms);
    server = std::make_unique<FramingServer>();
  });
  auto late = ServicePipeClient::connect(30s, kName);
  // The client can connect while the server's constructor is still running, before the pointer is
  // set. Joining here makes sure the server is complete before it is used.
  starter.join();
  ASSERT_TRUE(late.ok()) << late.error().text();
  EXPECT_TRUE(late->GetSnapshot().ok());
}

TEST_F(ServicePipeClientTest, BrokenOrMissingAnswersAreErrors) {
  // A row pairs a faulty reply with the error the client must report. Only the start of the text
  // is compared, which leaves room for details after it. Rows with 0ms expect the fault's own
  // error and not Timeout, so zero must not act as a limit that expires at once.
  struct Case {
    const char* name;
    FramingServer::Reply reply;
    std::chrono::milliseconds timeout;
    ErrorKind kind;
    std::string_view textStart;
  };
  const Case cases[] = {
      {"closed without an answer", [](const std::string&) { return std::string(); }, 0ms, ErrorKind::EndOfStream, "EOF"},
      {"zero length", [](const std::string&) { return std::string(4, '\0'); }, 0ms, ErrorKind::Generic,
       kMessageLengthInvalid},
      {"not a response", [](const std::string&) { return framed("[1]"); }, 0ms, ErrorKind::Generic,
       kMessageContentInvalid},
      {"silent past the time limit",
       [](const std::string&) {
         // Far longer than the client's 100ms limit, so the timeout comes first. The server's
         // destructor still has to wait for this sleep to end.
         std::this_thread::sleep_for(2s);
         return framed("{}");
       },
       100ms, ErrorKind::Timeout, "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a new server and connection, because a broken exchange may leave the old one
    // unusable.
    FramingServer server(c.reply);
    ServicePipeClient client = connect();
    client.setTimeout(c.timeout);
    auto answer = client.GetSnapshot();
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().is(c.kind)) << answer.error().text();
    EXPECT_TRUE(answer.error().text().starts_with(c.textStart)) << answer.error().text();
  }
}

}  // namespace
}  // namespace zundra
