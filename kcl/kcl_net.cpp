// The gob client transport: one TCP stream to the bridge, the handshake, the handle list whose
// positions are the library's handle numbers, the gob senders, the write backlog and the pump
// thread. Everything here runs under the API mutex (the pump takes it for each step).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "kcl_gob.h"
#include "kcl_internal.h"
#include "kcl_log.h"
#include "tsl_hash.h"
#include "tsl_random.h"

namespace {

// One gob waiting for the stream to take it. The node holds its own reference of the gob, given
// back when the gob is written, has failed or the backlog is released.
struct BacklogNode {
    Gob gob;
    BacklogNode *next;
};

char gHost[128] = KCL_DEFAULT_BRIDGE_HOST;
int gPort = KCL_DEFAULT_BRIDGE_PORT;
// The four values every connect request carries. kclSInit puts them back to 6, 6, 100, 0, so
// values set through kclSSetConnectionParameters last only until the next attach.
uint32_t gParams[4] = {6, 6, 100, 0};
// Null while there is no stream; both close callbacks clear it. Writers then queue instead of
// sending.
GobStream *gStream = nullptr;
int gAttachedTo = 0;
KclTimer *gPumpTimer = nullptr;
// Atomic because pumpLoop reads it without the API mutex.
std::atomic<int> gStop{0};
// First in, first out; head and tail are both null when nothing waits.
BacklogNode *gBacklogHead = nullptr;
BacklogNode *gBacklogTail = nullptr;
// A node's position in this list is its handle number. Nodes are therefore appended at the end and
// freed only as a whole list: taking out one node would renumber all those behind it.
KclNode *gLive = nullptr;
// Fresh records made by kclSSaveContext, in the order of the live list; null when nothing is
// saved. kclSFinish and kclSInit leave it alone, so it outlives a detach.
KclNode *gSaved = nullptr;
KclAdvertisementParser gParser = kclXAdvertisement;

void onData(GobStream *stream, Gob *gob, void *user);
void onConnected(GobStream *stream, void *user);
void onStreamClosed(GobStream *stream, void *user);
void onCloseIgnored(GobStream *stream, void *user);

// clearHandleSecrets has to come first, while the record's fields are still intact; the zeroing
// then wipes the whole node, pointers included, before the memory goes back to the heap.
void freeNode(KclNode *node) {
    clearHandleSecrets(&node->record);
    tsl_secure_zero(node, sizeof *node);
    delete node;
}

void freeList(KclNode *head) {
    while (head) {
        KclNode *next = head->next;
        freeNode(head);
        head = next;
    }
}

void releaseBacklog() {
    while (gBacklogHead) {
        BacklogNode *n = gBacklogHead;
        gBacklogHead = n->next;
        gobRelease(&n->gob);
        delete n;
    }
    // Left as it was, the tail would point to a deleted node and the next queueBacklog would
    // append to it.
    gBacklogTail = nullptr;
}

// Takes over the caller's reference in both outcomes: it moves into the backlog, or is released
// when there is no memory for the node.
void queueBacklog(Gob *gob) {
    BacklogNode *n = new (std::nothrow) BacklogNode;
    if (!n) {
        kclLogError("no memory to queue a gob, dropping it");
        gobRelease(gob);
        return;
    }
    n->gob = *gob;
    // The struct copy shares whatever the original refers to, so the copy's reference is taken
    // before the caller's is released; the other way round the count could reach zero in between.
    gobRetain(&n->gob);
    gobRelease(gob);
    n->next = nullptr;
    if (gBacklogTail)
        gBacklogTail->next = n;
    else
        gBacklogHead = n;
    gBacklogTail = n;
}

// Takes the caller's reference of the gob in every case.
int writeHubdaemon(Gob *gob) {
    kclLogVerbose(KCL_TAG_HUBDAEMON, "writing gob type %d, %zu bytes", gobType(gob), gobLength(gob));
    // The mutex is recursive, so callers that already hold it can get here too.
    platformMutexLockTagged(kclApiMutex, "writeHubdaemon");
    int result = 1;
    // A gob may go straight to the stream only when nothing waits. Otherwise it joins the end of
    // the backlog, which keeps the bridge's view in the order of the calls.
    if (!gBacklogHead) {
        // gobPut gives 0 for written and 1 for not now; other results are failures. Having no
        // stream is treated as 1, so the gob waits for a later kclSPump.
        const int put = gStream ? gobPut(gob, gStream) : 1;
        if (put == 0) {
            gobRelease(gob);
        } else if (put == 1) {
            queueBacklog(gob);
        } else {
            kclLogError("failed to write gob of type %d", gobType(gob));
            gobRelease(gob);
            result = 0;
        }
    } else {
        queueBacklog(gob);
    }
    platformMutexUnlockTagged(kclApiMutex, "writeHubdaemon");
    return result;
}

// Body of the pump timer. It does not return after one tick but loops until gStop is set or
// kclSPump returns 1; the results -1 and -3 keep it going, so the pump outlasts a failed update.
void pumpLoop(void *) {
    while (!gStop.load()) {
        // Wait for socket activity without the API mutex, so that other threads can write meanwhile.
        gobsWait(0.001);
        // The stop flag may have been set during the wait; checking again avoids going for the
        // mutex while kclSFinish is destroying the timer.
        if (gStop.load()) break;
        if (kclSPump(0) == 1) break;
    }
}

// Compares node pointers, not addresses; -1 when the node is not in the live list.
int positionOf(const KclNode *wanted) {
    int i = 0;
    for (KclNode *n = gLive; n; n = n->next, ++i)
        if (n == wanted) return i;
    return -1;
}

int handleOfAddress(const uint8_t address[6]) {
    int position = -1;
    kclSFindHandleByAddress(address, nullptr, &position);
    return position;
}

void logInvalidGob(const Gob *gob) {
    const size_t length = gobLength(gob);
    if (length > GOB_INLINE_MAX) {
        char hex[64];
        kclHexString(gobData(gob), 16, hex, sizeof hex);
        kclLogError("invalid big gob received, size %d, first 16 bytes: %s", (int)length, hex);
    } else {
        // Room for three characters per byte and the terminator.
        char hex[GOB_INLINE_MAX * 3 + 1];
        kclHexString(gobData(gob), length, hex, sizeof hex);
        kclLogError("invalid gob received: %s", hex);
    }
}

// Handles the bridge's handshake. A refusal is passed back through `error`, which onData turns
// into kclXFail; on success the library moves to the running state, and the first handshake also
// queues KCL_EVENT_INIT.
void handleVersion(Gob *gob, int *error) {
    uint8_t attachedTo = 0, status = 0;
    if (gobVersion(gob, &attachedTo, &status) != 0) {
        kclLogError("Hubdaemon and KCL are incompatible versions");
        *error = KCL_ERROR_INTERNAL_FAILURE;
        return;
    }
    if (status != 0) {
        kclLogError("bad gob status");
        *error = KCL_ERROR_ENVIRONMENT_STATUS;
        return;
    }
    // Has to be read before kclXReady, which changes the state this test depends on.
    const bool first = kclXState() == KCL_STATE_INITIALISING;
    gAttachedTo = attachedTo;
    kclXReady(attachedTo);
    // A repeated handshake is a refused state move (reported by kclXReady), not a second start.
    if (first) {
        KclEvent event;
        std::memset(&event, 0, sizeof event);
        event.type = KCL_EVENT_INIT;
        queueEvent(&event);
    }
}

// A known address goes to the parser with its own record. An unknown one is parsed against a
// temporary record, which joins the live list only when the parser reports that it queued an
// event, so a band nobody is looking for uses up no handle number.
void handleAdvertisement(Gob *gob, int *error) {
    kclLogVerbose(KCL_TAG_ADV_SANITY, "advertisement gob received");
    uint8_t address[6], count = 0, data[GOB_BYTES_MAX];
    int8_t rssi = 0;
    if (gobAdvertisement(gob, address, &count, data, &rssi) != 0) {
        *error = KCL_ERROR_INTERNAL_FAILURE;
        return;
    }
    if (!gParser) return;
    KclNode *known = nullptr;
    int position = -1;
    kclSFindHandleByAddress(address, &known, &position);
    if (known) {
        gParser(position, &known->record, rssi, data, count);
        return;
    }
    KclNode *fresh = new (std::nothrow) KclNode;
    if (!fresh) {
        kclLogError("no memory for a new handle");
        return;
    }
    std::memset(fresh, 0, sizeof *fresh);
    // The record's address field has 32 bytes; the 6-byte BLE address fills its start and the rest
    // stays zero.
    uint8_t bandAddress[32] = {0};
    std::memcpy(bandAddress, address, 6);
    if (!initHandleRecord(&fresh->record, bandAddress)) {
        freeNode(fresh);
        return;
    }
    std::memcpy(fresh->bleAddress, address, 6);
    // The memset left zeros here, and 0 is a valid attribute index. Without this loop, a value for
    // a handle never reported would be taken for attribute 0.
    for (int &index : fresh->attributeIndex) index = KCL_NO_ATTRIBUTE;
    // The number the node will get if it is added, because kclSAddHandle appends at the end. With
    // three nodes the last handle is 2, the parser is told 3, and the copy lands at position 3.
    // The event is queued with this number before the node is in the list, so nothing may be added
    // in between.
    const int handle = kclSLastHandle() + 1;
    if (gParser(handle, &fresh->record, rssi, data, count)) kclSAddHandle(fresh);
    // Freed whether or not it was added, since kclSAddHandle stores a copy of its own.
    freeNode(fresh);
}

// Translates a service or attribute the bridge found into an index of kclAttributeTable and tells
// the connection set-up about it. An unknown address, a UUID outside the library's base or a short
// id missing from the table is ignored without an error; only an undecodable gob is one.
void handleFound(Gob *gob, bool service, int *error) {
    uint8_t address[6], gobHandle = 0;
    GobUuid uuid;
    const int r = service ? gobFoundService(gob, address, &gobHandle, &uuid)
                          : gobFoundAttribute(gob, address, &gobHandle, &uuid);
    if (r != 0) {
        *error = KCL_ERROR_INTERNAL_FAILURE;
        return;
    }
    if (service) kclLogVerbose(KCL_TAG_SANITY, "found service gob received");
    KclNode *node = nullptr;
    int position = -1;
    if (!kclSFindHandleByAddress(address, &node, &position)) return;
    if (!isBaseUuid(uuid.bytes, uuid.length)) return;
    for (int index = 0; index < KCL_ATTRIBUTE_COUNT; ++index) {
        const kelo_gatt_attribute &entry = kclAttributeTable[index];
        const bool kindMatches = service ? entry.kind == KELO_GATT_KIND_SERVICE : entry.kind != KELO_GATT_KIND_SERVICE;
        // The table keeps the short id as one number, while hasShortUuid wants its two bytes:
        // 0x0102 would be compared as 0x01 and 0x02. The kind must match as well, so a service
        // never matches a characteristic's or descriptor's entry.
        if (!kindMatches || !hasShortUuid(uuid.bytes, entry.short_id >> 8, entry.short_id & 0xFF)) continue;
        // Both directions are stored: index to bridge handle for the requests sent later, and
        // bridge handle to index for the GOB_VALUE gobs that come in. They must be in place before
        // the set-up is told, as it may go on to use the attribute.
        node->gobHandle[index] = gobHandle;
        node->attributeIndex[gobHandle] = index;
        const int next = service ? kclXFoundService(position, index)
                                 : kclXFoundCharacteristicOrDescriptor(position, index);
        // A nonzero answer means the set-up can move on now, without waiting for a GOB_NEXT from
        // the bridge.
        if (next) kclXNext(position);
        return;
    }
}

// Sends each incoming gob to its handler by type. The gob is only borrowed: nothing here releases
// it. A gob that cannot be decoded, or has an unknown type, sets `error` and fails the library as
// a whole, whereas a well-formed gob about an unknown address does not.
void onData(GobStream *, Gob *gob, void *) {
    const int type = gobType(gob);
    kclLogVerbose(KCL_TAG_HUBDAEMON, "gob of type %d received, %zu bytes", type, gobLength(gob));
    int error = 0;
    uint8_t address[6];
    switch (type) {
    case GOB_VERSION:
        handleVersion(gob, &error);
        break;
    case GOB_ADVERTISEMENT:
        handleAdvertisement(gob, &error);
        break;
    case GOB_CONNECTED:
        kclLogVerbose(KCL_TAG_SANITY, "connected gob received");
        if (gobConnected(gob, address) != 0) {
            error = KCL_ERROR_INTERNAL_FAILURE;
            break;
        }
        kclXConnected(handleOfAddress(address));
        break;
    case GOB_FOUND_SERVICE:
    case GOB_FOUND_ATTRIBUTE:
        handleFound(gob, type == GOB_FOUND_SERVICE, &error);
        break;
    case GOB_DISCONNECTED: {
        kclLogVerbose(KCL_TAG_SANITY, "disconnected gob received");
        uint8_t reason = 0;
        if (gobDisconnected(gob, address, &reason) != 0) {
            error = KCL_ERROR_INTERNAL_FAILURE;
            break;
        }
        KclNode *node = nullptr;
        int position = -1;
        if (kclSFindHandleByAddress(address, &node, &position)) {
            // Cleared before kclXDisconnected runs, so that code already sees the handle as down.
            // Clearing it afterwards would also overwrite the 1 that a kclSConnect made from there
            // had set.
            node->transportConnected = 0;
            kclXDisconnected(position);
        } else {
            kclLogError("lost a handle before disconnection");
        }
        break;
    }
    case GOB_NEXT:
        if (gobNext(gob, address) != 0) {
            error = KCL_ERROR_INTERNAL_FAILURE;
            break;
        }
        kclXNext(handleOfAddress(address));
        break;
    case GOB_VALUE: {
        uint8_t gobHandle = 0, count = 0, data[GOB_BYTES_MAX];
        if (gobValue(gob, address, &gobHandle, &count, data) != 0) {
            error = KCL_ERROR_INTERNAL_FAILURE;
            break;
        }
        KclNode *node = nullptr;
        int position = -1;
        if (!kclSFindHandleByAddress(address, &node, &position)) break;
        // The bridge handle is one byte and the table has 256 entries, so this lookup cannot leave
        // the table; the entry itself may still be KCL_NO_ATTRIBUTE.
        const int index = node->attributeIndex[gobHandle];
        // A handle the bridge never reported carries nothing the library could use.
        if (index < 0 || index >= KCL_ATTRIBUTE_COUNT) {
            kclLogInfo("value for unknown attribute handle %d on handle %d ignored", gobHandle, position);
            break;
        }
        kclXReceive(position, index, data, count);
        break;
    }
    case GOB_RSSI_VALUE: {
        kclLogVerbose(KCL_TAG_SANITY, "rssi gob received");
        int8_t rssi = 0;
        if (gobRssi(gob, address, &rssi) != 0) {
            error = KCL_ERROR_INTERNAL_FAILURE;
            break;
        }
        KclEvent event;
        std::memset(&event, 0, sizeof event);
        event.type = KCL_EVENT_RSSI;
        event.rssi.handle = handleOfAddress(address);
        event.rssi.rssi = rssi;
        queueEvent(&event);
        break;
    }
    default:
        logInvalidGob(gob);
        error = KCL_ERROR_INTERNAL_FAILURE;
        break;
    }
    if (error) kclXFail(error);
}

// From here on a closed stream counts as a loss. Until then onCloseIgnored is installed, so an
// attempt that never connects does not report KCL_ERROR_ENVIRONMENT_LOST through the close
// callback.
void onConnected(GobStream *, void *) {
    kclLogInfo("connected to the bridge");
    gobsSetCloseCallback(onStreamClosed);
}

// The stream pointer goes first, so anything written while the failure is handled is queued rather
// than put on a closed stream.
void onStreamClosed(GobStream *, void *) {
    gStream = nullptr;
    kclLogError("stream closed");
    kclXFail(KCL_ERROR_ENVIRONMENT_LOST);
}

// For closes that are no loss: before the connection stands, and while kclSFinish takes it down.
void onCloseIgnored(GobStream *, void *) { gStream = nullptr; }

// Sends a gob built by `build` (writing mode) for the node at `handle`.
template <typename Build>
int sendFor(int handle, Build build) {
    // The handle is looked up anew for each request; an invalid one sends nothing and gives 0.
    // `build` must return 0 on success, and only then is the gob written.
    KclNode *node = kclSHandleAt(handle);
    if (!node) return 0;
    Gob gob;
    gobInit(&gob);
    if (build(&gob, node) != 0) {
        kclLogError("failed to build gob of type %d", gobType(&gob));
        gobRelease(&gob);
        return 0;
    }
    // No release here: writeHubdaemon takes over the reference, whatever its result.
    return writeHubdaemon(&gob);
}

}  // namespace

