/*
 * Serves KEA clients over TCP. Bytes from a client are reassembled into gobs, checked against the
 * bands it holds and turned into conduit calls; gobs from the population wait in outgoing_ until
 * work() passes them to the clients they concern. A connect request puts the band in the client's
 * pending set, GOB_CONNECTED moves it to the connected set, and these sets route what carries an
 * address. Closing a client takes two steps: it is marked closing, and its record goes when the
 * transport reports the stream destroyed. create_server comes first, then work() over and over,
 * which also returns the errors recorded on other threads.
 */
#include "mux_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "emu_log.h"

namespace {

void copy_text(char* out, size_t length, const std::string& text) {
  // Longer text is cut: a length of 8 leaves room for 7 characters and the terminating zero.
  // Callers may pass no buffer at all.
  if (out == nullptr || length == 0) return;
  std::snprintf(out, length, "%s", text.c_str());
}

MuxServer::Address to_address(const uint8_t* bytes) {
  MuxServer::Address a;
  // `bytes` must point at a whole address. The result is a value, so it can stay in a client's
  // sets after the gob it came from is released.
  std::memcpy(a.data(), bytes, a.size());
  return a;
}

}  // namespace

std::string mux_address_text(const uint8_t* address) {
  static const char digits[] = "0123456789abcdef";
  // Each byte gives two hex digits, high half first, and a space: 0x0a 0xff becomes "0a ff ", with
  // the space at the end too.
  std::string text;
  for (int i = 0; i < GOB_ADDRESS_SIZE; ++i) {
    text += digits[address[i] >> 4];
    text += digits[address[i] & 15];
    text += ' ';
  }
  return text;
}

MuxServer::MuxServer() = default;

MuxServer::~MuxServer() {
  shutdown();
  // shutdown() returns early when the server is not running, so what outgoing_ may still hold is
  // released here.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  clear_queue(outgoing_);
}

void MuxServer::clear_queue(std::vector<Gob>& queue) {
  // Each queued gob holds a reference that clearing the vector would not give back. Callers hold
  // mutex_.
  for (Gob& g : queue) gobRelease(&g);
  queue.clear();
}

int MuxServer::create_server(Conduit* conduit, char* error, size_t length, const char* host, int port) {
  update_timeout_ms_ = 1000;
  conduit_ = conduit;
  // A loop is kept when listening fails further down, so another try with a different port reuses
  // it.
  if (!loop_) {
    auto loop = std::make_unique<kcl::TcpLoop>(static_cast<kcl::TcpHandler&>(*this));
    if (!loop->initError().empty()) {
      copy_text(error, length, loop->initError());
      return 1;
    }
    loop_ = std::move(loop);
    // Published only once initError has come back empty, under the lock wake() takes: a wake from
    // another thread finds either null or a loop that started.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_loop_ = loop_.get();
  }
  {
    // An error left from an earlier run would make the first work() of this one return -1.
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_flag_ = false;
    error_text_.clear();
  }
  // Set before the attempt to listen, because shutdown() acts only while this is true: a loop
  // whose listen fails can still be torn down.
  running_.store(true);
  if (listening_.load()) {
    copy_text(error, length, "failed to create server");
    EMU_LOG_WARNING("already listening on port " + std::to_string(port_.load()));
    return 1;
  }
  std::string why;
  KclTcpStream* server = nullptr;
  // 0, which sockets take as "any free port", is refused along with negative numbers and those
  // from 65536 up.
  if (port < 1 || port > 65535) {
    why = "port out of range";
  } else {
    server = loop_->listen(host, port, kcl::TcpLoop::kBacklog, why);
  }
  if (server == nullptr) {
    // The caller gets the general text; the reason, such as a port out of range, goes to the log.
    copy_text(error, length, "failed to create server");
    EMU_LOG_WARNING("listen on port " + std::to_string(port) + " failed: " + why);
    return 1;
  }
  server_ = server;
  // The port is stored before listening_, so a thread that sees listening_ true also sees the
  // port.
  port_.store(loop_->localPort(server));
  listening_.store(true);
  return 0;
}

