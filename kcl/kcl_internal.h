/* Inside the library: the handle record, the command driver, the transport to the bridge and the
 * library-wide state they share. Everything here runs under the API mutex unless stated. */
#ifndef KCL_INTERNAL_H
#define KCL_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kcl.h"
#include "kcl_callbacks.h"
#include "kcl_ksp.h"
#include "kcl_ksp_frame.h"
#include "kelo_gatt.h"
#include "tsl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KCL_ATTRIBUTE_COUNT KELO_GATT_ATTRIBUTE_COUNT
#define KCL_NO_ATTRIBUTE KELO_GATT_NO_ATTRIBUTE
#define KCL_COMMAND_TIMEOUT_MS 15000
#define KCL_INIT_TIMEOUT_MS 15000
#define KCL_RECENTLY_SECONDS 15

/* Per-handle BLE status; a command may start only at idle. */
enum {
    KCL_X_IDLE = 0,
    KCL_X_CONNECTING = 1,
    KCL_X_FINDING_SERVICES = 2,
    KCL_X_SERVICES_FOUND = 3,
    KCL_X_FINDING_ATTRIBUTE = 4,
    KCL_X_ATTRIBUTES_FOUND = 5,
    KCL_X_SUBSCRIBING = 6,
    KCL_X_WRITING = 8,
    KCL_X_WAITING = 9,
    KCL_X_TRANSFERRING = 10,
    KCL_X_DOWNLOADING = 11
};

enum {
    KCL_PRE_RECENTLY_DISCOVERED = 0x01,
    KCL_PRE_RECENTLY_FOUND = 0x02,
    KCL_PRE_RECENTLY_FOUND_OR_DETECTED = 0x04,
    KCL_PRE_DISCONNECTED = 0x08,
    KCL_PRE_CONNECTED = 0x10,
    KCL_PRE_NOT_VALIDATED = 0x20,
    KCL_PRE_VALIDATED = 0x40,
    KCL_PRE_CHANNEL_FREE = 0x80
};

enum {
    KCL_ACTION_CONNECT = 0,
    KCL_ACTION_DISCONNECT = 1,
    KCL_ACTION_FORCE_DISCONNECT = 2,
    KCL_ACTION_WRITE_PLAIN = 3,
    KCL_ACTION_WRITE_ENCRYPTED = 4,
    KCL_ACTION_READ = 5,
    KCL_ACTION_SUBSCRIBE = 6,
    KCL_ACTION_READ_RSSI = 7,
    KCL_ACTION_FIRMWARE = 8,
    KCL_ACTION_UPLOAD = 9,
    KCL_ACTION_DOWNLOAD = 10
};

/* No request in flight on a handle (a response then completes nothing). */
#define KCL_NO_REQUEST 0xFFFFu

typedef struct KclImage {
    uint8_t *data;
    uint32_t size;
    uint32_t version;
} KclImage;

typedef struct KclBuffered {
    int32_t attribute;
    uint8_t *data;
    uint32_t length;
    struct KclBuffered *next;
} KclBuffered;

/* The library's part of a band's record. */
typedef struct KclHandleRecord {
    tsl_state security;
    tsl_key_pair hostKeyPair;
    uint8_t address[32];
    int64_t discoveredAt; /* seen times: seconds of the monotonic clock; 0 = never */
    int64_t foundAt;
    int64_t detectedAt;
    uint8_t bandNonce[16];
    kclFindTarget target;
    uint32_t targetRefreshAllowed;
    int32_t connected;
    int32_t found[KCL_ATTRIBUTE_COUNT];
    int32_t searched[KCL_ATTRIBUTE_COUNT];
    int32_t subscribed[KCL_ATTRIBUTE_COUNT];
    int32_t pendingSubscribe;
    int32_t pendingSubscribeIndicate;
    int32_t pendingRead;
    uint64_t connectStartedAt; /* seconds of the monotonic clock; 0 = none */
    uint8_t provisioningKey[16];
    int32_t validated;
    /* The provision id the band proved on this connection (the target its proof was made for);
     * zero unless validated. A later find may replace `target`, never this. */
    uint8_t validatedId[16];
    tsl_session_keys sessionKeys;
    uint8_t streamBlockKey[16]; /* K4, right behind the session keys */
    uint8_t bandEphemeralKey[64];
    tsl_key_pair hostEphemeralKeyPair;
    int32_t ecgOn, accelOn, gyroOn, gestureOn;
    uint8_t sasCommitment[16];
    uint8_t hostSasNonce[16];
    uint8_t hostSas[2];
    uint8_t bandSas[2];
    uint8_t hostValidationNonce[16];
    uint8_t uploadMac[32];
    uint32_t uploadLength, downloading, downloadStarted;
    KclImage images[2];
    uint8_t *transferData;
    uint32_t transferSize, transferred;
    int32_t blockSequence;
    uint32_t progressSteps, progressReported;
    uint8_t dataId[16];
    uint8_t dataKind;
    uint32_t dataValue;
    KclTimer *transferTimer;
    uint64_t transferDeadline;
    uint32_t expectingEvent, expectedEvent, expectingAadEvent, expectedAadEvent;
    uint32_t bleStatus;
    KclTimer *commandTimer;
    uint8_t packet[KSP_PACKET_BUFFER_SIZE];
    uint8_t packetLength;
    KclBuffered *backlog;
    int32_t kspVersionKnown;
    uint64_t kspVersion;
    /* Opcode of the request in flight (KCL_NO_REQUEST when none): only its own response, or an
     * error response naming it, may complete the command. */
    uint32_t pendingRequest;
    /* Delayed transport reconnect of a connection that failed at once. */
    KclTimer *reconnectTimer;
    uint32_t reconnectAttempts;
    /* Set once an agreement completed on this connection: only then may a provisioning reply be
     * taken (the provisioning key exists only after it). */
    int32_t agreed;
} KclHandleRecord;

