// Gob object and codecs. Every field function serves both directions, chosen by the gob's mode.
#include "kcl_gob.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// One malloc block holds this header and, straight after it, `capacity` payload bytes. `refs`
// counts the gobs sharing the block, and the last one to let go frees it.
struct GobHeap {
    std::atomic<int> refs;
    size_t capacity;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {

// Aborts when malloc fails, so callers use the result unchecked. The new block carries one
// reference, which belongs to the caller.
GobHeap* heapAlloc(size_t capacity) {
    void* raw = std::malloc(sizeof(GobHeap) + capacity);
    if (raw == nullptr) {
        std::fputs("gob: out of memory\n", stderr);
        std::abort();
    }
    // Placement new begins the lifetime of the atomic inside raw malloc memory, which is why
    // heapDrop runs the destructor by hand and then calls free.
    GobHeap* heap = new (raw) GobHeap;
    heap->refs.store(1, std::memory_order_relaxed);
    heap->capacity = capacity;
    return heap;
}

void heapDrop(GobHeap* heap) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
    // Acquire-release ordering makes the other holders' earlier accesses complete before the block
    // is freed.
    if (heap->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        heap->~GobHeap();
        std::free(heap);
    }
}

// The capacity a heap block needs for `needed` bytes, growing from `from` by doubling; 0 when the
// growth would pass the limit.
size_t grownCapacity(size_t from, size_t needed) {
    size_t cap = from < GOB_FIRST_HEAP_CAPACITY ? GOB_FIRST_HEAP_CAPACITY : from;
    while (cap < needed) {
        // The limit is tested before doubling, so a capacity at or just below GOB_MAX_BUFFER may
        // still double once and the result can exceed it. Starting from a first capacity F, a need
        // of 3F goes F, 2F, 4F while the limit allows.
        if (cap > GOB_MAX_BUFFER) return 0;
        cap *= 2;
    }
    return cap;
}

// Every write ends here. A gob in reading mode is refused, even for zero bytes, and a refused
// append leaves contents and length as they were.
int append(Gob* gob, const uint8_t* data, size_t n) {
    if (gob == nullptr || !gob->writing) return -1;
    if (n == 0) return 0;
    // Both operands are bounded before they are added, which keeps the sum within four times
    // GOB_MAX_BUFFER.
    if (n > GOB_MAX_BUFFER * 2 || gob->length > GOB_MAX_BUFFER * 2) return -1;
    const size_t needed = gob->length + n;
    if (gob->heap == nullptr) {
        if (needed <= GOB_INLINE_MAX) {
            std::memcpy(gob->inlineData + gob->length, data, n);
            gob->length = needed;
            return 0;
        }
        const size_t cap = grownCapacity(0, needed);
        if (cap == 0) return -1;
        GobHeap* heap = heapAlloc(cap);
        // The bytes written so far move along with the switch to the heap. Once `heap` is set,
        // gobData stops looking at inlineData.
        std::memcpy(heap->bytes(), gob->inlineData, gob->length);
        gob->heap = heap;
    } else if (gob->heap->refs.load(std::memory_order_acquire) > 1 || needed > gob->heap->capacity) {
        // A shared block is never changed in place: the other holders keep what they saw.
        size_t cap = gob->heap->capacity;
        // A block that is merely shared is copied at its present capacity; it grows only if the
        // new bytes do not fit.
        if (needed > cap) {
            cap = grownCapacity(cap, needed);
            if (cap == 0) return -1;
        }
        GobHeap* heap = heapAlloc(cap);
        std::memcpy(heap->bytes(), gob->heap->bytes(), gob->length);
        // Gives up this gob's reference only after its bytes are copied, since the drop may free
        // the old block.
        heapDrop(gob->heap);
        gob->heap = heap;
    }
    std::memcpy(gob->heap->bytes() + gob->length, data, n);
    gob->length = needed;
    return 0;
}

// The reading counterpart of append. It delivers all n bytes or none, and the cursor moves only on
// success.
int take(Gob* gob, uint8_t* out, size_t n) {
    if (gob == nullptr || gob->writing) return -1;
    // Comparing n with what remains, instead of adding it to the cursor, cannot overflow however
    // large n is.
    if (gob->cursor > gob->length || n > gob->length - gob->cursor) return -1;
    if (n != 0) std::memcpy(out, gobData(gob) + gob->cursor, n);
    gob->cursor += n;
    return 0;
}

// The direction switch behind the two-way codecs: `value` is the source when writing and the
// destination when reading.
int field(Gob* gob, uint8_t* value, size_t n) {
    if (gob == nullptr) return -1;
    return gob->writing ? append(gob, value, n) : take(gob, value, n);
}

// Shared layout of type byte, address, then one byte. When reading, a wrong type stops it before
// address or handle is touched, though the type byte has been consumed.
int addressAndHandle(Gob* gob, uint8_t type, uint8_t* address, uint8_t* handle) {
    if (gobTypeField(gob, type) != 0) return -1;
    if (gobAddressField(gob, address) != 0) return -1;
    return gobByte(gob, handle);
}

int addressOnly(Gob* gob, uint8_t type, uint8_t* address) {
    if (gobTypeField(gob, type) != 0) return -1;
    return gobAddressField(gob, address);
}

}  // namespace

