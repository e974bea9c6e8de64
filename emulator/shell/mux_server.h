// The mux server: Bandforge's stand-in for a Bluetooth radio. A gob server that accepts any number
// of communication-library clients on one TCP port, turns their requests into calls on the band
// population (`Conduit`) and routes what the bands send back: advertisements to the clients that
// scan, everything about a band to the client that connected it.
//
// Threads: create_server, work and shutdown are serialised by the shell (the mux thread serves; the
// GUI thread starts and restarts only while the mux thread is paused or not running). queue_gob and
// wake may be called from any thread.
//
// A misbehaving client never stops the server: a gob that does not decode, an unknown request type
// or a gob longer than any request of the format closes that client only; a request the population
// refuses (or throws on) is dropped and logged. work() fails only when the transport itself fails
// (the listening socket, or the poll loop); the shell then listens again.
//
// A client that does not read what it is sent has a bounded backlog (the gobs its socket has not
// taken): past kAdvertisementBacklog it gets no advertisements until its backlog has drained (they
// are lossy by nature, and scanners get them ten times a second); past kMaxBacklog it is
// disconnected with a window line, which lets its bands go. Other clients are not affected.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "eco_system.h"
#include "kcl_gob.h"
#include "kcl_gob_streams.hpp"
#include "kcl_tcp.hpp"

class MuxServer : public GobSink, private kcl::TcpHandler {
 public:
  using StreamHook = std::function<void(GobStream* stream)>;
  using LogHook = std::function<void(const std::string& text)>;
  using Address = std::array<uint8_t, GOB_ADDRESS_SIZE>;

  // The longest request of the format: a find-attributes gob with 255 UUIDs of 16 bytes. A client
  // that announces more is broken or hostile and is closed before anything is allocated for it.
  static constexpr size_t kMaxRequestGob = 1 + GOB_ADDRESS_SIZE + 1 + GOB_UUID_LIST_MAX * (1 + GOB_UUID_MAX);
  // Disconnect reason sent to a client that asks for a band some client already holds.
  static constexpr uint8_t kReasonBandTaken = 4;
  // Backlog bounds of one client, in bytes (see above).
  static constexpr size_t kAdvertisementBacklog = 64 * 1024;
  static constexpr size_t kMaxBacklog = 1024 * 1024;

  MuxServer();
  ~MuxServer() override;
  MuxServer(const MuxServer&) = delete;
  MuxServer& operator=(const MuxServer&) = delete;

  // 0 listening, 1 failed (reason in error, at most length - 1 characters). A port outside 1 to
  // 65535 fails like a port that cannot be bound.
  int create_server(Conduit* conduit, char* error, size_t length, const char* host, int port);
  // One work cycle: route queued gobs, then wait up to timeout_ms for socket activity and handle it.
  // 0, or -1 with the transport's failure in error.
  int work(int timeout_ms, char* error, size_t length);
  // Closes every client (each detached: its bands disconnected) and the listening socket; drops the
  // queued gobs and the hooks. Safe when not running.
  void shutdown();

  void set_attach_hook(StreamHook hook);
  void set_detach_hook(StreamHook hook);
  // Lines about clients dropped or requests refused (the shell shows them in the window). Kept
  // across shutdown.
  void set_log_hook(LogHook hook);

  // GobSink: takes over the caller's reference; from any thread.
  void queue_gob(Gob gob) override;
  // Makes a work cycle that waits in the transport return at once (any thread).
  void wake();
  // Records a failure of the transport: the current (or next) work cycle returns -1 with the text.
  // Any thread.
  void report_error(const std::string& text);

  bool running() const { return running_.load(); }
  bool listening() const { return listening_.load(); }
  int port() const { return port_.load(); }  // the listening port, 0 when none
  size_t client_count() const;
  int update_timeout_ms() const { return update_timeout_ms_; }
  // Tests use smaller bounds; call before serving.
  void set_backlog_limits(size_t advertisements, size_t most) {
    advertisement_backlog_ = advertisements;
    max_backlog_ = most;
  }
  // The largest backlog any client has had, and the advertisements not sent because of one.
  size_t peak_backlog() const { return peak_backlog_.load(); }
  size_t dropped_advertisements() const { return dropped_advertisements_.load(); }