void MuxServer::shutdown() {
  bool was = true;
  // Lets one caller through for each start; a second call, such as the destructor's after an
  // explicit shutdown, ends here. From now on queue_gob() takes nothing in.
  if (!running_.compare_exchange_strong(was, false)) return;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // Cleared before the loop is destroyed: a wake() already under way holds this lock until it is
    // done with the pointer, and a later one finds null.
    wake_loop_ = nullptr;
  }
  // Every stream closes now; each client is detached on this thread.
  if (loop_) loop_->shutdown();
  loop_.reset();
  server_ = nullptr;
  port_.store(0);
  listening_.store(false);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& c : clients_) clear_queue(c->queue);
    clients_.clear();
    clear_queue(outgoing_);
  }
  // The hooks go last, since clients detached during the loop's shutdown still call detach_hook_.
  attach_hook_ = nullptr;
  detach_hook_ = nullptr;
}

void MuxServer::set_attach_hook(StreamHook hook) { attach_hook_ = std::move(hook); }
void MuxServer::set_detach_hook(StreamHook hook) { detach_hook_ = std::move(hook); }

void MuxServer::set_log_hook(LogHook hook) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_hook_ = std::move(hook);
}

void MuxServer::log(const std::string& text) {
  EMU_LOG_WARNING(text);
  LogHook hook;
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    // Copied, then called without the lock, so a hook that logs or installs another hook does not
    // deadlock on log_mutex_.
    hook = log_hook_;
  }
  if (hook) hook(text);
}

size_t MuxServer::client_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return clients_.size();
}

void MuxServer::queue_gob(Gob gob) {
  {
    // Takes over the caller's reference. running_ is checked under this lock because shutdown()
    // clears it before emptying outgoing_ under the same lock: a gob is either in the queue by
    // then and released with it, or turned away here.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!running_.load()) {
      // Nothing serves: a band acting while the server is down has nobody to tell.
      gobRelease(&gob);
      return;
    }
    outgoing_.push_back(gob);
  }
  // Delivery happens at the start of work(), so a loop waiting in update() is woken to let the
  // next cycle come sooner.
  wake();
}

void MuxServer::wake() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (wake_loop_ != nullptr) wake_loop_->wake();
}

void MuxServer::report_error(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    // One error is kept at a time: a second one recorded before work() picks up the first replaces
    // its text.
    error_flag_ = true;
    error_text_ = text;
  }
  wake();
}

MuxServer::Client* MuxServer::find(GobStream* stream) const {
  // The pointer returned holds until the client is detached: clients_ stores pointers to the
  // records, so adding or moving entries leaves the records where they are.
  for (const auto& c : clients_)
    if (c->stream == stream) return c.get();
  return nullptr;
}

// ---- sending ----

void MuxServer::write_gob(Client& client, const Gob& gob) {
  const size_t n = gobLength(&gob);
  uint8_t prefix[GOB_PREFIX_MAX];
  const size_t p = gobFramePrefix(n, prefix);
  // frame_ is one buffer reused for all clients; send() runs under mutex_, which keeps two frames
  // from mixing in it. Prefix and data go out in a single write.
  frame_.resize(p + n);
  std::memcpy(frame_.data(), prefix, p);
  std::memcpy(frame_.data() + p, gobData(&gob), n);
  // The transport keeps what the socket does not take now; a peer that went away is closed
  // without a signal.
  loop_->write(client.stream, frame_.data(), frame_.size());
}

size_t MuxServer::backlog(const Client& client) const {
  // The two amounts do not overlap: send() sets queued_bytes to 0 once it has handed the queue to
  // the transport.
  return client.queued_bytes + (loop_ ? loop_->pendingOutput(client.stream) : 0);
}

bool MuxServer::shed_advertisement(Client& client) {
  const size_t bytes = backlog(client);
  // Shedding starts at the threshold and ends only when nothing waits. With a threshold of 1000,
  // backlogs of 1200, 400 and 0 give drop, drop, pass. Ending it just below the threshold would
  // switch it on and off, with a warning each time.
  if (bytes == 0) client.shedding = false;
  if (!client.shedding && bytes >= advertisement_backlog_) {
    client.shedding = true;
    EMU_LOG_WARNING("a scanning client does not keep up (" + std::to_string(bytes) +
                    " bytes waiting): its advertisements are dropped until it has read them");
  }
  return client.shedding;
}