extern "C" {

// Overwrites `heap` without dropping it, so it suits fresh storage; a gob that already holds a
// block has to go through gobRelease.
void gobInit(Gob* gob) {
    gob->heap = nullptr;
    gob->length = 0;
    gob->cursor = 0;
    gob->writing = 1;
}

// Copies the input, so the caller's buffer need not outlive the call. A long input gets a block of
// exactly its own length, without the doubling used for writing.
void gobInitReading(Gob* gob, const uint8_t* data, size_t length) {
    gobInit(gob);
    if (length <= GOB_INLINE_MAX) {
        if (length != 0) std::memcpy(gob->inlineData, data, length);
    } else {
        gob->heap = heapAlloc(length);
        std::memcpy(gob->heap->bytes(), data, length);
    }
    gob->length = length;
    gob->writing = 0;
}

// Adds a reference for another Gob struct holding the same block. Because gobRelease clears the
// struct it is given, each reference needs its own struct to be released through. Inline contents
// have nothing to count.
Gob* gobRetain(Gob* gob) {
    if (gob != nullptr && gob->heap != nullptr) gob->heap->refs.fetch_add(1, std::memory_order_relaxed);
    return gob;
}

void gobRelease(Gob* gob) {
    if (gob == nullptr) return;
    if (gob->heap != nullptr) heapDrop(gob->heap);
    // Leaves an empty gob in writing mode with no block, so releasing the same struct again drops
    // nothing.
    gobInit(gob);
}

// The pointer is good only until the gob is released or an append moves the contents to another
// block.
const uint8_t* gobData(const Gob* gob) {
    return gob->heap != nullptr ? gob->heap->bytes() : gob->inlineData;
}

size_t gobLength(const Gob* gob) { return gob->length; }

// Zero means the contents are still stored inline, not that there is no room.
size_t gobCapacity(const Gob* gob) { return gob->heap != nullptr ? gob->heap->capacity : 0; }

int gobReferences(const Gob* gob) {
    return gob->heap != nullptr ? gob->heap->refs.load(std::memory_order_acquire) : 1;
}

size_t gobRemaining(const Gob* gob) {
    return (gob->writing || gob->cursor >= gob->length) ? 0 : gob->length - gob->cursor;
}

int gobByte(Gob* gob, uint8_t* value) { return field(gob, value, 1); }

int gobByteResult(Gob* gob, uint8_t* value) { return gobByte(gob, value) == 0 ? 0 : -1; }

// Least significant byte first, whatever the host's byte order: 0x01020304 travels as 04 03 02 01.
// When reading, `*value` is set only once all four bytes were there.
int gobU32(Gob* gob, uint32_t* value) {
    if (gob == nullptr) return -1;
    uint8_t b[4];
    if (gob->writing) {
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(*value >> (8 * i));
        return append(gob, b, 4);
    }
    if (take(gob, b, 4) != 0) return -1;
    *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return 0;
}

int gobRaw(Gob* gob, uint8_t* data, size_t n) { return field(gob, data, n); }

int gobAddressField(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]) { return field(gob, address, GOB_ADDRESS_SIZE); }