extern "C" {

void kclSSetBridge(const char *host, int port) {
    // Only stored; a stream already open is not affected, as kclSInit alone reads the address.
    // Names longer than 127 characters are cut to fit.
    std::snprintf(gHost, sizeof gHost, "%s", host ? host : "");
    gPort = port;
}

void kclSSetAdvertisementParser(KclAdvertisementParser parser) { gParser = parser ? parser : kclXAdvertisement; }

void kclSDeliverGob(const uint8_t *data, size_t length) {
    Gob gob;
    gobInitReading(&gob, data, length);
    onData(nullptr, &gob, nullptr);
    gobRelease(&gob);
}

// Prepares everything the pump thread touches before the timer starts it: stop flag, empty lists,
// callbacks, stream. The saved context is kept, so that kclSLoadContext can bring the old handles
// back.
int kclSInit(void) {
    gAttachedTo = 0;
    releaseBacklog();
    // kclSFinish leaves the flag at 1; a pump started with it set would end at once.
    gStop.store(0);
    freeList(gLive);
    gLive = nullptr;
    gStream = nullptr;
    gobsSetDataCallback(onData);
    gobsSetConnectCallback(onConnected);
    // Also undoes the onStreamClosed that onConnected installed on an earlier attach.
    gobsSetCloseCallback(onCloseIgnored);
    gobsSetUserData(nullptr);
    char error[256] = "";
    if (gobsInit(error, sizeof error) != 0) kclLogError("failed to initialize gobs: %s", error);
    kclLogInfo("attaching ip: %s, port: %d", gHost, gPort);
    gStream = gobsConnect(gHost, gPort);
    gPumpTimer = platformTimerCreate(pumpLoop, nullptr, 1, 1);
    if (!gPumpTimer) {
        // No pump: the connection is closed again and nothing is left for a later attach.
        kclLogError("failed to create timer");
        // With gPumpTimer null, this skips the timer and goes on to close the stream and drop the
        // backlog.
        kclSFinish();
        return 0;
    }
    gParams[0] = 6;
    gParams[1] = 6;
    gParams[2] = 100;
    gParams[3] = 0;
    return 1;
}

// The pump has to be gone before anything is freed, because its thread uses the live list, the
// stream and the backlog. All handle numbers end here.
int kclSFinish(void) {
    // Set before the timer is destroyed: pumpLoop and kclSPump end on this flag, and the loop
    // would otherwise keep running inside the timer's callback.
    gStop.store(1);
    if (gPumpTimer) {
        if (platformTimerDestroy(gPumpTimer) != 0) {
            // The pump may still be running: nothing it uses can be freed.
            kclLogError("failed to destroy timer");
            kclXFailUnrecoverable();
            return 0;
        }
        gPumpTimer = nullptr;
    }
    freeList(gLive);
    gLive = nullptr;
    // gobsDestroy may close the stream, and a wanted detach must not be reported as
    // KCL_ERROR_ENVIRONMENT_LOST.
    gobsSetCloseCallback(onCloseIgnored);
    gobsDestroy();
    gStream = nullptr;
    releaseBacklog();
    return 1;
}

// One step: at most one waiting gob is written, then the gob library does its reading and
// callbacks. Returns 0 when done, 1 when the pump should end, -1 outside the initialising and
// running states, and -3 when the update failed.
int kclSPump(int timeoutMs) {
    // Gives up at once when the pump is being stopped while another thread holds the mutex.
    if (platformTimerLock(kclApiMutex, "kclSPump") != 0) return 1;
    // The stop may have come while this thread waited for the mutex.
    if (gStop.load()) {
        platformMutexUnlockTagged(kclApiMutex, "kclSPump");
        return 1;
    }
    const int state = kclXState();
    int result = 0;
    if (state == KCL_STATE_RUNNING || state == KCL_STATE_INITIALISING) {
        if (gBacklogHead && gStream) {
            const int put = gobPut(&gBacklogHead->gob, gStream);
            // Only 1, not now, leaves the gob at the head for the next step. A failed gob is
            // removed just like a written one, so it cannot hold up those behind it.
            if (put != 1) {
                if (put < 0) kclLogError("failed to write gob of type %d", gobType(&gBacklogHead->gob));
                BacklogNode *n = gBacklogHead;
                gBacklogHead = n->next;
                if (!gBacklogHead) gBacklogTail = nullptr;
                gobRelease(&n->gob);
                delete n;
            }
        }
        // The gob library counts in seconds: 5 ms becomes 0.005. pumpLoop passes 0 because it has
        // already waited in gobsWait, and waiting here would hold the API mutex.
        gobsSetUpdateTimeout(timeoutMs / 1000.0);
        char error[256] = "";
        if (gobsUpdate(error, sizeof error) != 0) {
            kclLogError("gobs update failed: %s", error);
            kclXFail(KCL_ERROR_ENVIRONMENT_LOST);
            result = -3;
        }
    } else {
        result = -1;
    }
    platformMutexUnlockTagged(kclApiMutex, "kclSPump");
    // Outside the running states the pump idles.
    if (result == -1) platformSleep(1);
    return result;
}

int kclSAttachedTo(int *out) {
    if (out) *out = gAttachedTo;
    return 1;
}

// Walks the list, so the cost grows with the handle number. The returned pointer is good only
// until the live list is freed or replaced. Negative positions and those past the end give null.
KclNode *kclSHandleAt(int position) {
    if (position < 0) return nullptr;
    KclNode *n = gLive;
    for (int i = 0; n && i < position; ++i) n = n->next;
    return n;
}

KclNode *kclSGetHandle(int handle, const char *caller) {
    KclNode *n = kclSHandleAt(handle);
    if (!n) kclLogError("in %s: handle %d is invalid", caller ? caller : "?", handle);
    return n;
}

// Gives -1 for an empty list, so that adding one yields 0 as the first handle.
int kclSLastHandle(void) {
    int count = 0;
    for (KclNode *n = gLive; n; n = n->next) ++count;
    return count - 1;
}

// Searches by the 6-byte BLE address. Both out parameters may be null; on a miss, those given are
// set to null and -1, so callers need not prepare them.
KclNode *kclSFindHandleByAddress(const uint8_t address[6], KclNode **node, int *position) {
    int i = 0;
    for (KclNode *n = gLive; n; n = n->next, ++i) {
        if (std::memcmp(n->bleAddress, address, 6) == 0) {
            if (node) *node = n;
            if (position) *position = i;
            return n;
        }
    }
    if (node) *node = nullptr;
    if (position) *position = -1;
    return nullptr;
}

KclNode *kclSAddHandle(const KclNode *node) {
    KclNode *copy = new (std::nothrow) KclNode;
    if (!copy) {
        kclLogError("no memory for a new handle");
        return nullptr;
    }
    // A plain byte copy, which also copies the source's pointers. The source stays the caller's,
    // who still has to free it; backlog and next are therefore cut below.
    std::memcpy(copy, node, sizeof *copy);
    // The security state points into its own record: seat it in the copy.
    const tsl_result seeded = tsl_init(&copy->record.security);
    if (seeded != TSL_OK) {
        kclLogError("random source failed with %d, no handle added", static_cast<int>(seeded));
        // Not freeNode: the copy's pointers are still those of the source record, which its owner
        // cleans up itself.
        tsl_secure_zero(copy, sizeof *copy);
        delete copy;
        return nullptr;
    }
    copy->record.backlog = nullptr;
    copy->next = nullptr;
    // Going through the address of each link covers the empty list without a special case, and
    // appending at the end leaves the numbers already given out unchanged.
    KclNode **tail = &gLive;
    while (*tail) tail = &(*tail)->next;
    *tail = copy;
    char hex[64];
    kclLogInfo("associating handle %d with address %s", positionOf(copy), kclHexString(copy->bleAddress, 6, hex, sizeof hex));
    return copy;
}

// A nonzero `want` asks whether the handle is connected, zero whether it is not. An invalid handle
// counts as not connected, so it gives 0 for the first question and 1 for the second.
int kclSIsConnected(int handle, int want) {
    KclNode *n = kclSHandleAt(handle);
    const int connected = n ? n->transportConnected : 0;
    return want ? connected : !connected;
}

int kclSStartScan(void) {
    kclLogVerbose(KCL_TAG_SANITY, "kclSStartScan");
    Gob gob;
    gobInit(&gob);
    gobStartScan(&gob);
    return writeHubdaemon(&gob);
}

int kclSStopScan(void) {
    kclLogVerbose(KCL_TAG_SANITY, "kclSStopScan");
    Gob gob;
    gobInit(&gob);
    gobStopScan(&gob);
    return writeHubdaemon(&gob);
}

int kclSConnect(int handle) {
    const int r = sendFor(handle, [](Gob *g, KclNode *n) {
        return gobConnect(g, n->bleAddress, &gParams[0], &gParams[1], &gParams[2], &gParams[3]);
    });
    // Set as soon as the request is accepted, even if it is still in the backlog, and not when
    // GOB_CONNECTED arrives. kclSFreeHandles thus refuses during an attempt too. The lookup cannot
    // be null here, since sendFor gives nonzero only after finding the same node.
    if (r) kclSHandleAt(handle)->transportConnected = 1;
    return r;
}

int kclSFindServices(int handle) {
    return sendFor(handle, [](Gob *g, KclNode *n) { return gobFindServices(g, n->bleAddress); });
}

int kclSFindAttributes(int handle, const uint8_t *uuids, int count) {
    // Keeps the loop inside `list`.
    if (count < 0 || count > GOB_UUID_LIST_MAX) return 0;
    GobUuid list[GOB_UUID_LIST_MAX];
    for (int i = 0; i < count; ++i) {
        // Each record is the UUID bytes followed by one length byte. With records of 17 bytes,
        // entry 2 starts at byte 34.
        std::memcpy(list[i].bytes, uuids + i * KELO_GATT_UUID_RECORD_SIZE, GOB_UUID_MAX);
        list[i].length = uuids[i * KELO_GATT_UUID_RECORD_SIZE + GOB_UUID_MAX];
    }
    return sendFor(handle, [&](Gob *g, KclNode *n) {
        return gobFindAttributesWrite(g, n->bleAddress, list, static_cast<uint8_t>(count));
    });
}

int kclSDisconnect(int handle) {
    return sendFor(handle, [](Gob *g, KclNode *n) { return gobDisconnect(g, n->bleAddress); });
}

int kclSRead(int handle, int attributeIndex) {
    // The index picks an entry of gobHandle, which handleFound fills, so the attribute must have
    // been found before a request for it means anything to the bridge.
    if (attributeIndex < 0 || attributeIndex >= KCL_ATTRIBUTE_COUNT) return 0;
    return sendFor(handle, [&](Gob *g, KclNode *n) { return gobRead(g, n->bleAddress, &n->gobHandle[attributeIndex]); });
}

int kclSWrite(int handle, int attributeIndex, const uint8_t *data, size_t length, int flag) {
    if (attributeIndex < 0 || attributeIndex >= KCL_ATTRIBUTE_COUNT) return 0;
    return sendFor(handle, [&](Gob *g, KclNode *n) {
        return gobWrite(g, n->bleAddress, n->gobHandle[attributeIndex], data, length, static_cast<uint8_t>(flag));
    });
}

int kclSNotify(int handle, int attributeIndex) {
    if (attributeIndex < 0 || attributeIndex >= KCL_ATTRIBUTE_COUNT) return 0;
    return sendFor(handle, [&](Gob *g, KclNode *n) { return gobNotify(g, n->bleAddress, &n->gobHandle[attributeIndex]); });
}

int kclSIndicate(int handle, int attributeIndex) {
    if (attributeIndex < 0 || attributeIndex >= KCL_ATTRIBUTE_COUNT) return 0;
    return sendFor(handle,
                   [&](Gob *g, KclNode *n) { return gobIndicate(g, n->bleAddress, &n->gobHandle[attributeIndex]); });
}

int kclSUnsubscribe(int handle, int attributeIndex) {
    if (attributeIndex < 0 || attributeIndex >= KCL_ATTRIBUTE_COUNT) return 0;
    return sendFor(handle,
                   [&](Gob *g, KclNode *n) { return gobUnsubscribe(g, n->bleAddress, &n->gobHandle[attributeIndex]); });
}

int kclSReadRssi(int handle) {
    return sendFor(handle, [](Gob *g, KclNode *n) { return gobRssiRequest(g, n->bleAddress); });
}

void kclSQueueEvent(KclEvent *event) { queueEvent(event); }
void kclSQueueAadEvent(KclAadEvent *event) { queueAadEvent(event); }

// Builds new records instead of copying the live ones: only the two addresses and the order carry
// over, so handle numbers stay the same while keys, found attributes and connection state start
// afresh.
int kclSSaveContext(void) {
    // A context already saved is kept, and bands seen since then are not added to it.
    if (gSaved) return 1;
    KclNode **tail = &gSaved;
    for (KclNode *live = gLive; live; live = live->next) {
        KclNode *n = new (std::nothrow) KclNode;
        if (!n) {
            kclLogError("no memory to save the handle context");
            return 0;
        }
        std::memset(n, 0, sizeof *n);
        if (!initHandleRecord(&n->record, live->record.address)) {
            // No saved context at all rather than one whose records have predictable keys.
            freeNode(n);
            freeList(gSaved);
            gSaved = nullptr;
            return 0;
        }
        std::memcpy(n->bleAddress, live->bleAddress, 6);
        // Bridge handles belong to the old attach, so no mapping is carried over.
        for (int &index : n->attributeIndex) index = KCL_NO_ATTRIBUTE;
        *tail = n;
        tail = &n->next;
    }
    return 1;
}

int kclSLoadContext(void) {
    if (!gSaved) return 1;
    // Bands seen since the last start are dropped: the saved numbering is the one callers know.
    freeList(gLive);
    gLive = gSaved;
    // The nodes now belong to the live list. Keeping the pointer would free them twice, and would
    // stop kclSSaveContext from saving again.
    gSaved = nullptr;
    return 1;
}

int kclSClearSavedContext(void) {
    freeList(gSaved);
    gSaved = nullptr;
    return 1;
}

// Works only in the running state. The values go into connect requests built from now on;
// connections already made keep theirs.
int kclSSetConnectionParameters(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    if (!kclXCheckGood()) return 0;
    platformMutexLockTagged(kclApiMutex, "kclSSetConnectionParameters");
    gParams[0] = a;
    gParams[1] = b;
    gParams[2] = c;
    gParams[3] = d;
    platformMutexUnlockTagged(kclApiMutex, "kclSSetConnectionParameters");
    return 1;
}

int kclSFreeHandles(void) {
    if (!kclXCheckGood()) return 0;
    platformMutexLockTagged(kclApiMutex, "kclSFreeHandles");
    // The whole list is checked before anything is freed, so a refusal leaves every handle as it
    // was. After success, numbering starts again at 0 and old handle numbers no longer mean the
    // same bands.
    int i = 0;
    for (KclNode *n = gLive; n; n = n->next, ++i) {
        if (n->transportConnected) {
            kclLogError("handle %d is still connected", i);
            platformMutexUnlockTagged(kclApiMutex, "kclSFreeHandles");
            return 0;
        }
    }
    freeList(gLive);
    gLive = nullptr;
    platformMutexUnlockTagged(kclApiMutex, "kclSFreeHandles");
    return 1;
}

// Always fails with 0, but records the error only while running, so in other states no pending
// error is set here.
int kclSUnsupported(void) {
    if (kclXState() == KCL_STATE_RUNNING) kclXSetPendingError(KCL_ERROR_WRONG_PLATFORM);
    return 0;
}

}  // extern "C"