void MuxServer::send(Client& client, const Gob* gob) {
  // A null `gob` adds nothing and only flushes the queue. Callers hold mutex_.
  if (client.closing) return;
  if (gob != nullptr) {
    if (gobType(gob) == GOB_ADVERTISEMENT && shed_advertisement(client)) {
      dropped_advertisements_.fetch_add(1);
      return;
    }
    // The queue gets a reference of its own; the caller still releases the one it passed, which
    // lets work() give one gob to several clients.
    Gob copy = *gob;
    gobRetain(&copy);
    client.queue.push_back(copy);
    uint8_t prefix[GOB_PREFIX_MAX];
    // The prefix is built only to learn its length, so that queued_bytes matches what write_gob()
    // will send.
    client.queued_bytes += gobLength(gob) + gobFramePrefix(gobLength(gob), prefix);
  }
  // Until onReady() the gobs gather here in order; afterwards each send empties the queue.
  if (client.ready && loop_) {
    for (Gob& g : client.queue) {
      write_gob(client, g);
      gobRelease(&g);
    }
    client.queue.clear();
    client.queued_bytes = 0;
  }
  // Measured after the write, so what the socket took at once does not count. A backlog of exactly
  // max_backlog_ is still allowed.
  const size_t bytes = backlog(client);
  if (bytes > peak_backlog_.load()) peak_backlog_.store(bytes);
  if (bytes > max_backlog_) overflow(client, bytes);
}

void MuxServer::overflow(Client& client, size_t bytes) {
  // While the record waits for its destroy event, this mark makes send(), onData() and
  // drop_client() pass the client by.
  client.closing = true;
  clear_queue(client.queue);
  client.queued_bytes = 0;
  // The pending output goes with the stream; the client is detached, and its bands let go, when
  // the transport reports the close.
  if (loop_) loop_->close(client.stream);
  // send() is called under mutex_, and a log hook must not run under it, so the line waits for
  // flush_deferred_log().
  deferred_log_.push_back("A KEA was disconnected: it does not read what it is sent (" + std::to_string(bytes) +
                          " bytes waiting)");
}

void MuxServer::flush_deferred_log() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The swap empties the list under the lock, so each line is told once and the hook runs
    // without it.
    lines.swap(deferred_log_);
  }
  for (const std::string& line : lines) log(line);
}

void MuxServer::drop_client(Client& client, const std::string& why) {
  // The first reason counts: a client already closing is neither logged nor closed again.
  if (client.closing) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    client.closing = true;
    clear_queue(client.queue);
    client.queued_bytes = 0;
  }
  // mutex_ is released by now, so the hook can be told directly, where overflow() has to defer.
  log("A KEA was disconnected: " + why);
  if (loop_) loop_->close(client.stream);  // detached when the transport reports the close
}

void MuxServer::refused(const Client& client, const std::string& text) {
  (void)client;
  // The connection stays open, unlike after drop_client(): the request could be read, but the
  // conduit declined it or threw.
  log("A KEA request was refused: " + text);
}

// Keeps the conduit's exceptions from unwinding into the transport. A throw and a plain false end
// alike, logged and returned as false; if a read throws "busy", the log says "conduit read failed
// (busy)".
template <typename Call>
bool MuxServer::call_conduit(const Client& client, const char* failure_text, Call&& call) {
  bool ok = false;
  try {
    ok = call();
  } catch (const std::exception& e) {
    refused(client, std::string(failure_text) + " (" + e.what() + ")");
    return false;
  } catch (...) {
    refused(client, failure_text);
    return false;
  }
  if (!ok) refused(client, failure_text);
  return ok;
}

// ---- transport events ----

void MuxServer::onAccept(KclTcpStream*, KclTcpStream* remote) { on_client_attached(remote); }

