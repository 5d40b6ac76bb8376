#pragma once
// A Conn over in-memory bytes: reads come from a fixed text (optionally in small pieces),
// writes are recorded one by one.

#include <string>
#include <vector>

#include "base/conn.h"
#include "support/memory_stream.h"

namespace zundra::testing {

class MemoryConn : public Conn {
 public:
  explicit MemoryConn(std::string input = {}, size_t chunk = 1 << 20) : reader_(std::move(input), chunk) {}
  Result<size_t> read(std::span<uint8_t> buffer) override { return reader_.read(buffer); }
  Result<size_t> write(std::span<const uint8_t> data) override {
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  Status close() override {
    closed = true;
    return {};
  }
  Status setDeadline(Deadline) override { return {}; }
  std::string remoteAddress() const override { return "memory"; }

  std::string written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  size_t consumed() const { return reader_.consumed(); }

  std::vector<std::string> writes;
  bool closed = false;

 private:
  MemoryReader reader_;
};

}  // namespace zundra::testing
