#include "server/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "server/commands/dispatcher.h"
#include "server/recovery.h"
#include "server/resp.h"
#include "server/state.h"

namespace lumarith::server {
namespace {

// Each connection belongs to one io_context run by one thread, so its
// handlers never run at once and need no strand; connections are spread
// over the contexts. Measured against one io_context shared by the pool
// with a strand per connection, this saves the cross-thread wake-ups that
// cost a third of the throughput of small requests.
using Executor = asio::io_context::executor_type;

// A connection given this long to finish its commands in flight and send
// their replies once the server stops; then it is closed regardless.
constexpr auto kDrainTime = std::chrono::seconds(10);
// Sending this much since the last buffer shrink lets a connection drop
// a large output buffer.
constexpr size_t kKeepOutput = 1 << 20;
// What a client past maxclients, or past the descriptors, is told.
constexpr char kClientsFull[] = "-ERR max number of clients reached\r\n";
// Waits between accepts that fail and refuse no client, doubling from the
// first to the last. Out of descriptors, accept fails whether or not a
// client waits, so the last wait is also how long a client may wait to be
// refused.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptRetryLast = std::chrono::milliseconds(250);
// A run of failed accepts is logged when it starts and then at most this
// often.
constexpr auto kAcceptLogEvery = std::chrono::seconds(30);
// Clients refused with the spare descriptor in one go, at most.
constexpr int kRefuseBatch = 64;

// What every connection shares; outlives the server object, since
// connections held by handlers the io_context drops at its destruction
// may go last.
struct Shared {
  ServerConfig config;
  ServerStats stats;
  ClientRegistry clients;
  ScanCursors cursors;
  ServerContext context;
  Dispatcher dispatcher;
  ReaderLimits limits;
  asio::thread_pool* scan_pool = nullptr;
  asio::thread_pool* maintenance_pool = nullptr;
  std::function<void(const std::string&)> request_stop;

  Shared(const ServerConfig& c, uint64_t first_cursor)
      : config(c),
        cursors(10000, 32 << 20, std::chrono::hours(1), first_cursor),
        dispatcher(&context) {
    limits.max_request_bytes = config.max_request_bytes;
  }
};

template <typename Protocol>
class Connection : public std::enable_shared_from_this<Connection<Protocol>> {
 public:
  using Socket =
      typename Protocol::socket::template rebind_executor<Executor>::other;

  Connection(std::shared_ptr<Shared> shared, Socket socket,
             std::shared_ptr<ClientInfo> info)
      : shared_(std::move(shared)),
        socket_(std::move(socket)),
        reader_(shared_->limits),
        info_(std::move(info)) {
    session_.info = info_;
    session_.authenticated = shared_->config.password.empty();
  }

  void Start() {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    const Executor executor = socket_.get_executor();
    info_->request_close = [weak, executor] {
      if (auto self = weak.lock()) {
        asio::post(executor, [self] { self->BeginClose(); });
      }
    };
    // Replies are first written without waiting (see Flush).
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    shared_->clients.Add(info_);
    asio::post(socket_.get_executor(),
               [self = this->shared_from_this()] { self->Process(); });
  }

  // Closes now, dropping what is unsent; for connections that did not
  // finish in the drain time.
  static void ForceClose(const std::shared_ptr<Connection>& self) {
    asio::post(self->socket_.get_executor(), [self] {
      self->drop_output_ = true;
      self->closing_ = true;
      self->CloseSocket();
    });
  }

 private:
  size_t Unsent() const { return out_.size() + sending_.size(); }

  void BeginClose() {
    closing_ = true;
    Process();
  }

