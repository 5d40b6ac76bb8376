// A stand-in for an intercepted program: prints its id, then runs one socket operation per line
// of standard input and answers each with one line:
//   tcp IP PORT         connect, then the first line the peer sends → "ok LINE" / "err ENAME"
//   peer IP PORT        connect, then the peer address the socket reports → "ok IP:PORT"
//   udp IP PORT         one unconnected datagram → "ok" / "err ENAME"
//   udpecho IP PORT N   N patterned bytes on an unconnected socket, then the reply (3 s at most)
//                       → "ok FROM N" when the same bytes came back from FROM (IP:PORT)
//   udpconn IP PORT N   the same on a connected socket → "ok FROM N PEER" (PEER: getpeername)
//   udptwo IP PORT IP2 PORT2   one unconnected socket sends "a" to the first and "b" to the
//                       second → "ok a@FROM b@FROM" in the order the replies came
//   fork OP IP PORT     the same, run by a forked child (no new program) → the child's answer
//   open IP PORT        connect and keep the connection → "ok" / "err ENAME"
//   send TEXT           TEXT on the kept connection, then as many bytes back → "ok BYTES"
//   close               closes the kept connection → "ok"
//   giveup IP PORT      connect and close at once, nothing sent → "ok" / "err ENAME"
// With arguments, they are run as one operation before the first line is read (a program
// whose first act is to connect).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string failure() { return std::string("err ") + strerrorname_np(errno); }

bool address(const std::string& ip, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

std::string run(const std::string& op, const std::string& ip, int port) {
  sockaddr_in to{};
  if (!address(ip, port, to)) return "err bad address";
  const bool tcp = op != "udp";
  int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return failure();
  std::string answer;
  if (!tcp) {
    answer = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? "ok" : failure();
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    answer = failure();
  } else if (op == "peer") {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = {};
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    answer = std::string("ok ") + text + ":" + std::to_string(ntohs(peer.sin_port));
  } else {
    std::string line;
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line.push_back(c);
    answer = n < 0 ? failure() : (line.empty() ? "err no answer" : "ok " + line);
  }
  ::close(fd);
  return answer;
}

std::string addressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

int udpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval wait{3, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// One reply: "FROM" and its bytes, or "err ...".
std::string receiveFrom(int fd, std::string* bytes) {
  static char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return failure();
  bytes->assign(buf, static_cast<size_t>(n));
  return addressText(from);
}

std::string patterned(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 31 + (i >> 8));
  return out;
}

std::string udpExchange(bool connected, const std::string& ip, int port, size_t size) {
  sockaddr_in to{};
  if (!address(ip, port, to)) return "err bad address";
  int fd = udpSocket();
  if (fd < 0) return failure();
  const std::string payload = patterned(size);
  std::string answer;
  ssize_t sent = -1;
  if (connected) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) sent = ::send(fd, payload.data(), size, 0);
  } else {
    sent = ::sendto(fd, payload.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::string reply;
  if (sent != static_cast<ssize_t>(size)) {
    answer = failure();
  } else if (std::string from = receiveFrom(fd, &reply); from.rfind("err", 0) == 0) {
    answer = from;
  } else if (reply != payload) {
    answer = "err other bytes (" + std::to_string(reply.size()) + ") from " + from;
  } else {
    answer = "ok " + from + " " + std::to_string(size);
    if (connected) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      answer += " " + addressText(peer);
    }
  }
  ::close(fd);
  return answer;
}

std::string udpTwoPeers(const std::string& ip1, int port1, const std::string& ip2, int port2) {
  sockaddr_in first{}, second{};
  if (!address(ip1, port1, first) || !address(ip2, port2, second)) return "err bad address";
  int fd = udpSocket();
  if (fd < 0) return failure();
  std::string answer = "ok";
  if (::sendto(fd, "a", 1, 0, reinterpret_cast<sockaddr*>(&first), sizeof first) != 1 ||
      ::sendto(fd, "b", 1, 0, reinterpret_cast<sockaddr*>(&second), sizeof second) != 1)
    answer = failure();
  for (int i = 0; i < 2 && answer.rfind("ok", 0) == 0; ++i) {
    std::string bytes;
    std::string from = receiveFrom(fd, &bytes);
    answer = from.rfind("err", 0) == 0 ? from : answer + " " + bytes + "@" + from;
  }
  ::close(fd);
  return answer;
}

std::string runInChild(const std::string& op, const std::string& ip, int port) {
  int fds[2];
  if (::pipe(fds) != 0) return failure();
  pid_t child = ::fork();
  if (child == 0) {
    std::string answer = run(op, ip, port);
    (void)::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

int gKept = -1;  // the connection of "open"

std::string openKept(const std::string& ip, int port, bool giveUp) {
  sockaddr_in to{};
  if (!address(ip, port, to)) return "err bad address";
  if (gKept >= 0) ::close(gKept);
  gKept = ::socket(AF_INET, SOCK_STREAM, 0);
  if (gKept < 0) return failure();
  std::string answer = ::connect(gKept, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? "ok" : failure();
  if (giveUp || answer != "ok") {
    ::close(gKept);
    gKept = -1;
  }
  return answer;
}

std::string sendKept(const std::string& text) {
  if (gKept < 0) return "err no connection";
  if (::write(gKept, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return failure();
  std::string back(text.size(), '\0');
  size_t got = 0;
  while (got < back.size()) {
    ssize_t n = ::read(gKept, back.data() + got, back.size() - got);
    if (n < 0) return failure();
    if (n == 0) return "err closed after " + std::to_string(got);
    got += static_cast<size_t>(n);
  }
  return "ok " + back;
}

std::string runLine(const std::string& line) {
  std::istringstream in(line);
  std::string op, ip;
  int port = 0;
  bool forked = false;
  if (line.rfind("send ", 0) == 0) return sendKept(line.substr(5));
  if (line == "close") {
    if (gKept >= 0) ::close(gKept);
    gKept = -1;
    return "ok";
  }
  if (in >> op && op == "fork") forked = static_cast<bool>(in >> op);
  if (!(in >> ip >> port)) return "err bad command";
  if (op == "udpecho" || op == "udpconn") {
    size_t size = 0;
    if (!(in >> size)) return "err bad command";
    return udpExchange(op == "udpconn", ip, port, size);
  }
  if (op == "open" || op == "giveup") return openKept(ip, port, op == "giveup");
  if (op == "udptwo") {
    std::string ip2;
    int port2 = 0;
    if (!(in >> ip2 >> port2)) return "err bad command";
    return udpTwoPeers(ip, port, ip2, port2);
  }
  return forked ? runInChild(op, ip, port) : run(op, ip, port);
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << ::getpid() << std::endl;
  if (argc == 4) std::cout << run(argv[1], argv[2], std::atoi(argv[3])) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << runLine(line) << std::endl;
  return 0;
}