void MuxServer::onConnect(KclTcpStream*) {}  // the server makes no outgoing connections

void MuxServer::onReady(KclTcpStream* stream) {
  Client* c = find(stream);
  if (c == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The flag comes before the send, which otherwise would leave the queue as it is. What gathered
  // since the accept, such as the version, goes out now.
  c->ready = true;
  send(*c, nullptr);
}

void MuxServer::onData(KclTcpStream* stream, const uint8_t* data, size_t size) {
  Client* c = find(stream);
  if (c == nullptr || c->closing) return;
  // The lambda answers whether to go on: once a gob has got the client dropped it returns false,
  // so that gobs behind it in the same data are not acted on.
  const auto status = c->reassembler.feed(data, size, [&](const uint8_t* bytes, size_t length) {
    Gob gob;
    gobInitReading(&gob, bytes, length);
    dispatch_gob(*c, gob);
    gobRelease(&gob);
    return !c->closing;
  });
  if (status == kcl::GobReassembler::Status::TooLong) drop_client(*c, "gob longer than any request");
}

void MuxServer::onError(KclTcpStream* stream, const char* message) {
  const std::string text = message != nullptr ? message : "";
  if (stream == server_) {
    // A failure of the listening stream reaches the caller of work(); a single client's failure
    // does not.
    report_error(text.empty() ? "server closed" : text);
  } else {
    // The client's destroy event follows; the others are not concerned.
    EMU_LOG_WARNING("client stream failed: " + text);
  }
}

void MuxServer::onDestroy(KclTcpStream* stream) {
  if (stream == server_) {
    server_ = nullptr;
    port_.store(0);
    listening_.store(false);
    // shutdown() clears running_ before it closes the streams, so a close it asked for is not
    // reported as an error.
    if (running_.load()) report_error("server closed");
    return;
  }
  on_client_detached(stream);
}

void MuxServer::onPanic(const char* message) { report_error(message != nullptr ? message : "transport failed"); }

// ---- clients ----

void MuxServer::on_client_attached(GobStream* stream) {
  auto client = std::make_unique<Client>();
  client->stream = stream;
  client->reassembler.setLimit(kMaxRequestGob);
  // Taken before the move below; the record itself does not move.
  Client* c = client.get();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clients_.push_back(std::move(client));
  }
  if (attach_hook_) attach_hook_(stream);
  Gob version;
  gobInit(&version);
  // Without a conduit the client is told GOB_ATTACHED_EMULATOR and 0 in place of the conduit's
  // major and minor version.
  uint8_t kind = static_cast<uint8_t>(conduit_ != nullptr ? conduit_->major_version() : GOB_ATTACHED_EMULATOR);
  uint8_t status = static_cast<uint8_t>(conduit_ != nullptr ? conduit_->minor_version() : 0);
  gobVersion(&version, &kind, &status);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // If the stream is not ready yet, the version waits in the client's queue with its own
    // reference, so the release below does not take it away.
    send(*c, &version);
  }
  gobRelease(&version);
}

void MuxServer::on_client_detached(GobStream* stream) {
  // Keeps the record alive after its removal: its bands are needed further down, where mutex_ is
  // no longer held.
  std::unique_ptr<Client> gone;
  bool anyone_scans = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i]->stream != stream) continue;
      gone = std::move(clients_[i]);
      // When the record is itself the last, this moves an empty pointer onto itself and pop_back
      // removes it.
      clients_[i] = std::move(clients_.back());  // the last record takes the freed position
      clients_.pop_back();
      break;
    }
    if (!gone) return;
    clear_queue(gone->queue);
    // Counted after the removal, so it speaks of the remaining clients: the scan goes on while one
    // of them still wants it.
    for (const auto& c : clients_) anyone_scans = anyone_scans || c->scanning;
  }
  if (conduit_ != nullptr) {
    std::lock_guard<std::recursive_mutex> conduit_lock(conduit_->mutex);
    // A band still pending is left alone here. If its GOB_CONNECTED comes later and no other
    // client has asked for it, work() lets it go as an orphan.
    for (const Address& a : gone->connected) {
      // Caught for each band, so that one failure does not leave the rest connected.
      try {
        conduit_->disconnect(a.data());
      } catch (const std::exception& e) {
        EMU_LOG_WARNING(std::string("disconnect on detach failed: ") + e.what());
      }
    }
    if (gone->scanning && !anyone_scans) {
      try {
        conduit_->stop_scan();
      } catch (const std::exception& e) {
        EMU_LOG_WARNING(std::string("stop scan on detach failed: ") + e.what());
      }
    }
  }
  if (detach_hook_) detach_hook_(stream);
}