  void DoRead() {
    reading_ = true;
    const auto space = reader_.WriteSpace(4096);
    socket_.async_read_some(
        asio::buffer(space.first, space.second),
        [self = this->shared_from_this()](const asio::error_code& ec,
                                          size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const asio::error_code& ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      // End of input: the commands already received are still answered
      // (a client may half-close after its last request). Any other
      // error means the peer is gone.
      eof_ = true;
      if (ec != asio::error::eof) drop_output_ = true;
    } else {
      reader_.Commit(n);
      Bump(info_->net_input_bytes, n);
      info_->last_activity_ms.store(SteadyMillis(), std::memory_order_relaxed);
    }
    Process();
  }

  void Process() {
    if (closed_) return;
    // Runs the buffered requests; when the output bound stopped them and
    // writing at once drained the output, runs the rest too: no read or
    // write completion would come to resume them.
    while (RunBuffered()) {
    }
    if (drop_output_) closing_ = true;
    info_->buffered_input.store(reader_.buffered(), std::memory_order_relaxed);
    info_->unsent_output.store(Unsent(), std::memory_order_relaxed);
    if (closing_) {
      MaybeFinish();
      return;
    }
    if (!waiting_ && !reading_ && Unsent() < shared_->config.max_output_bytes) {
      DoRead();
    }
  }

  // Runs buffered requests until one is incomplete, one runs elsewhere, the
  // connection closes, or the output passes its bound; then writes. True
  // when it stopped at the bound and the write took all the output.
  bool RunBuffered() {
    bool full = false;
    while (!closing_ && !waiting_ && !drop_output_) {
      // Too much unsent: read no further until the client takes it.
      if (Unsent() >= shared_->config.max_output_bytes) {
        full = true;
        break;
      }
      const ReadResult result = reader_.Next();
      if (result == ReadResult::kNeedMore) {
        if (eof_) closing_ = true;
        break;
      }
      if (result == ReadResult::kProtocolError) {
        shared_->stats.protocol_errors.fetch_add(1, std::memory_order_relaxed);
        Reply(&out_, session_.proto, &shared_->stats)
            .Error("ERR Protocol error: " + reader_.error());
        closing_ = true;
        break;
      }
      if (result == ReadResult::kTooBig) {
        Reply(&out_, session_.proto, &shared_->stats)
            .Error("TOOBIG " + reader_.error());
        closing_ = true;
        break;
      }
      Outcome outcome =
          shared_->dispatcher.Execute(reader_.args(), &session_, &out_);
      switch (outcome.kind) {
        case Outcome::kDone:
          break;
        case Outcome::kClose:
          closing_ = true;
          break;
        case Outcome::kShutdown:
          closing_ = true;
          drop_output_ = true;
          shared_->request_stop("SHUTDOWN");
          break;
        case Outcome::kOffload:
          Offload(std::move(outcome));
          break;
      }
    }
    Flush();
    return full && !writing_ && Unsent() < shared_->config.max_output_bytes;
  }

  void Offload(Outcome outcome) {
    waiting_ = true;
    info_->busy.store(true, std::memory_order_relaxed);
    asio::thread_pool& pool = outcome.placement == Placement::kMaintenance
                                  ? *shared_->maintenance_pool
                                  : *shared_->scan_pool;
    asio::post(pool, [self = this->shared_from_this(),
                      work = std::move(outcome.work)] {
      std::string reply;
      work(&reply);
      asio::post(self->socket_.get_executor(),
                 [self, reply = std::move(reply)]() mutable {
                   self->waiting_ = false;
                   self->info_->busy.store(false, std::memory_order_relaxed);
                   if (self->out_.empty()) {
                     self->out_.swap(reply);
                   } else {
                     self->out_ += reply;
                   }
                   self->Process();
                 });
    });
  }

  void Flush() {
    if (writing_ || out_.empty() || closed_ || drop_output_) return;
    // Most replies fit the socket's buffer: written at once, they need no
    // asynchronous operation and no completion handler.
    asio::error_code ec;
    const size_t written = socket_.write_some(asio::buffer(out_), ec);
    Bump(info_->net_output_bytes, written);
    if (!ec && written == out_.size()) {
      out_.clear();
      if (out_.capacity() > kKeepOutput) std::string().swap(out_);
      return;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      drop_output_ = true;
      closing_ = true;
      return;
    }
    out_.erase(0, written);
    writing_ = true;
    sending_.swap(out_);
    asio::async_write(
        socket_, asio::buffer(sending_),
        [self = this->shared_from_this()](const asio::error_code& ec,
                                          size_t n) { self->OnWrite(ec, n); });
  }

  void OnWrite(const asio::error_code& ec, size_t n) {
    writing_ = false;
    Bump(info_->net_output_bytes, n);
    info_->last_activity_ms.store(SteadyMillis(), std::memory_order_relaxed);
    if (sending_.capacity() > kKeepOutput) {
      std::string().swap(sending_);
    } else {
      sending_.clear();
    }
    if (ec) {
      drop_output_ = true;
      closing_ = true;
    }
    Process();
  }

  // Closes once nothing is owed to the client any more.
  void MaybeFinish() {
    if (closed_ || waiting_ || writing_) return;
    if (!out_.empty() && !drop_output_) return;  // Flush has it going
    CloseSocket();
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    out_.clear();
    std::string().swap(sending_);
    shared_->clients.Remove(info_->id);
  }

  std::shared_ptr<Shared> shared_;
  Socket socket_;
  RequestReader reader_;
  std::shared_ptr<ClientInfo> info_;
  Session session_;
  std::string out_;      // replies not yet handed to a write
  std::string sending_;  // the write in progress
  bool reading_ = false;
  bool writing_ = false;
  bool waiting_ = false;      // a command runs on another thread
  bool closing_ = false;      // no further commands; close when done
  bool eof_ = false;          // the client sends no more
  bool drop_output_ = false;  // the client cannot receive any more
  bool closed_ = false;
};

std::string UnixAddress(const std::string& path) { return path + ":0"; }

template <typename Endpoint>
std::string TcpAddress(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(endpoint.port());
}

}  // namespace

SocketProbe ProbeUnixSocket(const std::string& path, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SocketProbe::kAbsent;
    *error = "cannot inspect '" + path + "': " + std::strerror(errno);
    return SocketProbe::kError;
  }
  if (!S_ISSOCK(st.st_mode)) return SocketProbe::kNotSocket;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return SocketProbe::kError;
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(),
              std::min(path.size(), sizeof address.sun_path - 1));
  const int rc =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int connect_errno = errno;
  close(fd);
  if (rc == 0) return SocketProbe::kLive;
  if (connect_errno == ECONNREFUSED) return SocketProbe::kStale;
  if (connect_errno == ENOENT) return SocketProbe::kAbsent;
  // A full backlog means somebody listens.
  if (connect_errno == EAGAIN) return SocketProbe::kLive;
  *error = "cannot probe '" + path + "': " + std::strerror(connect_errno);
  return SocketProbe::kError;
}