// When reading, the count comes from the message, so `data` needs room for up to 255 bytes.
// `*count` may already be changed when the call fails on short data.
int gobBytes(Gob* gob, uint8_t* count, uint8_t* data) {
    if (gobByte(gob, count) != 0) return -1;
    return field(gob, data, *count);
}

int gobUuid(Gob* gob, GobUuid* uuid) {
    if (gob == nullptr) return -1;
    if (gob->writing) return gobUuidWrite(gob, uuid);
    uint8_t length = 0;
    if (take(gob, &length, 1) != 0 || length > GOB_UUID_MAX) return -1;
    // Reading into a zeroed temporary leaves the caller's uuid untouched on failure and clears the
    // bytes past `length` on success, so no remains of an earlier, longer uuid survive.
    uint8_t bytes[GOB_UUID_MAX] = {};
    if (take(gob, bytes, length) != 0) return -1;
    std::memcpy(uuid->bytes, bytes, sizeof bytes);
    uuid->length = length;
    return 0;
}

int gobUuids(Gob* gob, GobUuid* uuids, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (gobUuid(gob, &uuids[i]) != 0) return -1;
    return 0;
}

// When reading, `uuids` must have room for as many entries as the count byte can announce, up to
// 255. Entries before a failing one stay filled in.
int gobUuidList(Gob* gob, uint8_t* count, GobUuid* uuids) {
    if (gobByte(gob, count) != 0) return -1;
    return gobUuids(gob, uuids, *count);
}

// Writes the expected type, or reads one byte and demands that it match. A mismatch still advances
// the cursor by that byte.
int gobTypeField(Gob* gob, uint8_t type) {
    if (gob == nullptr) return -1;
    if (gob->writing) return append(gob, &type, 1);
    uint8_t got = 0;
    if (take(gob, &got, 1) != 0) return -1;
    return got == type ? 0 : -1;
}

int gobByteValue(Gob* gob, uint8_t value) { return append(gob, &value, 1); }

int gobRawWrite(Gob* gob, const uint8_t* data, size_t n) { return append(gob, data, n); }

int gobBytesWrite(Gob* gob, uint8_t count, const uint8_t* data) {
    if (gob == nullptr || !gob->writing) return -1;
    if (append(gob, &count, 1) != 0) return -1;
    return append(gob, data, count);
}

int gobUuidWrite(Gob* gob, const GobUuid* uuid) {
    // The length is checked before anything is appended, so an oversized uuid does not leave a
    // stray length byte behind.
    if (gob == nullptr || !gob->writing || uuid->length > GOB_UUID_MAX) return -1;
    if (append(gob, &uuid->length, 1) != 0) return -1;
    return append(gob, uuid->bytes, uuid->length);
}

int gobUuidsWrite(Gob* gob, const GobUuid* uuids, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (gobUuidWrite(gob, &uuids[i]) != 0) return -1;
    return 0;
}

int gobUuidListWrite(Gob* gob, uint8_t count, const GobUuid* uuids) {
    if (gob == nullptr || !gob->writing) return -1;
    if (append(gob, &count, 1) != 0) return -1;
    return gobUuidsWrite(gob, uuids, count);
}

// Hands out a pointer into the gob's own storage instead of a copy, so it lasts no longer than
// that storage. A count of 0 is valid and gives a non-null pointer, even at the end of the data.
const uint8_t* gobRest(Gob* gob, size_t count) {
    if (gob == nullptr || gob->writing || gob->cursor > gob->length || count > gob->length - gob->cursor)
        return nullptr;
    const uint8_t* at = gobData(gob) + gob->cursor;
    gob->cursor += count;
    return at;
}