/* A node of the transport's handle list: the record first, then the transport's own fields. */
typedef struct KclNode {
    KclHandleRecord record;
    uint8_t bleAddress[6];
    int32_t transportConnected;
    uint8_t gobHandle[KCL_ATTRIBUTE_COUNT];
    int32_t attributeIndex[256];
    struct KclNode *next;
} KclNode;

/* ---- library-wide state (kcl_api.cpp) ---- */
extern KclMutex *kclApiMutex;       /* recursive; lives for the whole process */
int kclXState(void);
int kclXCheckGood(void);            /* state 2 */
int kclXCheckStarted(void);         /* states 2 to 4 */
int kclXCheckInitialising(void);    /* state 1 */
int kclXModeFlags(void);
void kclXReady(int attachedTo);     /* handshake accepted: state 2 */
void kclXFail(int code);            /* state 4 and KCL_EVENT_ERROR without a handle */
void kclXFailUnrecoverable(void);   /* state 5 */
/* A transport whose dependency stops and resumes (the network transport never does). */
void kclXStopped(void);             /* stop scanning, state 3, KCL_EVENT_STOPPED */
void kclXResumed(void);             /* state 2, KCL_EVENT_RESUMED, scanning again */
void kclXSetPendingError(int code); /* keeps the first code until read */
const char *kclXDefaultName(size_t *length);
/* Scan state for the advertisement handling (API mutex held). */
int kclXDiscoverySelector(void);
int kclXDiscovering(void);
int kclXDetecting(void);
const kclFindTarget *kclXFindTargets(unsigned *count);
/* Logged-once flags since the scan started: 0 advertisement, 1 discovery, 2 find, 3 detection. */
int *kclXLoggedOnce(int which);
/* The timeout to arm for a nominal 15000 ms command or init timer (a test may shorten both). */
int kclXCommandTimeout(int nominalMs);
int kclXInitTimeout(void);
/* Test seam: the scan state as the scan controls would leave it (API mutex held; for fuzzing the
 * advertisement handling without a bridge). */
void kclTestSetScan(int discovering, int detecting, int selector, const kclFindTarget *targets, unsigned count);
/* Test seam: the command and init timeouts in milliseconds (0 restores 15000). */
void kclTestSetTimeouts(int commandMs, int initMs);

/* Clocks. Every age, window, retry and deadline (recently seen, connection retries, transfer
 * deadlines, callback durations) runs on the monotonic clock, so a step of the time of day moves
 * none; wall-clock seconds serve only what is a time of day (the advertisement tags' minute, the
 * band's time set by kclSynchTime; log stamps read the local time).
 * Tests may set the wall clock, hold the monotonic one still and move it forward. */
int64_t kclXWallSeconds(void);
uint64_t kclXMonotonicMs(void);
int64_t kclXMonotonicSeconds(void);
void kclTestSetClock(int64_t seconds);         /* the wall clock, no step; 0: the real clock again */
void kclTestStepClock(int64_t ms);             /* steps the wall clock by ms; steps add up */
void kclTestSetMonotonic(uint64_t ms);         /* held at ms; 0: running again */
void kclTestAdvanceMonotonic(uint64_t ms);     /* 0: no offset again */
/* Stops a timer of a record; from the timer's own callback it abandons it instead. */
void kclXStopTimer(KclTimer **timer);

