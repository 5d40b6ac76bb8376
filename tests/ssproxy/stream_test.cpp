/*
 * Runs encrypted streams through in-memory connections. A writer from NewConn sends a
 * random-access-free sequence of salt and sealed chunks, and the recorded bytes become the input
 * of a reader with the same method and password. Other tests use StreamSealer and StreamOpener
 * directly; both work from a shared StreamKey, and the sealer needs start before it seals. A chunk
 * is an 18-byte sealed length, the payload and a 16-byte tag, and uses up two nonces, so both ends
 * must handle chunks in the same order.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "ssproxy/conn.h"
#include "ssproxy/kdf.h"
#include "ssproxy/stream_codec.h"
#include "support/memory_conn.h"

namespace zundra::ssproxy {
namespace {

using zundra::testing::MemoryConn;

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; a single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A view, not a copy: the string must stay alive while the span is used.
std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 7 term stretches the repeat length from 256 to 896 bytes. 16383 is not a multiple of
  // that, so swapped or shifted chunks would show up in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// Dereferences without a check, so the name must be a supported one.
MethodSpec method(std::string_view name) { return *LookupMethod(name); }

std::unique_ptr<ssConn> reader(std::string wire, std::string_view name, std::string_view password, size_t piece = 1 << 20) {
  return NewConn(std::make_unique<MemoryConn>(std::move(wire), piece), method(name), password);
}

// Reads until an error; returns the bytes and the error that ended the stream.
std::pair<std::string, Error> drain(ssConn& conn, size_t bufferSize = 4096) {
  std::string out;
  std::vector<uint8_t> buf(bufferSize);
  for (;;) {
    auto n = conn.read(buf);
    // A normal end arrives as an error too, so this is the loop's only way out. The bytes gathered
    // so far are returned with it.
    if (!n) return {out, n.error()};
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Streams made by an independent implementation of the format: "hello", an empty chunk, "world!".
TEST(ShadowsocksStream, ReadsStreamsOfAnotherImplementation) {
  struct Case {
    const char* method;
    const char* wire;
  };
  const Case cases[] = {
      {"aes-128-gcm",
       "000102030405060708090a0b0c0d0e0f9d0e4d276f884b72429e012d4fba8a8c89e2d7e076643fa69e516e4be4a9347d0b1d46a0b24398"
       "8393b5b8789c3e8b1d8f7a32de398dfeca50dad7415ac7a750b290279934ce6737eb2f6b0d2c0dd2da53a628962779dd1bcfd4b58cb67f"
       "2c6933594b62138f4cca6040893fb4c4063f5d"},
      {"aes-256-gcm",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0ec3079dbcfe3f2bdad65aad3421eac294fd4014319b5b"
       "1da004fa4d1c96e9597a24aa44e9d924fd25fbc8338d223e78ce8d426e18aa74071fb1590b26486016e2d2c650e47ba6e82193eb34be51"
       "4333d2162da787728e34093dbed4fc003a0995c91feb7c861697d340da9324eb16f75c"},
      {"chacha20-ietf-poly1305",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fa2dbe288f8f16c98d9ed947f859921fede74a1396d6b8f"
       "6c4b728ce11e80bc46f6c23e8606a485e7a4f10dcef7361da5cd15265bc810e848c44df5bedafefe0eb7b04264de3e1897a6e9b2c014a9"
       "34ef1c454bfcdce81d2e040edfc87f2c79ceb5dad96f2561eea6037301e9fe6279c403"},
  };
  for (const auto& c : cases) {
    // One byte at a time forces the salt, the length blocks and the payloads to be put together
    // from many reads; the result must not depend on how the wire is cut.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      auto conn = reader(unhex(c.wire), c.method, "kat-pass", piece);
      auto [text, end] = drain(*conn);
      // The empty chunk in the middle adds nothing to the text and must not be taken for the end
      // of the stream.
      EXPECT_EQ(text, "helloworld!") << c.method << " piece " << piece;
      EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << c.method << ": " << end.text();
    }
  }
}

TEST(ShadowsocksStream, RoundTripsEveryMethodAcrossChunkBoundaries) {
  const char* methods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305"};
  for (const char* name : methods) {
    // A writer puts at most 16383 bytes in a chunk. So 16383 just fills one, 16384 needs a second
    // chunk of one byte, and 100000 gives six full chunks and one of 1702.
    for (size_t size : {size_t{1}, size_t{16383}, size_t{16384}, size_t{100000}}) {
      auto sink = std::make_unique<MemoryConn>();
      // The writer takes over the connection, so this plain pointer is kept to read what was
      // written. It is valid only while the writer lives.
      MemoryConn* wire = sink.get();
      auto writer = NewConn(std::move(sink), method(name), "round-trip");
      std::string data = pattern(size);
      auto n = writer->write(bytesOf(data));
      ASSERT_TRUE(n.ok()) << n.error().text();
      // The count is of plain bytes, without salt, lengths and tags.
      EXPECT_EQ(*n, size);
      auto in = reader(wire->written(), name, "round-trip", 1000);
      auto [text, end] = drain(*in, 3000);
      EXPECT_EQ(text, data) << name << " " << size;
      EXPECT_TRUE(end.is(ErrorKind::EndOfStream)) << end.text();
    }
  }
}

TEST(ShadowsocksStream, CutsWritesIntoChunksWithConsecutiveNonces) {
  auto sink = std::make_unique<MemoryConn>();
  MemoryConn* wire = sink.get();
  auto writer = NewConn(std::move(sink), method("aes-256-gcm"), "chunks");
  std::string data = pattern(40000);
  ASSERT_TRUE(writer->write(bytesOf(data)).ok());

  // The salt goes out by itself, then one write per chunk.
  ASSERT_EQ(wire->writes.size(), 4u);
  EXPECT_EQ(wire->writes[0].size(), 32u);
  // The extra 34 bytes are the 2-byte length, its 16-byte tag and the 16-byte tag of the payload.
  EXPECT_EQ(wire->writes[1].size(), 16383u + 34);
  EXPECT_EQ(wire->writes[2].size(), 16383u + 34);
  // 40000 minus two full chunks of 16383 leaves 7234.
  EXPECT_EQ(wire->writes[3].size(), 7234u + 34);

  StreamKey key(method("aes-256-gcm"), evpBytesToKey("chunks", 32));
  StreamOpener opener(key);
  // The opener takes a writable span, so it works on a copy and leaves the recorded writes alone.
  std::string wireBytes = wire->written();
  std::span<uint8_t> rest(reinterpret_cast<uint8_t*>(wireBytes.data()), wireBytes.size());
  std::vector<size_t> payloads;
  for (;;) {
    auto step = opener.next(rest);
    ASSERT_NE(step.kind, StreamOpener::Kind::Failed) << step.error.text();
    // Consumed bytes must never be offered again, because the nonce has already moved past them.
    rest = rest.subspan(step.consumed);
    if (step.kind == StreamOpener::Kind::NeedMore) break;
    payloads.push_back(step.payload.size());
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(payloads, (std::vector<size_t>{16383, 16383, 7234}));
  EXPECT_EQ(opener.nonceValue(), 6u);  // nonces 0 to 5 were used
}

TEST(ShadowsocksStream, FirstEmptyWriteSendsTheSaltAlone) {
  auto sink = std::make_unique<MemoryConn>();
  MemoryConn* wire = sink.get();
  auto writer = NewConn(std::move(sink), method("aes-128-gcm"), "p");
  // An empty write is not a no-op on a fresh stream: it sends the 16-byte salt, but no chunk.
  ASSERT_TRUE(writer->write({}).ok());
  ASSERT_EQ(wire->writes.size(), 1u);
  EXPECT_EQ(wire->writes[0].size(), 16u);
  ASSERT_TRUE(writer->write({}).ok());
  // Once the salt is out, an empty write puts nothing on the wire, not even an empty chunk.
  EXPECT_EQ(wire->writes.size(), 1u);
}

// A salt whose write failed was not sent: the next write sends it before its chunk, so the peer
// can still read the stream.
TEST(ShadowsocksStream, SaltIsResentAfterItsWriteFailed) {
  class FailsFirstWrites : public MemoryConn {
   public:
    explicit FailsFirstWrites(int failures) : failures_(failures) {}
    Result<size_t> write(std::span<const uint8_t> data) override {
      // A failed write never reaches MemoryConn, so the recorded writes hold only what a peer
      // would have received.
      if (failures_-- > 0) return Error("write: resource temporarily unavailable");
      return MemoryConn::write(data);
    }

   private:
    int failures_;
  };
  // The failing write is tried with and without data, and twice in a row, since each of these
  // could wrongly mark the salt as sent.
  const std::pair<std::string, int> cases[] = {{"", 1}, {"first", 1}, {"first", 2}};
  for (const auto& [firstWrite, failures] : cases) {
    auto sink = std::make_unique<FailsFirstWrites>(failures);
    MemoryConn* wire = sink.get();
    auto writer = NewConn(std::move(sink), method("aes-128-gcm"), "salt");
    for (int i = 0; i < failures; ++i) EXPECT_FALSE(writer->write(bytesOf(firstWrite)).ok());
    ASSERT_TRUE(writer->write(bytesOf("after")).ok());
    EXPECT_EQ(wire->writes.at(0).size(), 16u) << "the salt leads the stream";
    auto in = reader(wire->written(), "aes-128-gcm", "salt", 1000);
    // The data of a failed write is reported as lost, not kept for later, so "first" must not
    // appear. That "after" can be read also shows that the salt and nonces on the wire fit a fresh
    // reader.
    EXPECT_EQ(drain(*in, 100).first, "after") << firstWrite << " " << failures;
  }
}

// A peer may send chunks up to 65535 bytes; reads into small buffers hand the rest out later
// without touching the connection.
TEST(ShadowsocksStream, DeliversLargeChunksAcrossSmallReads) {
  StreamKey key(method("chacha20-ietf-poly1305"), evpBytesToKey("big", 32));
  // A writer from NewConn would cut the data at 16383 bytes, so the larger chunk is made with the
  // sealer itself.
  StreamSealer sealer(key);
  std::string wire(32, '\0');
  ASSERT_TRUE(sealer.start({reinterpret_cast<uint8_t*>(wire.data()), 32}).ok());
  std::string data = pattern(20000);
  // sealChunk works in place: 18 bytes are left in front for the sealed length and 16 behind for
  // the tag, so 20000 bytes of data make a chunk of 20034.
  std::string chunk(18, '\0');
  chunk += data;
  chunk.append(16, '\0');
  ASSERT_TRUE(sealer.sealChunk({reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()}).ok());
  wire += chunk;

  auto conn = NewConn(std::make_unique<MemoryConn>(wire), method("chacha20-ietf-poly1305"), "big");
  // Large enough for any chunk, so one read must return the whole payload.
  std::vector<uint8_t> buf(65536);
  auto n = conn->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20000u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 20000), data);

  auto again = NewConn(std::make_unique<MemoryConn>(wire), method("chacha20-ietf-poly1305"), "big");
  auto* againRaw = dynamic_cast<MemoryConn*>(&again->unwrap());
  std::string got;
  std::vector<uint8_t> small(1500);
  while (got.size() < data.size()) {
    auto m = again->read(small);
    ASSERT_TRUE(m.ok());
    got.append(small.begin(), small.begin() + static_cast<long>(*m));
    // Holds from the first read on: the whole chunk is fetched at once, and the remaining reads,
    // at least 13 more of 1500 bytes, are served from what is kept.
    EXPECT_EQ(againRaw->consumed(), wire.size());
  }
  EXPECT_EQ(got, data);
}

TEST(ShadowsocksStream, ReportsDamageAndEndsAsTheyHappen) {
  auto sink = std::make_unique<MemoryConn>();
  MemoryConn* wire = sink.get();
  auto writer = NewConn(std::move(sink), method("aes-128-gcm"), "right");
  std::string data = pattern(100);
  ASSERT_TRUE(writer->write(bytesOf(data)).ok());
  const std::string good = wire->written();  // 16 salt + 18 + 100 + 16

  std::string badPayload = good;
  // Skips the 16-byte salt and the 18-byte length block and flips one bit in the payload. The
  // length still opens, so the error must name the payload.
  badPayload[16 + 18 + 5] ^= 1;

  struct Case {
    const char* what;
    std::string wire;
    std::string password;
    std::string text;
    ErrorKind kind;
  };
  // A stream that stops between chunks ends with EOF, one that stops inside a block with an
  // unexpected EOF. The cuts fall in the salt (10 of 16 bytes), in the length block (4 of 18) and
  // in the payload with its tag (26 of 116). A wrong password shows at the length block, the first
  // thing to be authenticated.
  const Case cases[] = {
      {"wrong password", good, "wrong", "SS 解密封包长度失败: message authentication failed", ErrorKind::Generic},
      {"damaged payload", badPayload, "right", "SS 解密载荷失败: message authentication failed", ErrorKind::Generic},
      {"nothing at all", "", "right", "EOF", ErrorKind::EndOfStream},
      {"part of the salt", good.substr(0, 10), "right", "unexpected EOF", ErrorKind::UnexpectedEnd},
      {"part of a length block", good.substr(0, 20), "right", "unexpected EOF", ErrorKind::UnexpectedEnd},
      {"part of a payload", good.substr(0, 60), "right", "unexpected EOF", ErrorKind::UnexpectedEnd},
      {"whole stream", good, "right", "EOF", ErrorKind::EndOfStream},
  };
  for (const auto& c : cases) {
    auto conn = reader(c.wire, "aes-128-gcm", c.password);
    auto [text, end] = drain(*conn);
    EXPECT_EQ(end.text(), c.text) << c.what;
    EXPECT_EQ(end.kind(), c.kind) << c.what;
  }
}

// A sealer and an opener reset for the next stream key their kept ciphers again: each stream,
// made after switches between methods and passwords, reads back with fresh objects and with the
// reused opener, as the first did.
TEST(ShadowsocksStream, ResetStreamsKeyTheirCiphersAgain) {
  struct Case {
    const char* method;
    const char* password;
  };
  // The order matters: neighbouring rows with the same method change only the password, and others
  // come back to a cipher used earlier. A kept cipher that still held its old key would fail in
  // one of them.
  const Case cases[] = {{"aes-256-gcm", "one"},
                        {"aes-256-gcm", "two"},
                        {"chacha20-ietf-poly1305", "three"},
                        {"aes-128-gcm", "four"},
                        {"xchacha20-ietf-poly1305", "five"},
                        {"chacha20-ietf-poly1305", "six"},
                        {"chacha20-ietf-poly1305", "seven"},
                        {"xchacha20-ietf-poly1305", "eight"},
                        {"xchacha20-ietf-poly1305", "nine"}};
  const std::string data = pattern(20000);
  StreamKey key(method(cases[0].method), evpBytesToKey(cases[0].password, method(cases[0].method).KeyLen));
  StreamSealer sealer(key);
  StreamOpener opener(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.password);
    // The key is changed in place, and sealer and opener pick it up on reset. Both resets must
    // therefore follow the change and come before the next start or next call.
    key.method = method(c.method);
    const auto master = evpBytesToKey(c.password, key.method.KeyLen);
    // Only KeyLen bytes are replaced. With aes-128-gcm that is 16, so anything stored behind them
    // must not influence the stream.
    std::copy(master.begin(), master.end(), key.master.begin());
    sealer.reset();
    opener.reset();

    std::string wire(sealer.saltSize(), '\0');
    // Writes the new salt into wire and has to come before seal, as the stream's key depends on
    // that salt.
    ASSERT_TRUE(sealer.start({reinterpret_cast<uint8_t*>(wire.data()), wire.size()}).ok());
    std::string sealed(StreamSealer::sealedSize(data.size()), '\0');
    ASSERT_TRUE(sealer.seal(bytesOf(data), {reinterpret_cast<uint8_t*>(sealed.data()), sealed.size()}).ok());
    wire += sealed;

    // A fresh reader checks the sealer on its own, so a mistake made alike by the reused sealer
    // and opener cannot hide.
    auto fresh = reader(wire, c.method, c.password);
    EXPECT_EQ(drain(*fresh).first, data);

    std::string copy = wire;
    std::span<uint8_t> rest(reinterpret_cast<uint8_t*>(copy.data()), copy.size());
    std::string opened;
    for (;;) {
      auto step = opener.next(rest);
      ASSERT_NE(step.kind, StreamOpener::Kind::Failed) << step.error.text();
      rest = rest.subspan(step.consumed);
      if (step.kind == StreamOpener::Kind::NeedMore) break;
      opened.append(step.payload.begin(), step.payload.end());
    }
    EXPECT_EQ(opened, data);
  }
}

TEST(NonceCounter, CountsLittleEndianAcrossBytes) {
  NonceCounter n(12);
  // The lowest byte comes first: after 256 steps it is back to 0 and the second byte holds 1.
  for (int i = 0; i < 256; ++i) n.advance();
  std::vector<uint8_t> got(n.data(), n.data() + 12);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // 256 + 65280 + 5 = 65541, which is 0x010005. Passing 65536 carries through two bytes at once
  // and leaves 5, 0, 1.
  for (int i = 0; i < 65280 + 5; ++i) n.advance();
  got.assign(n.data(), n.data() + 12);
  EXPECT_EQ(got, (std::vector<uint8_t>{5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(n.value(), 65536u + 5);
}

}  // namespace
}  // namespace zundra::ssproxy
