// A one-thread HTTP/1.1 server on 127.0.0.1 for the client tests: it records
// each request and answers every one with the same canned reply, optionally
// late, without a length, without end, with headers of its own, after a hook
// of the test, or over TLS with a self-signed certificate; and a port where
// nobody listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavren::testing {

struct StubReply {
  int status = 200;
  std::string body;
  bool chunked = false;                 // no Content-Length; the body in chunks
  std::chrono::milliseconds delay{0};   // wait before answering, or until the client hangs up
  std::vector<std::string> headers{};   // more header lines ("Location: ...")
  // The body sent again and again until the client hangs up: in chunks, or
  // under a Content-Length of 8 GiB.
  bool endless = false;
  // Called on the server's thread once a request is read, before the answer:
  // for a test whose stand-in clock lets a slow service's time pass at once.
  std::function<void()> on_request{};
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class StubServer {
 public:
  explicit StubServer(StubReply reply, bool tls = false) : reply_(std::move(reply)) {
    if (tls) make_tls();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("stub server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~StubServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  std::string url() const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // The requests once `count` of them have arrived: for a client that gave
  // up before an answer, whose request the server may not have read yet
  // when the client returns. The bound is only a guard against a request
  // that never comes; then the requests seen are returned.
  std::vector<SeenRequest> requests_once(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::minutes(2), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  // One accepted connection, plain or TLS.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    long recv(char* buffer, int size) {
      return ssl != nullptr ? SSL_read(ssl, buffer, size) : ::recv(fd, buffer, static_cast<size_t>(size), 0);
    }
    bool send_all(const std::string& bytes) {
      size_t done = 0;
      while (done < bytes.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - done, 65536));
        const long n = ssl != nullptr ? SSL_write(ssl, bytes.data() + done, chunk)
                                      : ::send(fd, bytes.data() + done, static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      return true;
    }
  };

  void make_tls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Conn conn;
      conn.fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn.fd < 0) continue;
      // Only a client that stops half-way meets this limit; a slow one on a
      // loaded machine must not.
      timeval limit{60, 0};
      ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (ctx_ != nullptr) {
        conn.ssl = SSL_new(ctx_);
        SSL_set_fd(conn.ssl, conn.fd);
        if (SSL_accept(conn.ssl) == 1) handle(conn);
        SSL_free(conn.ssl);
      } else {
        handle(conn);
      }
      ::close(conn.fd);
    }
  }

  void handle(Conn& conn) {
    std::string in;
    char buffer[16384];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const long n = conn.recv(buffer, sizeof buffer);
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
    }
    SeenRequest request;
    const std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    request.method = first.substr(0, first.find(' '));
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    request.body = in.substr(head_end + 4);
    while (request.body.size() < length) {
      const long n = conn.recv(buffer, sizeof buffer);
      if (n <= 0) return;
      request.body.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(request);
    }
    arrived_.notify_all();
    if (reply_.on_request) reply_.on_request();
    if (!wait_before_answer(conn)) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply_.status) + " Stub\r\nContent-Type: application/json\r\n" +
                      "Connection: close\r\n";
    for (const std::string& line : reply_.headers) out += line + "\r\n";
    if (reply_.endless) {
      const std::string piece = reply_.body.empty() ? std::string(65536, 'x') : reply_.body;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      const std::string unit = reply_.chunked ? size + piece + "\r\n" : piece;
      out += reply_.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 8589934592\r\n\r\n";
      while (!stop_ && conn.send_all(out)) out = unit;
      return;
    }
    if (reply_.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < reply_.body.size(); at += 65536) {
        const std::string piece = reply_.body.substr(at, 65536);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\n\r\n" + reply_.body;
    }
    conn.send_all(out);
  }

  // False when the client hung up (or the server stops) before the delay ran out.
  bool wait_before_answer(const Conn& conn) {
    const auto until = std::chrono::steady_clock::now() + reply_.delay;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      pollfd p{conn.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return false;
    }
    return true;
  }

  StubReply reply_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nobody listens, for as long as the object lives:
// the port is bound but never listened on, so a connection is refused, and
// no other test running beside this one can be given it meanwhile (as it
// could a port that a server just closed).
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a closed port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // "127.0.0.1:<port>", the URL's part after the scheme.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tavren::testing