/* ---- handle records and command execution (kcl_x.cpp) ---- */
/* The precondition checks of perform alone (API mutex held): 1 when all pass, else 0 (logged). */
int kclXCheckPreconditions(int handle, KclHandleRecord *record, int preconditions, const char *caller);
int perform(int lockedAlready, int handle, int preconditions, int builderResult, int expectedEvent, int isAad,
            int timeoutMs, int action, int attribute, const char *caller);
KclHandleRecord *lockAndGetHandle(int handle, const char *caller);
/* perform with the connect action and a 15000 ms timer; `target` (when given) becomes the record's
 * target only once the command is accepted. */
int performWithTarget(int handle, int preconditions, int expectedEvent, const kclFindTarget *target,
                      const char *caller);
int performSerialized(int handle, int preconditions, int expectedEvent, int isAad, int timeoutMs, int action,
                      const char *caller, KclSerializer serializer, ...);
int startStream(int handle, int startEvent, int attribute, const char *caller);
int performBleDisconnect(int handle, int forced, const char *caller);
void reportSuccess(int handle, KclHandleRecord *record);
void kclXFailure(int handle, int code, int disconnect);
void cancelCommand(KclHandleRecord *record);
void cancelCommandFromTimer(KclHandleRecord *record);
void resetCommandState(KclHandleRecord *record);
void resetConnection(KclHandleRecord *record);
/* 1, or 0 when the random source failed (the record's generator is then unseeded: not usable). */
int initHandleRecord(KclHandleRecord *record, const uint8_t address[32]);
void clearHandleSecrets(KclHandleRecord *record);
void writeCommand(int handle, KclHandleRecord *record, int encrypted);
void expectEvent(KclHandleRecord *record, int type);
void expectAadEvent(KclHandleRecord *record, int type);
void logConnectionState(const char *context);
void kclXNext(int handle);
void kclXReceive(int handle, int attributeIndex, const uint8_t *data, size_t length);
void kclXDisconnected(int handle);
/* Queues KCL_EVENT_DISCONNECTION for the handle. */
void kclXQueueDisconnection(int handle);
/* Complete the pending command with an event whose handle field is filled here. */
void completeWithEvent(int handle, KclHandleRecord *record, KclEvent *event);
void completeWithAadEvent(int handle, KclHandleRecord *record, KclAadEvent *event);

/* ---- connection set-up (kcl_setup.cpp) ---- */
extern const uint8_t kclBaseUuid[16];
extern const kelo_gatt_attribute kclAttributeTable[KCL_ATTRIBUTE_COUNT];
int isBaseUuid(const uint8_t *uuid, size_t length);
int hasShortUuid(const uint8_t *uuid, uint8_t hi, uint8_t lo);
void makeAttributeUuid(uint8_t hi, uint8_t lo, uint8_t out[KELO_GATT_UUID_RECORD_SIZE]);
void kclXConnected(int handle);
int kclXFoundService(int handle, int index);
int kclXFoundCharacteristicOrDescriptor(int handle, int index);
void kclXNextSetup(int handle, KclHandleRecord *record); /* kclXNext in statuses other than 8 */
void subscribeEntity(int handle, KclHandleRecord *record, int index, int indicate);
void readEntity(int handle, KclHandleRecord *record, int index);
void postSubscriptionAction(int handle, KclHandleRecord *record);
void kclXReceiveFirmwareVersion(int handle, KclHandleRecord *record, const uint8_t *data, size_t length);

/* ---- advertisements (kcl_advert.cpp) ---- */
#define KCL_MANUFACTURER_DATA_MAX 254
void parseAdvertisement(const uint8_t *data, uint8_t length, uint8_t *manufacturerData, uint8_t *manufacturerLength);
void parseManufacturerData(int handle, KclHandleRecord *record, int rssi, const uint8_t *data, unsigned length,
                           KclEvent *event, KclAadEvent *aadEvent);
/* The built-in advertisement hook of the transport: parse, then turn into scan events. */
int kclXAdvertisement(int handle, KclHandleRecord *record, int rssi, const uint8_t *data, size_t length);
void logFindTarget(const char *label, const kclFindTarget *target);
/* What a find target can truly be matched by: a tag under its key, its band's address (bits below);
 * 0 when it matches no band (no provision id, or neither). */
#define KCL_MATCH_BY_TAG 1
#define KCL_MATCH_BY_ADDRESS 2
int kclXTargetMatchedBy(const kclFindTarget *target);