// ---- requests ----

void MuxServer::dispatch_gob(Client& client, Gob& gob) {
  if (conduit_ == nullptr) return;
  // The population takes its own locks and then, through the senders, mutex_: mutex_ is never held
  // across a call into it.
  std::lock_guard<std::recursive_mutex> conduit_lock(conduit_->mutex);
  dispatch_locked(client, gob);
}

void MuxServer::dispatch_locked(Client& client, Gob& gob) {
  Conduit& conduit = *conduit_;
  uint8_t address[GOB_ADDRESS_SIZE] = {};
  uint8_t handle = 0;
  // A request about a band is forwarded only from the client that holds it.
  auto holds = [&](const uint8_t* a) { return client.connected.count(to_address(a)) != 0; };
  auto not_held = [&](const char* what) {
    // The client stays connected: its request may have crossed the band's disconnection on the
    // way.
    EMU_LOG_WARNING(std::string("ignored ") + what + " for a band the client does not hold: " +
                    mux_address_text(address));
  };
  const int type = gobType(&gob);
  switch (type) {
    case GOB_START_SCAN: {
      // A gob that cannot be parsed costs the client its connection, here and in the cases below,
      // as does an unknown type.
      if (gobStartScan(&gob) != 0) return drop_client(client, "failed to get start scan gob");
      // The conduit runs one scan for all clients, started for the first that asks. The client's
      // flag is set after the start succeeded, so a refused start can be asked for again.
      bool anyone = false;
      for (const auto& c : clients_) anyone = anyone || c->scanning;
      if (!anyone && !call_conduit(client, "conduit start scan failed", [&] { return conduit.start_scan(); }))
        return;
      client.scanning = true;
      return;
    }
    case GOB_STOP_SCAN: {
      if (gobStopScan(&gob) != 0) return drop_client(client, "failed to get stop scan gob");
      // The client's flag is cleared before counting, so it does not count itself. With two
      // clients scanning, the first stop ends just that client's advertisements and the second
      // stops the scan; a stop from a client that was not scanning does not reach the conduit.
      const bool was = client.scanning;
      client.scanning = false;
      bool anyone = false;
      for (const auto& c : clients_) anyone = anyone || c->scanning;
      if (was && !anyone) call_conduit(client, "conduit stop scan failed", [&] { return conduit.stop_scan(); });
      return;
    }
    case GOB_CONNECT: {
      uint32_t p[4] = {};
      if (gobConnect(&gob, address, &p[0], &p[1], &p[2], &p[3]) != 0)
        return drop_client(client, "failed to get connect gob");
      const Address a = to_address(address);
      bool taken = false;
      // The asking client is checked too: a band it already holds or waits for is refused like
      // another's. The refusal is a GOB_DISCONNECTED with its own reason, and the existing holder
      // notices nothing.
      for (const auto& c : clients_) {
        if (c->pending.count(a) == 0 && c->connected.count(a) == 0) continue;
        taken = true;
        Gob refusal;
        gobInit(&refusal);
        uint8_t reason = kReasonBandTaken;
        gobDisconnected(&refusal, address, &reason);
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        send(client, &refusal);
        gobRelease(&refusal);
      }
      if (taken) return;
      // Noted before the call, so that a GOB_CONNECTED queued at any moment after it finds its
      // client. A refused or throwing call takes the note back.
      client.pending.insert(a);
      if (!call_conduit(client, "conduit connect failed",
                        [&] { return conduit.connect(address, p[0], p[1], p[2], p[3]); }))
        client.pending.erase(a);
      return;
    }
    case GOB_FIND_SERVICES:
      if (gobFindServices(&gob, address) != 0) return drop_client(client, "failed to get services gob");
      if (!holds(address)) return not_held("find services");
      call_conduit(client, "conduit find services failed", [&] { return conduit.find_services(address); });
      return;
    case GOB_FIND_ATTRIBUTES: {
      if (gobFindAttributesHeader(&gob, address) != 0)
        return drop_client(client, "failed to get address from attributes gob");
      std::vector<UuidEntry> uuids;
      for (;;) {
        GobUuid uuid{};
        // Negative means a malformed gob, 0 that this uuid is the last, positive that more follow.
        // Three uuids give positive, positive, 0, and the list holds at least one.
        const int more = gobNextUuid(&gob, &uuid);
        if (more < 0) return drop_client(client, "failed to get uuid from attributes gob");
        uuids.push_back(uuid);
        if (more == 0) break;
      }
      if (!holds(address)) return not_held("find attributes");
      call_conduit(client, "conduit find attributes failed", [&] { return conduit.find_attributes(address, uuids); });
      return;
    }
    case GOB_DISCONNECT: {
      if (gobDisconnect(&gob, address) != 0) return drop_client(client, "failed to get disconnection gob");
      const Address a = to_address(address);
      // A pending band counts here, unlike in the other requests, so a client can give up a
      // connection still being made. The sets stay as they are until GOB_DISCONNECTED passes
      // through work(), which needs them to tell the client.
      if (client.pending.count(a) == 0 && client.connected.count(a) == 0) return not_held("disconnect");
      call_conduit(client, "conduit disconnect failed", [&] { return conduit.disconnect(address); });
      return;
    }
    case GOB_READ:
      if (gobRead(&gob, address, &handle) != 0) return drop_client(client, "failed to get read gob");
      if (!holds(address)) return not_held("read");
      call_conduit(client, "conduit read failed", [&] { return conduit.read(address, &handle); });
      return;
    case GOB_WRITE: {
      const uint8_t* data = nullptr;
      size_t length = 0;
      uint8_t flag = 0;
      if (gobWriteParse(&gob, address, &handle, &data, &length, &flag) != 0)
        return drop_client(client, "failed to get write gob");
      if (!holds(address)) return not_held("write");
      call_conduit(client, "conduit write failed", [&] {
        return conduit.write(address, &handle, data, static_cast<int>(length), flag != 0);
      });
      return;
    }
    case GOB_NOTIFY:
      if (gobNotify(&gob, address, &handle) != 0) return drop_client(client, "failed to get notify gob");
      if (!holds(address)) return not_held("notify");
      call_conduit(client, "conduit notify failed", [&] { return conduit.notify(address, &handle); });
      return;
    case GOB_INDICATE:
      if (gobIndicate(&gob, address, &handle) != 0) return drop_client(client, "failed to get indicate gob");
      if (!holds(address)) return not_held("indicate");
      call_conduit(client, "conduit indicate failed", [&] { return conduit.indicate(address, &handle); });
      return;
    case GOB_UNSUBSCRIBE:
      if (gobUnsubscribe(&gob, address, &handle) != 0) return drop_client(client, "failed to get unsubscribe gob");
      if (!holds(address)) return not_held("unsubscribe");
      call_conduit(client, "conduit unsubscribe failed", [&] { return conduit.unsubscribe(address, &handle); });
      return;
    case GOB_RSSI:
      if (gobRssiRequest(&gob, address) != 0) return drop_client(client, "failed to get rssi gob");
      if (!holds(address)) return not_held("rssi");
      call_conduit(client, "conduit rssi failed", [&] { return conduit.rssi(address); });
      return;
    default:
      return drop_client(client, "invalid gob received");
  }
}