 private:
  struct Client {
    GobStream* stream = nullptr;
    bool scanning = false;
    bool ready = false;    // the transport reported the stream writable
    bool closing = false;  // dropped by us; the transport reports its close later
    std::set<Address> pending;
    std::set<Address> connected;
    std::vector<Gob> queue;  // gobs not yet handed to the stream (before it is ready)
    size_t queued_bytes = 0;  // framed size of the queue
    bool shedding = false;    // advertisements dropped until the backlog has drained
    kcl::GobReassembler reassembler;
  };

  // kcl::TcpHandler, all called inside the transport update (or its shutdown).
  void onAccept(KclTcpStream* listener, KclTcpStream* remote) override;
  void onConnect(KclTcpStream* stream) override;
  void onReady(KclTcpStream* stream) override;
  void onData(KclTcpStream* stream, const uint8_t* data, size_t size) override;
  void onError(KclTcpStream* stream, const char* message) override;
  void onDestroy(KclTcpStream* stream) override;
  void onPanic(const char* message) override;

  Client* find(GobStream* stream) const;
  void on_client_attached(GobStream* stream);
  void on_client_detached(GobStream* stream);
  void dispatch_gob(Client& client, Gob& gob);
  void dispatch_locked(Client& client, Gob& gob);
  // Writes the client's queue, then `gob` (retained for the queue) when given. Caller holds mutex_.
  void send(Client& client, const Gob* gob);
  void write_gob(Client& client, const Gob& gob);
  // Framed bytes the client has been sent and its socket has not taken. Caller holds mutex_.
  size_t backlog(const Client& client) const;
  // Whether an advertisement for the client is dropped. Caller holds mutex_.
  bool shed_advertisement(Client& client);
  // Closes a client whose backlog passed kMaxBacklog; the window line is written once mutex_ is
  // released (flush_deferred_log). Caller holds mutex_.
  void overflow(Client& client, size_t bytes);
  void flush_deferred_log();
  void drop_client(Client& client, const std::string& why);
  void refused(const Client& client, const std::string& text);
  void log(const std::string& text);
  // Runs a population call; an exception counts as a refusal.
  template <typename Call>
  bool call_conduit(const Client& client, const char* failure_text, Call&& call);
  void disconnect_orphans(const std::vector<Address>& addresses);
  void clear_queue(std::vector<Gob>& queue);

  std::atomic<bool> running_{false};
  std::atomic<bool> listening_{false};
  std::atomic<int> port_{0};
  std::unique_ptr<kcl::TcpLoop> loop_;
  KclTcpStream* server_ = nullptr;
  std::vector<std::unique_ptr<Client>> clients_;
  Conduit* conduit_ = nullptr;
  std::vector<Gob> outgoing_;
  mutable std::recursive_mutex mutex_;  // outgoing_, every client's queue and sets, clients_
  std::mutex wake_mutex_;               // the loop pointer as seen by wake()
  kcl::TcpLoop* wake_loop_ = nullptr;
  std::mutex error_mutex_;
  bool error_flag_ = false;
  std::string error_text_;
  int update_timeout_ms_ = 1000;
  StreamHook attach_hook_;
  StreamHook detach_hook_;
  std::mutex log_mutex_;
  LogHook log_hook_;
  std::vector<uint8_t> frame_;  // reused output frame
  size_t advertisement_backlog_ = kAdvertisementBacklog;
  size_t max_backlog_ = kMaxBacklog;
  std::vector<std::string> deferred_log_;  // guarded by mutex_
  std::atomic<size_t> peak_backlog_{0};
  std::atomic<size_t> dropped_advertisements_{0};
};

// Hex text of a band address for log lines: two digits and a blank per byte.
std::string mux_address_text(const uint8_t* address);