/* ---- provisioning and validation flows (kcl_flows.cpp) ---- */
void startAgreement(int handle, KclHandleRecord *record);
void startValidation(int handle, KclHandleRecord *record);
void Handle_KSP_Validate_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Provision_DHKey_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Provision_SASStep1And2_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Provision_SASStep3_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Provision_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Generate_Nonce_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Generate_Nonce_v2_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Validate_v2_Resp(const KspPacketView *v, int *handle, void *extra);
/* Test seam: the band maker's verification key for the genuineness check (null: the built-in). */
void kclTestSetBandVerificationKey(const uint8_t *key64);

/* ---- sensor streams and transfers (kcl_transfer.cpp) ---- */
#define KCL_TRANSFER_START_DEADLINE_MS 15000u
#define KCL_TRANSFER_PROGRESS_DEADLINE_MS 5000u
#define KCL_TRANSFER_TICK_MS 1000
/* Largest upload or download: its padded size plus the stream tag must fit 32 bits. */
#define KCL_TRANSFER_MAX_SIZE 0xFFFFFF00u
void kclXReceiveStreamBlock(int handle, KclHandleRecord *record, int attributeIndex, const uint8_t *data,
                            size_t length);
void kclXReceiveTransferValue(int handle, KclHandleRecord *record, const uint8_t *data, size_t length);
void startFirmwareImage(int handle, KclHandleRecord *record, int image);
void startUpload(int handle, KclHandleRecord *record);
void startDownload(int handle, KclHandleRecord *record);
/* perform's actions 8 to 10: start at once when attribute 6 is subscribed, else subscribe first. */
void startTransferAction(int handle, KclHandleRecord *record, int action);
void Handle_KSP_Firmware_Start_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Start_Data_Upload_Resp(const KspPacketView *v, int *handle, void *extra);
void Handle_KSP_Start_Data_Download_Resp(const KspPacketView *v, int *handle, void *extra);

/* ---- KSP response handlers (kcl_handlers.cpp) ---- */
/* KSP_OPCODE_LIMIT entries, by response opcode. */
const KspResponseHandler *kclResponseHandlers(void);
int kspErrorToKclError(int kspError);
void failWithKspError(int handle, int kspError, int setup);

/* ---- transport (kcl_net.cpp) ---- */
/* Connects and starts the pump: 1; 0 when the pump's thread could not be started, the transport
 * then left as kclSFinish leaves it. */
int kclSInit(void);
int kclSFinish(void);
int kclSAttachedTo(int *out);
KclNode *kclSGetHandle(int handle, const char *caller);
KclNode *kclSHandleAt(int position);
int kclSLastHandle(void);
KclNode *kclSFindHandleByAddress(const uint8_t address[6], KclNode **node, int *position);
/* Appends a copy of the node (its generator reseeded in place); null when out of memory or when the
 * random source failed. */
KclNode *kclSAddHandle(const KclNode *node);
int kclSIsConnected(int handle, int want);
int kclSStartScan(void);
int kclSStopScan(void);
int kclSConnect(int handle);
int kclSFindServices(int handle);
int kclSFindAttributes(int handle, const uint8_t *uuids, int count); /* count records of 17 bytes */
int kclSDisconnect(int handle);
int kclSRead(int handle, int attributeIndex);
int kclSWrite(int handle, int attributeIndex, const uint8_t *data, size_t length, int flag);
int kclSNotify(int handle, int attributeIndex);
int kclSIndicate(int handle, int attributeIndex);
int kclSUnsubscribe(int handle, int attributeIndex);
int kclSReadRssi(int handle);
void kclSQueueEvent(KclEvent *event);
void kclSQueueAadEvent(KclAadEvent *event);
int kclSSaveContext(void);
int kclSLoadContext(void);
int kclSClearSavedContext(void);
int kclSSetConnectionParameters(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int kclSFreeHandles(void);
int kclSUnsupported(void);
/* One pump step (the pump thread runs it every millisecond). */
int kclSPump(int timeoutMs);
/* Bridge address for the next attach. */
void kclSSetBridge(const char *host, int port);
/* Advertisement parsing (scan handling): the hook that turns an advertisement into events;
 * returns 1 when it queued an event for the handle. The built-in one (kclXAdvertisement) is
 * installed from the start; null puts it back. */
typedef int (*KclAdvertisementParser)(int handle, KclHandleRecord *record, int rssi, const uint8_t *data,
                                      size_t length);
void kclSSetAdvertisementParser(KclAdvertisementParser parser);
/* Handles one gob as if the bridge had sent it (API mutex held); for tests and fuzzing. */
void kclSDeliverGob(const uint8_t *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KCL_INTERNAL_H */