// ---- the work cycle ----

void MuxServer::disconnect_orphans(const std::vector<Address>& addresses) {
  if (addresses.empty() || conduit_ == nullptr) return;
  // work() has released mutex_ before it calls this, which keeps the two locks in their order.
  std::lock_guard<std::recursive_mutex> conduit_lock(conduit_->mutex);
  for (const Address& a : addresses) {
    EMU_LOG_WARNING("band connected for a client that has gone, disconnecting " + mux_address_text(a.data()));
    try {
      conduit_->disconnect(a.data());
    } catch (const std::exception& e) {
      EMU_LOG_WARNING(std::string("disconnect failed: ") + e.what());
    }
  }
}

int MuxServer::work(int timeout_ms, char* error, size_t length) {
  // Ends the buffer in advance, so that it can be read as a string even when the call writes
  // nothing to it.
  if (error != nullptr && length > 0) error[length - 1] = '\0';
  if (!running_.load() || !loop_) {
    copy_text(error, length, "server not running");
    return -1;
  }
  if (timeout_ms != update_timeout_ms_) update_timeout_ms_ = timeout_ms;

  std::vector<Address> orphans;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Flushes what a ready client still has queued and measures its backlog anew before this
    // cycle's gobs are added.
    for (auto& c : clients_) send(*c, nullptr);
    for (Gob& g : outgoing_) {
      const int type = gobType(&g);
      uint8_t address[GOB_ADDRESS_SIZE];
      const bool addressed = type != GOB_ADVERTISEMENT;
      if (addressed && gobAddress(&g, address) != 0) {
        // Only the population fills this list; a gob without an address is its bug, not a reason
        // to stop serving.
        EMU_LOG_ERROR("queued gob of type " + std::to_string(type) + " without an address");
        // The gob is still released, by clear_queue after the loop.
        continue;
      }
      const Address a = addressed ? to_address(address) : Address{};
      bool delivered = false;
      if (type == GOB_ADVERTISEMENT) {
        for (auto& c : clients_)
          if (c->scanning) send(*c, &g);
      } else if (type == GOB_CONNECTED) {
        bool held = false;
        for (auto& c : clients_) {
          // Checked before the clients that are not pending are skipped. For a repeated report the
          // address is in connected and not in pending: the gob goes to nobody, and `held` keeps
          // the band from being taken for an orphan.
          held = held || c->connected.count(a) != 0;
          if (c->pending.erase(a) == 0) continue;
          c->connected.insert(a);
          send(*c, &g);
          delivered = true;
        }
        // A band may report its connection again (a state change inside the session): only one
        // that nobody asked for or holds is let go.
        if (!delivered && !held) orphans.push_back(a);
      } else if (type == GOB_DISCONNECTED) {
        // erase() returns how many entries it removed, so exactly the clients that had the band
        // are told, and later gobs about it no longer reach them. The second pass tells a client
        // whose connection was still being made.
        for (auto& c : clients_)
          if (c->connected.erase(a) != 0) send(*c, &g);
        for (auto& c : clients_)
          if (c->pending.erase(a) != 0) send(*c, &g);
      } else {
        for (auto& c : clients_)
          if (c->connected.count(a) != 0) send(*c, &g);
      }
    }
    // Gives back the references taken over in queue_gob(); clients that still have a gob queued
    // retained their own.
    clear_queue(outgoing_);
  }
  // A band that connected after its client left would stay connected for nobody.
  disconnect_orphans(orphans);
  flush_deferred_log();

  // Milliseconds become seconds: 250 gives 0.25, where dividing by an integer 1000 would give 0
  // and no waiting.
  const bool loop_failed = loop_->update(update_timeout_ms_ / 1000.0) != 0;
  // Callbacks inside update() send as well and can overflow a client; without this second flush
  // their lines would wait for the next cycle.
  flush_deferred_log();
  // A failure is reported once: the flag is consumed here, whichever thread recorded it.
  std::lock_guard<std::mutex> lock(error_mutex_);
  // A text recorded by a callback during update() says more, so the general one is used only when
  // there is none.
  if (loop_failed && !error_flag_) error_text_ = "transport failed";
  if (loop_failed || error_flag_) {
    error_flag_ = false;
    copy_text(error, length, error_text_);
    return -1;
  }
  return 0;
}