class Server::Impl {
 public:
  Impl(const ServerConfig& config, std::unique_ptr<lumarith::Store> store,
       Server::StoreOpener reopen, std::string rocksdb_version,
       std::string rocksdb_build, Logger* logger)
      : contexts_(MakeContexts(config.threads)),
        control_(*contexts_[0]),
        unix_acceptor_(control_),
        signals_(control_),
        tick_(control_),
        logger_(logger),
        reopen_(std::move(reopen)) {
    std::random_device random;
    // Cursors start at a random point, so that a cursor from before a
    // restart is unknown rather than someone else's position.
    const uint64_t first =
        ((static_cast<uint64_t>(random()) << 32) | random()) >> 2;
    shared_ = std::make_shared<Shared>(config, first);
    ServerContext& ctx = shared_->context;
    // A cluster store refuses no writes after a failed one, and a
    // read-only store writes nothing.
    recovery_ = std::make_unique<StoreRecovery>(
        std::move(store), &ctx.store, config.cluster ? "" : config.store_path,
        !config.cluster && !config.options.read_only, logger);
    ctx.recovery = recovery_.get();
    ctx.config = &shared_->config;
    ctx.stats = &shared_->stats;
    ctx.clients = &shared_->clients;
    ctx.cursors = &shared_->cursors;
    ctx.start_ms = SteadyMillis();
    ctx.version = LUMARITH_VERSION_STRING;
    ctx.rocksdb_version = std::move(rocksdb_version);
    ctx.rocksdb_build = std::move(rocksdb_build);
    shared_->scan_pool = &scan_pool_;
    shared_->maintenance_pool = &maintenance_pool_;
    shared_->request_stop = [this](const std::string& reason) {
      RequestStop(reason);
    };
  }

