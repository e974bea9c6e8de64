/* Gobs: the small typed messages that the communication library and a bridge exchange over TCP,
 * their field codecs and the length-prefixed stream layer that carries them.
 *
 * One function per field kind and one per gob type serve both directions: a gob in writing mode
 * appends the fields taken from the pointers, a gob in reading mode fills the pointers. Every codec
 * returns 0 on success and -1 on failure (a read past the end, a wrong type byte, a field over its
 * limit, a write-only form on a reading gob).
 *
 * Ownership: a gob is a plain record that may be copied by value. Up to GOB_INLINE_MAX bytes live
 * inside the record, so a copy is independent. Longer gobs live in a shared heap block whose reference
 * count sits in the block, not in the record: whoever keeps a copy takes a reference (gobRetain) and
 * drops it with gobRelease. A gob shared by several holders is never changed in place (a write to it
 * copies the block first).
 *
 * The stream layer is not thread-safe: every call, and the callbacks (which run inside gobsUpdate),
 * must come from one thread at a time, serialised by the caller. The one exception is gobsWait,
 * which only waits for socket activity and may run on the pump thread while another thread, holding
 * the caller's lock, puts gobs (never while gobsInit or gobsDestroy runs). gobsDestroy must not be
 * called from inside a callback.
 */
#ifndef KCL_GOB_H
#define KCL_GOB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GOB_PROTOCOL_VERSION 1

/* Bytes a gob holds inside its record before it moves to the heap. */
#define GOB_INLINE_MAX 127
/* First heap capacity; a full heap block doubles. */
#define GOB_FIRST_HEAP_CAPACITY 254
/* A heap block already beyond this size is not grown: the write fails. */
#define GOB_MAX_BUFFER 12500000u
/* Largest gob accepted from (or put on) a stream. The largest gob of the format that a peer sends
 * is a find-attributes request of 255 UUIDs (4343 bytes); a longer prefix is hostile or corrupt and
 * closes the stream instead of allocating. */
#define GOB_MAX_STREAM_LENGTH 65536u

#define GOB_ADDRESS_SIZE 6
#define GOB_UUID_MAX 16
#define GOB_BYTES_MAX 255
#define GOB_UUID_LIST_MAX 255

/* Longest length prefix: one byte 0x80 | n, then n length bytes. */
#define GOB_PREFIX_MAX 9

enum GobTypeCode {
    GOB_START_SCAN = 0,
    GOB_STOP_SCAN = 1,
    GOB_CONNECT = 2,
    GOB_FIND_SERVICES = 3,
    GOB_FIND_ATTRIBUTES = 4,
    GOB_DISCONNECT = 5,
    GOB_READ = 6,
    GOB_WRITE = 7,
    GOB_NOTIFY = 8,
    GOB_INDICATE = 9,
    GOB_UNSUBSCRIBE = 10,
    GOB_RSSI = 11,
    GOB_VERSION = 128,
    GOB_ADVERTISEMENT = 129,
    GOB_CONNECTED = 130,
    GOB_FOUND_SERVICE = 131,
    GOB_FOUND_ATTRIBUTE = 132,
    GOB_DISCONNECTED = 133,
    GOB_NEXT = 134,
    GOB_VALUE = 135,
    GOB_RSSI_VALUE = 136
};

/* Attached-to kinds of the version gob. */
#define GOB_ATTACHED_BLUETOOTH_SERVICE 1
#define GOB_ATTACHED_EMULATOR 2

/* A UUID as held in memory: 16 bytes (the first `length` meaningful) and the length byte. */
typedef struct GobUuid {
    uint8_t bytes[GOB_UUID_MAX];
    uint8_t length;
} GobUuid;

struct GobHeap; /* shared heap block: reference count, capacity, bytes */

/* Fields are the codec's; use the functions below. */
typedef struct Gob {
    uint8_t inlineData[GOB_INLINE_MAX + 1];
    struct GobHeap* heap; /* null while the inline buffer is used */
    size_t length;        /* bytes written, or bytes received */
    size_t cursor;        /* read position */
    int writing;          /* 1 writing, 0 reading */
} Gob;

/* --- the gob object --- */
void gobInit(Gob* gob);                                           /* empty, writing mode */
void gobInitReading(Gob* gob, const uint8_t* data, size_t length); /* reading mode over a copy */
Gob* gobRetain(Gob* gob);
void gobRelease(Gob* gob); /* drops this holder's reference; the record is left empty */
const uint8_t* gobData(const Gob* gob);
size_t gobLength(const Gob* gob);
size_t gobCapacity(const Gob* gob); /* heap capacity, 0 while inline */
int gobReferences(const Gob* gob);  /* holders of the heap block, 1 while inline */
size_t gobRemaining(const Gob* gob); /* unread bytes of a reading gob */

/* --- field codecs --- */
int gobByte(Gob* gob, uint8_t* value);
int gobByteResult(Gob* gob, uint8_t* value);
int gobU32(Gob* gob, uint32_t* value);
int gobRaw(Gob* gob, uint8_t* data, size_t n);
int gobAddressField(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]);
int gobBytes(Gob* gob, uint8_t* count, uint8_t* data); /* reading: data has room for 255 */
int gobUuid(Gob* gob, GobUuid* uuid);
int gobUuids(Gob* gob, GobUuid* uuids, size_t n);
int gobUuidList(Gob* gob, uint8_t* count, GobUuid* uuids); /* reading: room for 255 */
int gobTypeField(Gob* gob, uint8_t type);
/* write-only forms */
int gobByteValue(Gob* gob, uint8_t value);
int gobRawWrite(Gob* gob, const uint8_t* data, size_t n);
int gobBytesWrite(Gob* gob, uint8_t count, const uint8_t* data);
int gobUuidWrite(Gob* gob, const GobUuid* uuid);
int gobUuidsWrite(Gob* gob, const GobUuid* uuids, size_t n);
int gobUuidListWrite(Gob* gob, uint8_t count, const GobUuid* uuids);
/* read-only: the bytes at the cursor, advancing it by count; null when fewer remain */
const uint8_t* gobRest(Gob* gob, size_t count);

