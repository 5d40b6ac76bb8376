// The Linux interception's cost to everyone else and its reach: the time connect() takes for a
// process that is not a target, with the programs attached to its cgroup and without, and how
// soon a target program started after the policy is caught. Needs root; runs in a private
// network namespace and a cgroup of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proxyhost/linux/bpf_interception.h"
#include "support/child_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/test_cgroup.h"

namespace {

using Clock = std::chrono::steady_clock;

// The peer for every connect in this program. It takes each connection off the queue and closes it
// at once, so neither waiting connections nor descriptors pile up over the many thousands of
// connects a run makes.
struct Listener {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;

  // No port is set before bind, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last because it uses fd, and it holds this, so the object must stay where it was
  // built.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, zundra::testing::kPrivateTargetIP, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    });
  }
  // The order matters: stop is set first, then shutdown wakes an accept that is blocked, so the
  // loop sees the flag and join can return. Closing only after the join keeps the thread from
  // using a descriptor number that has been reused.
  ~Listener() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    ::close(fd);
  }
};

// Nanoseconds each connect() call took.
std::vector<double> timeConnects(int port, int count) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, zundra::testing::kPrivateTargetIP, &to.sin_addr);
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only connect() lies between the two clock readings; creating and closing the socket stay
    // outside.
    auto start = Clock::now();
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto took = Clock::now() - start;
    // Failed connects are left out, so the result can be shorter than count, or empty.
    if (rc == 0) out.push_back(std::chrono::duration<double, std::nano>(took).count());
    ::close(fd);
  }
  return out;
}

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number becomes 0: no connects are made and the figures print as 0.
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  // An empty string means success. The namespace comes first, since the listener's address has to
  // be bound inside it.
  if (std::string why = zundra::testing::enterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "bench_interception: %s\n", why.c_str());
    return 1;
  }
  zundra::testing::TestCgroup cgroup;
  if (std::string why = cgroup.enter(); !why.empty()) {
    std::fprintf(stderr, "bench_interception: %s\n", why.c_str());
    return 1;
  }
  Listener listener;

  std::printf("connect() of a process that is not a target, %d connects per round (median / mean, µs)\n", count);
  double addedMedian = 0;
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    // Each round measures both ways back to back, so slow drift of the machine weighs on both
    // sides alike.
    auto plain = timeConnects(listener.port, count);
    auto attached = zundra::BpfInterception::attach(cgroup.path(), 1, true);
    if (!attached) {
      std::fprintf(stderr, "bench_interception: %s\n", attached.error().text().c_str());
      return 1;
    }
    auto with = timeConnects(listener.port, count);
    // Destroys the interception, so the next round's first pass runs without it again.
    attached->reset();
    auto mean = [](const std::vector<double>& v) {
      double s = 0;
      for (double x : v) s += x;
      return v.empty() ? 0 : s / static_cast<double>(v.size());
    };
    std::printf("  round %d: not attached %.2f / %.2f   attached %.2f / %.2f   added %.2f (median)\n", round + 1,
                median(plain) / 1000, mean(plain) / 1000, median(with) / 1000, mean(with) / 1000,
                (median(with) - median(plain)) / 1000);
    // Each round adds a third of its difference, turned from nanoseconds to microseconds: 0.3, 0.6
    // and 0.9 µs sum to 0.6.
    addedMedian += (median(with) - median(plain)) / 1000 / rounds;
  }
  std::printf("  added by interception, median over rounds: %.2f µs\n", addedMedian);

  // A program named in the policy, started after it, whose first act is a connect: with
  // blocking on it must be refused every time.
  auto attached = zundra::BpfInterception::attach(cgroup.path(), 1, true);
  if (!attached || !(*attached)->setNames({"zundra-bench-target.exe"})) {
    std::fprintf(stderr, "bench_interception: cannot set up the name policy\n");
    return 1;
  }
  zundra::testing::TempDir dir;
  // The copy is named like the policy entry, less its .exe.
  const std::string program = dir.file("zundra-bench-target");
  std::filesystem::copy_file(ZUNDRA_CONNECT_PROBE, program);
  const int starts = 50;
  int caught = 0;
  std::vector<double> toFirstConnect;
  for (int i = 0; i < starts; ++i) {
    auto start = Clock::now();
    auto p = zundra::testing::ChildProcess::start(program, {"tcp", zundra::testing::kPrivateTargetIP,
                                                            std::to_string(listener.port)});
    // The probe's first line is read and dropped; the second is its connect result. A start that
    // fails here is not counted as caught but still belongs to the 50.
    if (!p || !p->readLine()) continue;
    auto answer = p->readLine();
    // Measured from before the process is created, so program start-up is part of the figure.
    toFirstConnect.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Only a refusal counts; a connect that succeeds or fails in another way is a miss.
    if (answer && *answer == "err ECONNREFUSED") ++caught;
    p->closeInput();
    p->wait();
  }
  std::printf("target program started after the policy: first connection caught in %d of %d starts; "
              "start to first (refused) connection median %.2f ms\n",
              caught, starts, median(toFirstConnect));
  return 0;
}