int gobStartScan(Gob* gob) { return gobTypeField(gob, GOB_START_SCAN); }

int gobStopScan(Gob* gob) { return gobTypeField(gob, GOB_STOP_SCAN); }

// The four values follow the address as 4-byte integers, so the message takes 1 + GOB_ADDRESS_SIZE
// + 16 bytes.
int gobConnect(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint32_t* p1, uint32_t* p2, uint32_t* p3,
               uint32_t* p4) {
    if (addressOnly(gob, GOB_CONNECT, address) != 0) return -1;
    if (gobU32(gob, p1) != 0 || gobU32(gob, p2) != 0 || gobU32(gob, p3) != 0) return -1;
    return gobU32(gob, p4);
}

int gobFindServices(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]) {
    return addressOnly(gob, GOB_FIND_SERVICES, address);
}

int gobFindAttributes(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* count, GobUuid* uuids) {
    if (addressOnly(gob, GOB_FIND_ATTRIBUTES, address) != 0) return -1;
    return gobUuidList(gob, count, uuids);
}

int gobDisconnect(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]) {
    return addressOnly(gob, GOB_DISCONNECT, address);
}

int gobRead(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle) {
    return addressAndHandle(gob, GOB_READ, address, handle);
}

int gobNotify(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle) {
    return addressAndHandle(gob, GOB_NOTIFY, address, handle);
}

int gobIndicate(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle) {
    return addressAndHandle(gob, GOB_INDICATE, address, handle);
}

int gobUnsubscribe(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle) {
    return addressAndHandle(gob, GOB_UNSUBSCRIBE, address, handle);
}

int gobRssiRequest(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]) { return addressOnly(gob, GOB_RSSI, address); }

int gobVersion(Gob* gob, uint8_t* attachedTo, uint8_t* status) {
    if (gob == nullptr) return -1;
    // Type, version, attachedTo and status make exactly 4 bytes; a received message of another
    // length is refused before any of it is read.
    if (!gob->writing && gob->length != 4) return -1;
    if (gobTypeField(gob, GOB_VERSION) != 0) return -1;
    // Preset so that writing sends our version. Reading replaces it with the peer's, and the
    // comparison below then refuses a different one.
    uint8_t version = GOB_PROTOCOL_VERSION;
    if (gobByte(gob, &version) != 0 || version != GOB_PROTOCOL_VERSION) return -1;
    if (gobByte(gob, attachedTo) != 0) return -1;
    return gobByte(gob, status);
}

int gobAdvertisement(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* count, uint8_t* data,
                     int8_t* rssi) {
    if (addressOnly(gob, GOB_ADVERTISEMENT, address) != 0) return -1;
    if (gobBytes(gob, count, data) != 0) return -1;
    // The signal byte sits after the variable data, so it can be found only once the count is
    // known. The cast keeps the bit pattern: -60 travels as 0xC4 and reads back as -60.
    return gobByte(gob, reinterpret_cast<uint8_t*>(rssi));
}

int gobConnected(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]) { return addressOnly(gob, GOB_CONNECTED, address); }

int gobFoundService(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle, GobUuid* uuid) {
    if (addressAndHandle(gob, GOB_FOUND_SERVICE, address, handle) != 0) return -1;
    return gobUuid(gob, uuid);
}

int gobFoundAttribute(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle, GobUuid* uuid) {
    if (addressAndHandle(gob, GOB_FOUND_ATTRIBUTE, address, handle) != 0) return -1;
    return gobUuid(gob, uuid);
}

int gobDisconnected(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* reason) {
    // The reason takes the place that the handle has in other messages, so the same helper serves.
    return addressAndHandle(gob, GOB_DISCONNECTED, address, reason);
}

int gobNext(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]) { return addressOnly(gob, GOB_NEXT, address); }

int gobValue(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle, uint8_t* count, uint8_t* data) {
    if (addressAndHandle(gob, GOB_VALUE, address, handle) != 0) return -1;
    return gobBytes(gob, count, data);
}

