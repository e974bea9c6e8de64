// The gob stream layer as an object: a TCP loop, the streams that connected or were accepted, and
// each stream's reassembly of length-prefixed gobs. The gobs* free functions of kcl_gob.h drive one
// process-wide instance (gobsDefault()); tests may run several instances side by side.
#ifndef KCL_GOB_STREAMS_HPP
#define KCL_GOB_STREAMS_HPP

#include "kcl_gob.h"
#include "kcl_tcp.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kcl {

// Reassembles gobs from the bytes of one stream, whatever the read boundaries (a length prefix split
// between two reads included).
class GobReassembler {
public:
    enum class Status { Ok, TooLong };
    // Called for every complete gob; returning false stops feeding (the rest of the data is dropped).
    using Deliver = std::function<bool(const uint8_t* data, size_t size)>;

    // TooLong: a prefix announced more than `limit` bytes; the stream must be dropped.
    Status feed(const uint8_t* data, size_t size, const Deliver& deliver);
    bool idle() const { return !inPrefix_ && !inGob_; }
    void setLimit(size_t limit) { limit_ = limit; }

private:
    size_t limit_ = GOB_MAX_STREAM_LENGTH;
    bool inPrefix_ = false;  // collecting the length bytes of a long prefix
    unsigned lengthBytesLeft_ = 0;
    unsigned lengthIndex_ = 0;
    uint64_t length_ = 0;
    bool inGob_ = false;
    size_t have_ = 0;
    std::vector<uint8_t> partial_;  // reused, only grows (up to the limit)
};

class GobStreams : private TcpHandler {
public:
    GobStreams();
    ~GobStreams() override;
    GobStreams(const GobStreams&) = delete;
    GobStreams& operator=(const GobStreams&) = delete;

    int init(char* error, size_t size);
    int destroy();
    void setConnectCallback(GobsStreamCallback callback) { onConnect_ = callback; }
    void setCloseCallback(GobsStreamCallback callback) { onClose_ = callback; }
    void setDataCallback(GobsDataCallback callback) { onGob_ = callback; }
    void setUserData(void* user) { user_ = user; }
    void setUpdateTimeout(double seconds) { timeout_ = seconds; }
    int update(char* error, size_t size);
    int wait(double seconds);
    GobStream* connect(const char* host, int port);
    GobStream* listen(const char* host, int port);
    int put(const Gob* gob, GobStream* stream);
    int localPort(GobStream* stream) const;

    bool initialised() const { return initialised_; }
    size_t connectionCount() const { return connections_.size(); }
    bool isReady(GobStream* stream) const;

private:
    struct Connection {
        GobStream* stream;
        bool ready = false;  // follows the stream, not its position in the list
        GobReassembler reassembler;
    };

    void onAccept(KclTcpStream* listener, KclTcpStream* remote) override;
    void onConnect(KclTcpStream* stream) override;
    void onReady(KclTcpStream* stream) override;
    void onData(KclTcpStream* stream, const uint8_t* data, size_t size) override;
    void onError(KclTcpStream* stream, const char* message) override;
    void onDestroy(KclTcpStream* stream) override;
    void onPanic(const char* message) override;

    Connection* find(GobStream* stream) const;
    void addConnection(GobStream* stream);
    void deliver(GobStream* stream, const uint8_t* data, size_t size);
    void keepError(const char* message);

    std::unique_ptr<TcpLoop> loop_;
    bool initialised_ = false;
    bool error_ = false;
    bool panic_ = false;
    std::string errorText_;
    std::string panicText_;
    std::vector<uint8_t> out_;
    std::vector<std::unique_ptr<Connection>> connections_;
    GobsStreamCallback onConnect_ = nullptr;
    GobsStreamCallback onClose_ = nullptr;
    GobsDataCallback onGob_ = nullptr;
    void* user_ = nullptr;
    double timeout_ = 1.0;
};

// The instance behind the gobs* free functions.
GobStreams& gobsDefault();

}  // namespace kcl

#endif
