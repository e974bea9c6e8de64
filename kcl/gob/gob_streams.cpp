// Gob stream layer: framing on write, per-stream reassembly on read, and the stream list with its
// ready flags.
#include "kcl_gob_streams.hpp"

#include <cstdio>
#include <cstring>

namespace kcl {

namespace {

constexpr size_t kErrorTextMax = 255;  // the error text is a 256-byte field in the C interface

// Null or zero-sized buffers are skipped, so callers may pass no error buffer. snprintf cuts to
// size - 1 characters and terminates: "panic" into 4 bytes gives "pan".
void copyText(char* out, size_t size, const std::string& text) {
    if (out == nullptr || size == 0) return;
    std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

// The members hold the state between calls: outside a gob, inside a long prefix (inPrefix_) or
// inside a body (inGob_), so a read may end after any byte. Prefix bytes are taken singly, body
// bytes in blocks. A 300-byte gob arrives as 0x82 0x2C 0x01: two length bytes follow, 0x2C gives
// 44, and 0x01 shifted by 8 adds 256.
GobReassembler::Status GobReassembler::feed(const uint8_t* data, size_t size, const Deliver& deliver) {
    while (size > 0) {
        if (!inGob_) {
            const uint8_t b = *data++;
            --size;
            bool complete = false;
            if (!inPrefix_) {
                if (b & 0x80) {
                    lengthBytesLeft_ = b & 0x7F;
                    // More than 64 bits of length is nothing a peer of ours sends.
                    if (lengthBytesLeft_ > 8) return Status::TooLong;
                    lengthIndex_ = 0;
                    length_ = 0;
                    // A bare 0x80 announces no length bytes and so completes at once as an empty
                    // gob, like 0x00.
                    inPrefix_ = lengthBytesLeft_ != 0;
                    complete = !inPrefix_;
                } else {
                    length_ = b;
                    complete = true;
                }
            } else {
                length_ |= uint64_t(b) << (8 * lengthIndex_++);  // least significant first
                // Checked after every byte, since later bytes can only add bits: a hopeless length
                // is refused before the prefix ends, and nothing has been allocated for it.
                if (length_ > limit_) {
                    inPrefix_ = false;
                    return Status::TooLong;
                }
                complete = --lengthBytesLeft_ == 0;
                if (complete) inPrefix_ = false;
            }
            if (!complete) continue;
            // A one-byte prefix reaches only this check; it matters when setLimit sets a limit
            // below 127.
            if (length_ > limit_) return Status::TooLong;
            if (length_ == 0) {
                // An empty gob is still delivered, with a valid pointer rather than null.
                static const uint8_t none = 0;
                if (!deliver(&none, 0)) return Status::Ok;
                continue;
            }
            inGob_ = true;
            have_ = 0;
            continue;
        }
        const size_t need = static_cast<size_t>(length_) - have_;
        // Only a gob with nothing stored yet can skip the copy; otherwise its beginning is already
        // in partial_.
        if (have_ == 0 && size >= need) {
            // The whole gob is in this read: deliver it in place.
            inGob_ = false;
            const uint8_t* at = data;
            data += need;
            size -= need;
            // State and position are settled before the call, and a false result returns without
            // touching a member again, because the callback may have closed the stream that owns
            // this object.
            if (!deliver(at, need)) return Status::Ok;
            continue;
        }
        if (partial_.size() < length_) partial_.resize(static_cast<size_t>(length_));
        // Never takes bytes of the next gob: with 100 of 300 bytes stored and 250 arriving, 200
        // are taken and 50 go round the loop as a new prefix.
        const size_t take = size < need ? size : need;
        std::memcpy(partial_.data() + have_, data, take);
        have_ += take;
        data += take;
        size -= take;
        if (have_ == length_) {
            inGob_ = false;
            if (!deliver(partial_.data(), have_)) return Status::Ok;
        }
    }
    return Status::Ok;
}

GobStreams::GobStreams() = default;

GobStreams::~GobStreams() {
    // Closing here still runs the close callback, so the callback and its user pointer must be
    // valid until then.
    if (initialised_) destroy();
}

int GobStreams::init(char* error, size_t size) {
    if (initialised_) return 0;
    loop_ = std::make_unique<TcpLoop>(static_cast<TcpHandler&>(*this));
    if (!loop_->initError().empty()) {
        // Left uninitialised, so that a later call tries again.
        copyText(error, size, loop_->initError());
        loop_.reset();
        return -1;
    }
    error_ = false;
    panic_ = false;
    errorText_.clear();
    panicText_.clear();
    out_.clear();
    out_.reserve(256);
    connections_.clear();
    connections_.reserve(16);
    initialised_ = true;
    return 0;
}

int GobStreams::destroy() {
    if (!initialised_) return 0;
    error_ = false;
    // Must run while connections_ and the callbacks are intact, because onDestroy uses both.
    loop_->shutdown();  // every stream reports its close
    // Read after the shutdown, which can still report failures, and before the flags are cleared
    // below.
    const bool failed = error_ || panic_;
    loop_.reset();
    connections_.clear();
    // Assigning a new vector gives the memory back, which clear() would not.
    out_ = std::vector<uint8_t>();
    error_ = false;
    panic_ = false;
    errorText_.clear();
    panicText_.clear();
    initialised_ = false;
    return failed ? -1 : 0;
}

int GobStreams::update(char* error, size_t size) {
    if (!initialised_) {
        copyText(error, size, "gob streams are not initialised");
        return -1;
    }
    // A panic outranks a pending error and is not cleared here: every later update fails with the
    // same text until destroy.
    if (panic_) {
        copyText(error, size, panicText_);
        error_ = false;
        errorText_.clear();
        return -1;
    }
    // A pending error is reported once, and this call leaves the loop alone; the next update runs
    // it again.
    if (error_) {
        copyText(error, size, errorText_);
        errorText_.clear();
        error_ = false;
        return -1;
    }
    if (loop_->update(timeout_) != 0) {
        copyText(error, size, panicText_);
        return -1;
    }
    return 0;
}

int GobStreams::wait(double seconds) {
    // Uses nothing but loop_, which only init and destroy replace, so it can run beside put on
    // another thread.
    TcpLoop* loop = loop_.get();
    return loop != nullptr ? loop->wait(seconds) : -1;
}

GobStream* GobStreams::connect(const char* host, int port) {
    if (!initialised_) return nullptr;
    return loop_->connect(host, port);
}

GobStream* GobStreams::listen(const char* host, int port) {
    if (!initialised_) return nullptr;
    std::string why;
    GobStream* stream = loop_->listen(host, port, TcpLoop::kBacklog, why);
    // The caller gets null now and the reason from the next update.
    if (stream == nullptr) keepError(why.c_str());
    return stream;
}

int GobStreams::put(const Gob* gob, GobStream* stream) {
    if (!initialised_ || gob == nullptr || stream == nullptr) return -1;
    const size_t length = gobLength(gob);
    if (length == 0 || length > GOB_MAX_STREAM_LENGTH) return -1;
    Connection* c = find(stream);
    // A stream has no entry until onConnect or onAccept, and is not ready until onReady; 1 tells
    // the caller to try later.
    if (c == nullptr || !c->ready) return 1;
    uint8_t prefix[GOB_PREFIX_MAX];
    const size_t n = gobFramePrefix(length, prefix);
    // Prefix and body go out in one write from a reused buffer. The next put overwrites it, so
    // write must not need these bytes after returning.
    out_.resize(n + length);
    std::memcpy(out_.data(), prefix, n);
    std::memcpy(out_.data() + n, gobData(gob), length);
    loop_->write(stream, out_.data(), out_.size());
    return 0;
}

int GobStreams::localPort(GobStream* stream) const {
    return loop_ != nullptr ? loop_->localPort(stream) : -1;
}

bool GobStreams::isReady(GobStream* stream) const {
    Connection* c = find(stream);
    return c != nullptr && c->ready;
}

// The entry is held by pointer, so the result survives growth and reordering of the list, but not
// onDestroy for that stream.
GobStreams::Connection* GobStreams::find(GobStream* stream) const {
    for (const auto& c : connections_)
        if (c->stream == stream) return c.get();
    return nullptr;
}

void GobStreams::addConnection(GobStream* stream) {
    auto c = std::make_unique<Connection>();
    c->stream = stream;
    connections_.push_back(std::move(c));
}

void GobStreams::onAccept(KclTcpStream*, KclTcpStream* remote) {
    // Listed before the callback runs, so the callback can already look the stream up.
    addConnection(remote);
    if (onConnect_ != nullptr) onConnect_(remote, user_);
}

void GobStreams::onConnect(KclTcpStream* stream) {
    addConnection(stream);
    if (onConnect_ != nullptr) onConnect_(stream, user_);
}

void GobStreams::onReady(KclTcpStream* stream) {
    if (Connection* c = find(stream)) c->ready = true;
}

void GobStreams::deliver(GobStream* stream, const uint8_t* data, size_t size) {
    Gob gob;
    // The gob reads from its own copy, so the callback never sees the read buffer or partial_.
    gobInitReading(&gob, data, size);
    if (onGob_ != nullptr) onGob_(stream, &gob, user_);
    gobRelease(&gob);
}

void GobStreams::onData(KclTcpStream* stream, const uint8_t* data, size_t size) {
    Connection* c = find(stream);
    if (c == nullptr) return;
    const auto status = c->reassembler.feed(data, size, [&](const uint8_t* gob, size_t length) {
        deliver(stream, gob, length);
        // Stops the feed once a callback has closed the stream; the remaining bytes of this read
        // are dropped.
        return loop_->isOpen(stream);
    });
    // A length beyond any gob of the format: the peer is broken or hostile, drop it.
    if (status == GobReassembler::Status::TooLong) loop_->close(stream);
}

// There is one slot: a newer error replaces an unreported one. A null message still counts as an
// error, with empty text.
void GobStreams::keepError(const char* message) {
    errorText_.assign(message != nullptr ? message : "");
    if (errorText_.size() > kErrorTextMax) errorText_.resize(kErrorTextMax);
    error_ = true;
}

void GobStreams::onError(KclTcpStream*, const char* message) { keepError(message); }

void GobStreams::onDestroy(KclTcpStream* stream) {
    // Closing A in [A, B, C] leaves [C, B], so positions are not stable.
    for (size_t i = 0; i < connections_.size(); ++i) {
        if (connections_[i]->stream == stream) {
            // The last entry takes the freed position, its ready flag with it.
            connections_[i] = std::move(connections_.back());
            connections_.pop_back();
            break;
        }
    }
    // Runs even for a stream without an entry, such as a connection attempt that failed. The entry
    // is gone by now, so put from the callback returns 1.
    if (onClose_ != nullptr) onClose_(stream, user_);
}

void GobStreams::onPanic(const char* message) {
    panicText_.assign(message != nullptr ? message : "");
    if (panicText_.size() > kErrorTextMax) panicText_.resize(kErrorTextMax);
    panic_ = true;
}

GobStreams& gobsDefault() {
    // Never destroyed at exit (streams must not be torn down behind the application's back then);
    // freed by gobsRelease when the library that holds it is unloaded.
    static GobStreams* instance = new GobStreams;
    return *instance;
}

}  // namespace kcl

extern "C" {

int gobsInit(char* error, size_t size) { return kcl::gobsDefault().init(error, size); }
int gobsDestroy(void) { return kcl::gobsDefault().destroy(); }
// The static pointer is not reset, so no gobs function may be called afterwards.
void gobsRelease(void) { delete &kcl::gobsDefault(); }
// Callbacks, user data and timeout can be set before gobsInit and survive gobsDestroy, as neither
// touches them.
void gobsSetConnectCallback(GobsStreamCallback callback) { kcl::gobsDefault().setConnectCallback(callback); }
void gobsSetCloseCallback(GobsStreamCallback callback) { kcl::gobsDefault().setCloseCallback(callback); }
void gobsSetDataCallback(GobsDataCallback callback) { kcl::gobsDefault().setDataCallback(callback); }
void gobsSetUserData(void* user) { kcl::gobsDefault().setUserData(user); }
void gobsSetUpdateTimeout(double seconds) { kcl::gobsDefault().setUpdateTimeout(seconds); }
int gobsUpdate(char* error, size_t size) { return kcl::gobsDefault().update(error, size); }
int gobsWait(double seconds) { return kcl::gobsDefault().wait(seconds); }
GobStream* gobsConnect(const char* host, int port) { return kcl::gobsDefault().connect(host, port); }
GobStream* gobsListen(const char* host, int port) { return kcl::gobsDefault().listen(host, port); }
int gobPut(const Gob* gob, GobStream* stream) { return kcl::gobsDefault().put(gob, stream); }
int gobsLocalPort(GobStream* stream) { return kcl::gobsDefault().localPort(stream); }

}  // extern "C"