int gobRssi(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], int8_t* rssi) {
    if (addressOnly(gob, GOB_RSSI_VALUE, address) != 0) return -1;
    return gobByte(gob, reinterpret_cast<uint8_t*>(rssi));
}

// Write-only form for const arguments; it yields the same bytes as gobFindAttributes does when
// writing.
int gobFindAttributesWrite(Gob* gob, const uint8_t address[GOB_ADDRESS_SIZE], const GobUuid* uuids,
                           uint8_t count) {
    if (gob == nullptr || !gob->writing) return -1;
    if (gobTypeField(gob, GOB_FIND_ATTRIBUTES) != 0) return -1;
    if (gobRawWrite(gob, address, GOB_ADDRESS_SIZE) != 0) return -1;
    return gobUuidListWrite(gob, count, uuids);
}

// Begins a uuid-by-uuid read that needs no array. The count byte is skipped, because gobNextUuid
// finds the end by the bytes remaining.
int gobFindAttributesHeader(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]) {
    if (gob == nullptr || gob->writing) return -1;
    if (addressOnly(gob, GOB_FIND_ATTRIBUTES, address) != 0) return -1;
    uint8_t count = 0;
    return take(gob, &count, 1);
}

// Returns 1 when more bytes follow, 0 when this uuid was the last, and -1 on failure. A 0 still
// delivers a uuid: a list of two gives 1, then 0. With an empty list the first call already gives
// -1.
int gobNextUuid(Gob* gob, GobUuid* uuid) {
    if (gob == nullptr || gob->writing) return -1;
    if (gobUuid(gob, uuid) != 0) return -1;
    return gobRemaining(gob) > 0 ? 1 : 0;
}

// The payload has no length field and therefore must come last; the reader takes everything after
// the flag as data.
int gobWrite(Gob* gob, const uint8_t address[GOB_ADDRESS_SIZE], uint8_t handle, const uint8_t* data,
             size_t length, uint8_t flag) {
    if (gob == nullptr || !gob->writing) return -1;
    if (gobTypeField(gob, GOB_WRITE) != 0 || gobRawWrite(gob, address, GOB_ADDRESS_SIZE) != 0) return -1;
    if (gobByteValue(gob, handle) != 0 || gobByteValue(gob, flag) != 0) return -1;
    return gobRawWrite(gob, data, length);
}

// `*data` points into the gob and must not be used after its release. An empty payload succeeds
// with length 0.
int gobWriteParse(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle, const uint8_t** data,
                  size_t* length, uint8_t* flag) {
    if (gob == nullptr || gob->writing) return -1;
    if (addressAndHandle(gob, GOB_WRITE, address, handle) != 0) return -1;
    if (gobByte(gob, flag) != 0) return -1;
    *length = gobRemaining(gob);
    *data = gobRest(gob, *length);
    return *data != nullptr ? 0 : -1;
}

// Peeks at the first byte without moving the cursor, in either mode, so a message can be
// dispatched before its codec reads it from the start.
int gobType(const Gob* gob) { return (gob == nullptr || gob->length == 0) ? -1 : gobData(gob)[0]; }

// Looks at the fixed place after the type byte and leaves the cursor alone. The type is not
// consulted, so the caller must know that this message carries an address.
int gobAddress(const Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]) {
    if (gob == nullptr || gob->length < 1 + GOB_ADDRESS_SIZE) return -1;
    std::memcpy(address, gobData(gob) + 1, GOB_ADDRESS_SIZE);
    return 0;
}

// Lengths up to 126 take a single byte. Longer ones take 0x80 plus the number of length bytes,
// then those bytes, least significant first: 127 becomes 81 7F, and 300 becomes 82 2C 01 with a
// return value of 3.
size_t gobFramePrefix(size_t length, uint8_t out[GOB_PREFIX_MAX]) {
    if (length <= 126) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    size_t n = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) out[1 + n++] = static_cast<uint8_t>(rest);
    out[0] = static_cast<uint8_t>(0x80 | n);
    return 1 + n;
}

}  // extern "C"