/* --- gob codecs: the type byte, then the fields in order --- */
int gobStartScan(Gob* gob);
int gobStopScan(Gob* gob);
int gobConnect(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint32_t* p1, uint32_t* p2, uint32_t* p3,
               uint32_t* p4);
int gobFindServices(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]);
int gobFindAttributes(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* count, GobUuid* uuids);
int gobDisconnect(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]);
int gobRead(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle);
int gobNotify(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle);
int gobIndicate(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle);
int gobUnsubscribe(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle);
int gobRssiRequest(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]);
/* Writing puts protocol version 1; reading requires exactly 4 bytes and version 1. */
int gobVersion(Gob* gob, uint8_t* attachedTo, uint8_t* status);
int gobAdvertisement(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* count, uint8_t* data,
                     int8_t* rssi);
int gobConnected(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]);
int gobFoundService(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle, GobUuid* uuid);
int gobFoundAttribute(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle, GobUuid* uuid);
int gobDisconnected(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* reason);
int gobNext(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]);
int gobValue(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle, uint8_t* count, uint8_t* data);
int gobRssi(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], int8_t* rssi);

int gobFindAttributesWrite(Gob* gob, const uint8_t address[GOB_ADDRESS_SIZE], const GobUuid* uuids,
                           uint8_t count);
/* Reads type 4 and the address and skips the count byte; then gobNextUuid reads one UUID at a time:
 * 1 while bytes remain after it, 0 after the last one, -1 on error. */
int gobFindAttributesHeader(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]);
int gobNextUuid(Gob* gob, GobUuid* uuid);
/* Writing mode only. */
int gobWrite(Gob* gob, const uint8_t address[GOB_ADDRESS_SIZE], uint8_t handle, const uint8_t* data,
             size_t length, uint8_t flag);
/* Reading mode only; *data points into the gob, *length is the rest of the gob. */
int gobWriteParse(Gob* gob, uint8_t address[GOB_ADDRESS_SIZE], uint8_t* handle, const uint8_t** data,
                  size_t* length, uint8_t* flag);
int gobType(const Gob* gob); /* first byte, -1 for an empty gob */
int gobAddress(const Gob* gob, uint8_t address[GOB_ADDRESS_SIZE]); /* bytes 1 to 6 */

/* Length prefix of a gob of `length` bytes into out; returns its size (1 to GOB_PREFIX_MAX). */
size_t gobFramePrefix(size_t length, uint8_t out[GOB_PREFIX_MAX]);

/* --- stream layer --- */
typedef struct KclTcpStream GobStream;
typedef void (*GobsStreamCallback)(GobStream* stream, void* user);
typedef void (*GobsDataCallback)(GobStream* stream, Gob* gob, void* user);

/* 0 on success (and at once while initialised); -1 with the reason in error (truncated, terminated). */
int gobsInit(char* error, size_t size);
/* Closes every stream (each reported through the close callback) and frees the layer; -1 when a
 * failure was pending (the layer is torn down all the same and may be initialised again). */
int gobsDestroy(void);
/* Unload of the library that holds the layer (after gobsDestroy): frees the layer's own state. */
void gobsRelease(void);
void gobsSetConnectCallback(GobsStreamCallback callback);
void gobsSetCloseCallback(GobsStreamCallback callback);
/* The gob is released after the callback returns: copy and gobRetain it to keep it. */
void gobsSetDataCallback(GobsDataCallback callback);
void gobsSetUserData(void* user);
void gobsSetUpdateTimeout(double seconds);
/* Waits up to the update timeout for socket activity, then delivers every stream event. -1 with the
 * pending error text when a stream or the layer failed since the last call. */
int gobsUpdate(char* error, size_t size);
/* Waits up to `seconds` for socket activity or for a gob put by another thread, without delivering
 * anything: call it without holding the lock that serialises the other calls, then take the lock and
 * run gobsUpdate with a zero timeout. Returns 1 on activity, 0 on time-out, -1 when not initialised. */
int gobsWait(double seconds);
/* Starts connecting; every address the host resolves to is tried. A connection that cannot be made
 * closes the stream (close callback) without an error. Null when not initialised. */
GobStream* gobsConnect(const char* host, int port);
/* Listens with a backlog of 511; null on failure, with the reason pending for the next update. */
GobStream* gobsListen(const char* host, int port);
/* 0 written; 1 the stream is not ready yet (or not connected); -1 for a gob that cannot be sent
 * (empty, longer than GOB_MAX_STREAM_LENGTH) or an uninitialised layer. The caller keeps the gob. */
int gobPut(const Gob* gob, GobStream* stream);
/* Local port of a stream (a listening one bound to port 0 included); -1 when unknown. */
int gobsLocalPort(GobStream* stream);

#ifdef __cplusplus
}
#endif

#endif