  std::string Listen() {
    const ServerConfig& config = shared_->config;
    const std::string& path = config.unix_path;
    std::string error;
    switch (ProbeUnixSocket(path, &error)) {
      case SocketProbe::kAbsent:
        break;
      case SocketProbe::kStale:
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
          return "cannot remove the stale socket '" + path +
                 "': " + std::strerror(errno);
        }
        logger_->Log("replaced a stale socket at " + path);
        break;
      case SocketProbe::kLive:
        return "a server is already running for " + config.store_path +
               " (it answers on " + path + ")";
      case SocketProbe::kNotSocket:
        return "'" + path + "' exists and is not a socket; not replacing it";
      case SocketProbe::kError:
        return error;
    }
    asio::error_code ec;
    const asio::local::stream_protocol::endpoint endpoint(path);
    unix_acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      // Created without group or other access from the first moment.
      const mode_t old_mask = umask(0177);
      unix_acceptor_.bind(endpoint, ec);
      umask(old_mask);
    }
    if (!ec) {
      struct stat st;
      if (chmod(path.c_str(), 0600) == 0 && stat(path.c_str(), &st) == 0) {
        socket_device_ = st.st_dev;
        socket_inode_ = st.st_ino;
        socket_bound_ = true;
      }
      unix_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      return "cannot listen on the unix socket '" + path + "': " + ec.message();
    }
    listeners_ = "unix:" + path;
    for (const std::string& bind : config.bind) {
      const std::string host = bind == "localhost" ? "127.0.0.1" : bind;
      const asio::ip::address address = asio::ip::make_address(host, ec);
      if (ec) return "--bind " + bind + ": " + ec.message();
      const asio::ip::tcp::endpoint tcp_endpoint(
          address, static_cast<unsigned short>(config.port));
      auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(control_);
      acceptor->open(tcp_endpoint.protocol(), ec);
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec && address.is_v6()) {
        acceptor->set_option(asio::ip::v6_only(true), ec);
      }
      if (!ec) acceptor->bind(tcp_endpoint, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        return "cannot listen on " + TcpAddress(tcp_endpoint) + ": " +
               ec.message();
      }
      listeners_ += " tcp:" + TcpAddress(tcp_endpoint);
      tcp_acceptors_.push_back(std::move(acceptor));
    }
    // Accepts that refuse clients past the descriptors (RefuseWaiting) must
    // not block.
    unix_acceptor_.non_blocking(true, ec);
    for (auto& acceptor : tcp_acceptors_) acceptor->non_blocking(true, ec);
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    shared_->context.listeners = listeners_;
    return "";
  }

  std::string Listeners() const { return listeners_; }

  void LimitClients(uint64_t maxclients) {
    shared_->config.maxclients = maxclients;
  }

  ~Impl() {
    if (spare_fd_ >= 0) close(spare_fd_);
  }

  std::string Run() {
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    signals_.async_wait([this](const asio::error_code& ec, int signal) {
      if (!ec) RequestStop(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    });
    asio::post(control_, [this] {
      Accept(unix_acceptor_);
      for (auto& acceptor : tcp_acceptors_) Accept(*acceptor);
    });
    if (shared_->config.idle_timeout_seconds > 0) Tick();
    std::vector<asio::executor_work_guard<Executor>> guards;
    std::vector<std::thread> threads;
    for (auto& context : contexts_) {
      guards.push_back(asio::make_work_guard(*context));
      threads.emplace_back([&context] { context->run(); });
    }
    recovery_->Start([this] { Quiesce(); }, reopen_);

    std::string reason;
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      stop_cv_.wait(lock, [this] { return stop_requested_; });
      reason = stop_reason_;
    }
    // Stop accepting, then let every connection finish what it received.
    std::promise<void> closed;
    asio::post(control_, [this, &closed] {
      stopping_ = true;
      asio::error_code ignored;
      unix_acceptor_.close(ignored);
      for (auto& acceptor : tcp_acceptors_) acceptor->close(ignored);
      signals_.cancel(ignored);
      tick_.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
    for (const auto& client : shared_->clients.Snapshot()) {
      client->request_close();
    }
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    while (shared_->clients.Count() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits for the engine calls in progress (and cancels a compaction);
    // calls after it refuse, so nothing is written past this point. A
    // reopen under way is finished first.
    recovery_->Close();
    for (const auto& client : shared_->clients.Snapshot()) {
      if (client->force_close) client->force_close();
    }
    const auto last =
        std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (shared_->clients.Count() > 0 &&
           std::chrono::steady_clock::now() < last) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    guards.clear();
    for (auto& context : contexts_) context->stop();
    for (std::thread& thread : threads) thread.join();
    scan_pool_.join();
    maintenance_pool_.join();
    return reason;
  }

  void CloseStore() { recovery_->Close(); }

  void RemoveSocket() {
    if (!socket_bound_) return;
    struct stat st;
    const std::string& path = shared_->config.unix_path;
    if (stat(path.c_str(), &st) == 0 && st.st_dev == socket_device_ &&
        st.st_ino == socket_inode_) {
      unlink(path.c_str());
    }
    socket_bound_ = false;
  }

 private:
  // Returns once every command that began before the call has finished:
  // each connection thread and pool runs a handler posted behind them.
  // The threads must be running.
  void Quiesce() {
    std::vector<std::future<void>> done;
    auto barrier = [&done](auto& executor) {
      auto passed = std::make_shared<std::promise<void>>();
      done.push_back(passed->get_future());
      asio::post(executor, [passed] { passed->set_value(); });
    };
    for (auto& context : contexts_) barrier(*context);
    barrier(scan_pool_);
    barrier(maintenance_pool_);
    for (auto& passed : done) passed.wait();
  }

  void RequestStop(const std::string& reason) {
    std::lock_guard<std::mutex> lock(stop_mu_);
    if (stop_requested_) return;
    stop_requested_ = true;
    stop_reason_ = reason;
    stop_cv_.notify_all();
  }

  // The accept loop of one listener; its handlers run on control_ only.
  template <typename Acceptor>
  void Accept(Acceptor& acceptor) {
    acceptor.async_accept(
        contexts_[next_context_++ % contexts_.size()]->get_executor(),
        [this, &acceptor](const asio::error_code& ec, auto socket) {
          if (stopping_ || ec == asio::error::operation_aborted) return;
          if (ec) {
            AcceptFailed(acceptor, ec);
            return;
          }
          if (accept_failures_ > 0) {
            logger_->Log("accepting clients again, after " +
                         std::to_string(accept_failures_) +
                         " failed accepts and " +
                         std::to_string(accept_refused_) +
                         " clients refused for want of descriptors");
            accept_failures_ = 0;
            accept_refused_ = 0;
          }
          accept_retry_ = kAcceptRetryFirst;
          Accepted(std::move(socket));
          Accept(acceptor);
        });
  }

  // A failed accept leaves the connection waiting in the listener's queue,
  // where the kernel has completed it: out of descriptors, it would wait
  // there unanswered. The spare descriptor makes room to take each waiting
  // client and tell it so. The loop goes on at once when that refused
  // somebody (the queue then holds only clients that came since), and
  // otherwise after a wait that doubles, so that no failure spins.
  template <typename Acceptor>
  void AcceptFailed(Acceptor& acceptor, const asio::error_code& ec) {
    const bool no_descriptors = ec == asio::error::no_descriptors ||
                                ec == std::errc::too_many_files_open_in_system;
    const int refused =
        no_descriptors ? RefuseWaiting(acceptor.native_handle()) : 0;
    ++accept_failures_;
    accept_refused_ += static_cast<uint64_t>(refused);
    const auto now = std::chrono::steady_clock::now();
    if (accept_failures_ == 1 || now - accept_logged_ >= kAcceptLogEvery) {
      accept_logged_ = now;
      std::string message = "accept failed: " + ec.message();
      if (no_descriptors) {
        message += " (maxclients " +
                   std::to_string(shared_->config.maxclients) + ", " +
                   std::to_string(shared_->clients.Count()) +
                   " clients connected); new clients are told 'max number of "
                   "clients reached' until descriptors are free";
      }
      if (accept_failures_ > 1) {
        message += "; " + std::to_string(accept_failures_) +
                   " failed accepts and " + std::to_string(accept_refused_) +
                   " clients refused so far";
      }
      logger_->Log(message);
    }
    if (refused > 0) {
      asio::post(control_, [this, &acceptor] {
        if (!stopping_) Accept(acceptor);
      });
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(control_, accept_retry_);
    accept_retry_ = std::min<std::chrono::steady_clock::duration>(
        accept_retry_ * 2, kAcceptRetryLast);
    timer->async_wait([this, &acceptor, timer](const asio::error_code&) {
      if (!stopping_) Accept(acceptor);
    });
  }

  // Gives up the spare descriptor to accept, answer and close each client
  // waiting on `listener`, then takes it back. Returns how many it refused.
  int RefuseWaiting(int listener) {
    // Taken by somebody else when it was last given up, maybe.
    if (spare_fd_ < 0) spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd_ < 0) return 0;
    close(spare_fd_);
    spare_fd_ = -1;
    int refused = 0;
    while (refused < kRefuseBatch) {
      const int fd =
          accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;  // none waiting, or the room was taken meanwhile
      ssize_t ignored =
          send(fd, kClientsFull, sizeof kClientsFull - 1, MSG_NOSIGNAL);
      (void)ignored;
      close(fd);
      ++refused;
    }
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    shared_->stats.connections_received.fetch_add(refused,
                                                  std::memory_order_relaxed);
    shared_->stats.rejected_connections.fetch_add(refused,
                                                  std::memory_order_relaxed);
    return refused;
  }

  template <typename Socket>
  void Accepted(Socket socket) {
    using Protocol = typename Socket::protocol_type;
    shared_->stats.connections_received.fetch_add(1, std::memory_order_relaxed);
    if (shared_->clients.Count() >= shared_->config.maxclients) {
      shared_->stats.rejected_connections.fetch_add(1,
                                                    std::memory_order_relaxed);
      asio::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kClientsFull, sizeof kClientsFull - 1),
                        ignored);
      socket.close(ignored);
      return;
    }
    auto info = std::make_shared<ClientInfo>();
    info->id = next_client_id_++;
    info->fd = static_cast<int>(socket.native_handle());
    info->created_ms = SteadyMillis();
    info->last_activity_ms = info->created_ms;
    asio::error_code ec;
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      const auto remote = socket.remote_endpoint(ec);
      if (!ec) info->addr = TcpAddress(remote);
      const auto local = socket.local_endpoint(ec);
      if (!ec) info->laddr = TcpAddress(local);
    } else {
      info->addr = UnixAddress(shared_->config.unix_path);
      info->laddr = info->addr;
    }
    using Conn = Connection<Protocol>;
    auto connection = std::make_shared<Conn>(shared_, std::move(socket), info);
    std::weak_ptr<Conn> weak = connection;
    info->force_close = [weak] {
      if (auto self = weak.lock()) Conn::ForceClose(self);
    };
    connection->Start();
  }

  // Once a second: close clients idle past the timeout.
  void Tick() {
    tick_.expires_after(std::chrono::seconds(1));
    tick_.async_wait([this](const asio::error_code& ec) {
      if (ec || stopping_) return;
      const int64_t limit =
          static_cast<int64_t>(shared_->config.idle_timeout_seconds) * 1000;
      const int64_t now = SteadyMillis();
      for (const auto& client : shared_->clients.Snapshot()) {
        if (!client->busy.load(std::memory_order_relaxed) &&
            now - client->last_activity_ms.load() > limit) {
          client->request_close();
        }
      }
      Tick();
    });
  }

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(
      uint64_t count) {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (uint64_t i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      // A context makes its reactor (epoll, an eventfd, a timerfd) when
      // its first socket or timer needs it, and throws if the descriptors
      // have run out by then: a timer makes it now.
      asio::steady_timer reactor_now(*contexts.back());
    }
    return contexts;
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  // Runs the acceptors, the signal handler and the idle check.
  asio::io_context& control_;
  size_t next_context_ = 0;
  asio::local::stream_protocol::acceptor unix_acceptor_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> tcp_acceptors_;
  asio::signal_set signals_;
  asio::steady_timer tick_;
  asio::thread_pool scan_pool_{1};
  asio::thread_pool maintenance_pool_{1};
  Logger* logger_;
  Server::StoreOpener reopen_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<StoreRecovery> recovery_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_client_id_{1};
  std::string listeners_;
  // Held so that a client can be taken off the listener's queue and told
  // to go away when every other descriptor is in use.
  int spare_fd_ = -1;
  // The current run of failed accepts, on control_ only.
  uint64_t accept_failures_ = 0;
  uint64_t accept_refused_ = 0;
  std::chrono::steady_clock::time_point accept_logged_;
  std::chrono::steady_clock::duration accept_retry_ = kAcceptRetryFirst;
  bool socket_bound_ = false;
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::string stop_reason_;
};

Server::Server(const ServerConfig& config,
               std::unique_ptr<lumarith::Store> store, StoreOpener reopen,
               std::string rocksdb_version, std::string rocksdb_build,
               Logger* logger)
    : impl_(std::make_unique<Impl>(config, std::move(store), std::move(reopen),
                                   std::move(rocksdb_version),
                                   std::move(rocksdb_build), logger)) {}

Server::~Server() = default;

std::string Server::Listen() { return impl_->Listen(); }
std::string Server::Listeners() const { return impl_->Listeners(); }
void Server::LimitClients(uint64_t maxclients) {
  impl_->LimitClients(maxclients);
}
std::string Server::Run() { return impl_->Run(); }
void Server::RemoveSocket() { impl_->RemoveSocket(); }
void Server::CloseStore() { impl_->CloseStore(); }

}  // namespace lumarith::server
