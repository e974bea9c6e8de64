/* Events of the communication library and the behaviours that deliver them.
 *
 * Everything the library tells its application arrives as an event of one of two families: the
 * KclEvent family (types 0 to 45, 280-byte records) and the aad family (types 0 to 32, 64-byte
 * records). A behaviour registers a callback for one family, filtered by type (0 = any) and band
 * handle (-1 = any). Callbacks run on the library's callbacks thread (or, in synchronous mode, in the
 * thread that calls kclUpdate) with no library lock held. Integers are in host order; bytes that a
 * type does not list carry no meaning. */
#ifndef KCL_EVENTS_H
#define KCL_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KCL_EVENT_ANY = 0,
    KCL_EVENT_INIT = 1,
    KCL_EVENT_STOPPED = 2,
    KCL_EVENT_RESUMED = 3,
    KCL_EVENT_ERROR = 4,
    KCL_EVENT_SCAN = 5,
    KCL_EVENT_DISCOVERY = 6,
    KCL_EVENT_FIND = 7,
    KCL_EVENT_DETECTION = 8,
    KCL_EVENT_AGREEMENT = 9,
    KCL_EVENT_PROVISION = 10,
    KCL_EVENT_VALIDATION = 11,
    KCL_EVENT_DISCONNECTION = 12,
    KCL_EVENT_ECG_START = 13,
    KCL_EVENT_ECG = 14,
    KCL_EVENT_ECG_STOP = 15,
    KCL_EVENT_ACCEL_START = 16,
    KCL_EVENT_ACCEL = 17,
    KCL_EVENT_ACCEL_STOP = 18,
    KCL_EVENT_GYRO_START = 19,
    KCL_EVENT_GYRO = 20,
    KCL_EVENT_GYRO_STOP = 21,
    KCL_EVENT_GESTURE_START = 22,
    KCL_EVENT_GESTURE = 23,
    KCL_EVENT_GESTURE_STOP = 24,
    KCL_EVENT_VK = 25,
    KCL_EVENT_SIG = 26,
    KCL_EVENT_GLOBAL_VK = 27,
    KCL_EVENT_NONCE = 28,
    KCL_EVENT_GLOBAL_SIG = 29,
    KCL_EVENT_CREATED_SK = 30,
    KCL_EVENT_GOT_SK = 31,
    KCL_EVENT_CREATED_TOTP = 32,
    KCL_EVENT_GOT_TOTP = 33,
    KCL_EVENT_DELEGATED_GK = 34,
    KCL_EVENT_GOT_GKS = 35,
    KCL_EVENT_GOT_GK_DETAILS = 36,
    KCL_EVENT_GOT_GK_DELEGATE_DETAILS = 37,
    KCL_EVENT_DELETED_GK = 38,
    KCL_EVENT_PRG = 39,
    KCL_EVENT_CDF_REGISTERED = 40,
    KCL_EVENT_CDF_UNREGISTERED = 41,
    KCL_EVENT_CDF_AUTHENTICATED = 42,
    KCL_EVENT_RSSI = 43,
    KCL_EVENT_FIRMWARE_VERSION = 44,
    KCL_EVENT_NOTIFIED = 45,
    KCL_EVENT_TYPE_COUNT = 46
};

enum {
    KCL_AAD_CLEAR_PROVISIONS = 0,
    KCL_AAD_AUTHENTICATE = 1,
    KCL_AAD_FIRMWARE_PROGRESS = 2,
    KCL_AAD_FIRMWARE_UPDATED = 3,
    KCL_AAD_KEAS = 4,
    KCL_AAD_KEA = 5,
    KCL_AAD_KEA_REVOKED = 6,
    KCL_AAD_BIOTEMPLATE_KEY = 7,
    KCL_AAD_STATUS = 8,
    KCL_AAD_TIME_SYNCHED = 9,
    KCL_AAD_FIND = 10,
    KCL_AAD_LOG_SET = 11,
    KCL_AAD_TRANSFER_PROGRESS = 12,
    KCL_AAD_UPLOADED = 13,
    KCL_AAD_DOWNLOADED = 14,
    KCL_AAD_CANCELLED = 15,
    KCL_AAD_AUTHENTICATION_MODE_SET = 16,
    KCL_AAD_BONDS = 17,
    KCL_AAD_BOND = 18,
    KCL_AAD_BOND_DELETED = 19,
    KCL_AAD_FITNESS_STARTED = 20,
    KCL_AAD_FITNESS_STOPPED = 21,
    KCL_AAD_FITNESS_ERASED = 22,
    KCL_AAD_FITNESS_SUMMARY = 23,
    KCL_AAD_BATTERY_LEVEL = 24,
    KCL_AAD_PROVISION_SAVED = 25,
    KCL_AAD_AUTHENTICATOR_REGISTERED = 26,
    KCL_AAD_AUTHENTICATOR_UNREGISTERED = 27,
    KCL_AAD_AUTHENTICATOR_ASSERTED = 28,
    KCL_AAD_AUTHENTICATOR_UPDATED = 29,
    KCL_AAD_SERIAL = 30,
    KCL_AAD_ICHANNEL = 31,
    KCL_AAD_SHUTDOWN = 32,
    KCL_AAD_TYPE_COUNT = 33
};

#define KCL_EVENT_SIZE 280
#define KCL_AAD_EVENT_SIZE 64

/* Payload of the events that carry only the band handle (validation, disconnection, stream starts
 * and stops, completions). */
typedef struct KclHandleData {
    int32_t handle;
} KclHandleData;

/* Flags of an advertisement: b1 = bit 1, enrolled = bit 0, b2 = bit 2 of its flags byte. */
typedef struct KclDiscoveryData {
    int32_t handle;
    int32_t rssi;
    int32_t b1;
    int32_t enrolled;
    int32_t b2;
} KclDiscoveryData;

typedef struct KclFindData {
    int32_t handle;
    int32_t rssi;
    int32_t b1;
    int32_t enrolled;
    int32_t b2;
    int32_t connectable;        /* b1 set and b2 clear */
    uint8_t provisionId[16];    /* of the find target that matched */
    int32_t strong;             /* the advertisement tag matched */
    int32_t authenticated;      /* enrolled bit */
} KclFindData;

typedef struct KclDetectionData {
    int32_t handle;
    int32_t rssi;
    int32_t b1;
    int32_t enrolled;
    int32_t b2;
    int32_t connectable;
    int32_t authenticated;      /* enrolled bit */
    int32_t authenticatedCopy;  /* the same value */
} KclDetectionData;

typedef struct KclEvent {
    int32_t type;
    int32_t reserved;
    union {
        uint8_t raw[272];
        struct {
            int32_t unused;
        } init;
        struct {
            int32_t code;           /* KclError */
            int32_t handle;         /* -1 when the error concerns no band */
            uint8_t detail[257];    /* producers set only detail[256] (byte 272) to 0 */
        } error;
        struct {
            int32_t discovering;
            int32_t detecting;
            int32_t findCount;
        } scan;
        KclDiscoveryData discovery;
        KclFindData find;
        KclDetectionData detection;
        struct {
            int32_t handle;
            int32_t leds[5];        /* 1 = LED i lit (bit i of the first LED byte) */
        } agreement;
        struct {
            int32_t handle;
            uint8_t provisionId[16];  /* bytes 12-75 form the 64-byte find target */
            uint8_t provisionKey[16];
            uint8_t address[32];
        } provision;
        KclHandleData validation;
        KclHandleData disconnection;
        KclHandleData ecgStart;
        struct {
            int32_t handle;
            int32_t samples[5];
        } ecg;
        KclHandleData ecgStop;
        struct {
            int32_t handle;
            int16_t x;
            int16_t y;
            int16_t z;
        } accel, gyro;
        struct {
            int32_t handle;
            int32_t gesture;
        } gesture;
        struct {
            int32_t handle;
            uint8_t keyId[16];
            uint8_t key[64];
        } vk, globalVk;
        struct {
            int32_t handle;
            uint8_t signature[64];
        } sig;
        struct {
            int32_t handle;
            uint8_t nonce[16];
        } nonce;
        struct {
            int32_t handle;
            uint8_t signature[64];
            uint8_t keyId[16];
        } globalSig;
        struct {
            int32_t handle;
            uint8_t keyId[16];
            uint8_t key[16];
        } createdSk;
        struct {
            int32_t handle;
            uint8_t key[16];
        } gotSk;
        struct {
            int32_t handle;
            uint8_t keyId[16];
        } createdTotp;
        struct {
            int32_t handle;
            int32_t unused;
            uint64_t value;
        } gotTotp;
        KclHandleData delegatedGk;
        struct {
            int32_t handle;
            uint8_t count;
        } gotGks;
        struct {
            int32_t handle;
            int32_t kind;
            uint8_t keyId[16];
            uint8_t flags;
        } gotGkDetails;
        struct {
            int32_t handle;
            uint8_t id[16];
            char name[19];          /* 18 bytes and a zero */
        } gotGkDelegateDetails;
        KclHandleData deletedGk;
        struct {
            int32_t handle;
            uint8_t value[16];
        } prg;
        struct {
            int32_t handle;
            uint8_t keyIdA[16];
            uint8_t keyIdB[16];
            uint8_t keyA[32];       /* the CDF key of keyIdA */
            uint8_t keyB[32];       /* the CDF key of keyIdB */
        } cdfRegistered;
        struct {
            int32_t handle;
            uint8_t deviceKeyHmac[32];
            uint8_t sessionKeyHmac[32];
        } cdfAuthenticated;
        struct {
            int32_t handle;
            int32_t rssi;
        } rssi;
        struct {
            int32_t handle;
            uint8_t version[20];    /* zero-filled behind a shorter value */
        } firmwareVersion;
        KclHandleData notified;
    };
} KclEvent;

typedef struct KclAadBytes16 {
    int32_t handle;
    uint8_t value[16];
} KclAadBytes16;

typedef struct KclAadCount {
    int32_t handle;
    int32_t count;
} KclAadCount;

typedef struct KclAadEvent {
    int32_t type;
    int32_t reserved;
    union {
        uint8_t raw[56];
        KclHandleData completion;   /* types 1 to 32: the handle */
        struct {
            int32_t handle;
            int32_t firstImage;     /* 1 while the first image is sent, 0 for the second */
            int32_t bytesSent;      /* of the current image */
        } firmwareProgress;
        KclAadCount keas;
        struct {
            int32_t handle;
            uint8_t provisionId[16];
            char name[18];
            uint8_t zero;
        } kea;
        KclAadBytes16 biotemplateKey;
        struct {
            int32_t handle;
            int32_t status;
        } status;
        struct {
            KclFindData find;       /* bytes 8-55 of the KCL_EVENT_FIND it follows */
            int32_t enrolled;
        } find;
        struct {
            int32_t handle;
            float fraction;         /* 0 to 1 */
        } transferProgress;
        struct {
            int32_t handle;
            int32_t unused;
            void *data;             /* the receiver owns the buffer */
            uint32_t size;
        } downloaded;
        KclAadCount bonds;
        struct {
            int32_t handle;
            uint8_t index;
            uint8_t value[16];
        } bond;
        struct {
            int32_t handle;
            uint32_t first;
            uint32_t second;
        } fitnessSummary;
        struct {
            int32_t handle;
            uint8_t level;
        } batteryLevel;
        KclAadBytes16 authenticatorRegistered;
        KclAadBytes16 authenticatorUpdated;
        struct {
            int32_t handle;
            char serial[10];
        } serial;
        KclAadBytes16 ichannel;
    };
} KclAadEvent;

typedef void (*KclCallback)(KclEvent *event, void *userData);
typedef void (*KclAadCallback)(KclAadEvent *event, void *userData);

/* One registration; kept in a singly linked list in registration order. Two behaviours are equal
 * when family, callback, userData, type and handle are all equal. */
typedef struct KclBehavior {
    int32_t aad;                    /* 0 = KclEvent family, 1 = aad family */
    union {
        KclCallback callback;
        KclAadCallback aadCallback;
    };
    void *userData;
    int32_t type;                   /* 0 = any type of the family */
    int32_t handle;                 /* -1 = any handle */
    struct KclBehavior *next;
} KclBehavior;

/** Registers a KclEvent behaviour while the library runs: 1 added; 0 when not running or when an
 *  equal behaviour exists. */
int kclAddBehavior(KclCallback callback, void *userData, int type, int handle);
/** Removes the equal KclEvent behaviour: 1 removed; 0 when not running or none is equal (then only
 *  once the queue has drained, unless called from a delivering thread, which must not wait). */
int kclRemoveBehavior(KclCallback callback, void *userData, int type, int handle);
int kclAddAadBehavior(KclAadCallback callback, void *userData, int type, int handle);
int kclRemoveAadBehavior(KclAadCallback callback, void *userData, int type, int handle);

/** "KCL_EVENT_ANY" ... "KCL_EVENT_NOTIFIED" for 0 to 45, else
 *  "Unknown, probably one of the new key things". */
const char *kclEventTypeName(int type);
/** "KCL_AAD_CLEAR_PROVISIONS" ... "KCL_AAD_SHUTDOWN" for 0 to 32, else the unknown text above. */
const char *kclAadEventTypeName(int type);

#ifdef __cplusplus
#define KCL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KCL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

KCL_STATIC_ASSERT(sizeof(KclEvent) == KCL_EVENT_SIZE, "KclEvent is 280 bytes");
KCL_STATIC_ASSERT(sizeof(KclAadEvent) == KCL_AAD_EVENT_SIZE, "KclAadEvent is 64 bytes");
KCL_STATIC_ASSERT(offsetof(KclEvent, raw) == 8, "event union at byte 8");
KCL_STATIC_ASSERT(offsetof(KclEvent, error.code) == 8 && offsetof(KclEvent, error.handle) == 12 &&
                      offsetof(KclEvent, error.detail) + 256 == 272,
                  "error layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, scan.detecting) == 12 && offsetof(KclEvent, scan.findCount) == 16,
                  "scan layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, discovery.rssi) == 12 && offsetof(KclEvent, discovery.b1) == 16 &&
                      offsetof(KclEvent, discovery.enrolled) == 20 && offsetof(KclEvent, discovery.b2) == 24,
                  "discovery layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, find.connectable) == 28 && offsetof(KclEvent, find.provisionId) == 32 &&
                      offsetof(KclEvent, find.strong) == 48 && offsetof(KclEvent, find.authenticated) == 52 &&
                      sizeof(KclFindData) == 48,
                  "find layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, detection.connectable) == 28 &&
                      offsetof(KclEvent, detection.authenticated) == 32 &&
                      offsetof(KclEvent, detection.authenticatedCopy) == 36 && sizeof(KclDetectionData) == 32,
                  "detection layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, agreement.leds) == 12, "agreement layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, provision.provisionId) == 12 &&
                      offsetof(KclEvent, provision.provisionKey) == 28 &&
                      offsetof(KclEvent, provision.address) == 44,
                  "provision layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, ecg.samples) == 12, "ecg layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, accel.x) == 12 && offsetof(KclEvent, accel.y) == 14 &&
                      offsetof(KclEvent, accel.z) == 16 && offsetof(KclEvent, gesture.gesture) == 12,
                  "motion layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, vk.keyId) == 12 && offsetof(KclEvent, vk.key) == 28 &&
                      offsetof(KclEvent, globalVk.key) == 28 && offsetof(KclEvent, sig.signature) == 12 &&
                      offsetof(KclEvent, nonce.nonce) == 12 && offsetof(KclEvent, globalSig.keyId) == 76,
                  "key and signature layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, createdSk.key) == 28 && offsetof(KclEvent, gotSk.key) == 12 &&
                      offsetof(KclEvent, createdTotp.keyId) == 12 && offsetof(KclEvent, gotTotp.value) == 16,
                  "generic key layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, gotGks.count) == 12 && offsetof(KclEvent, gotGkDetails.kind) == 12 &&
                      offsetof(KclEvent, gotGkDetails.keyId) == 16 && offsetof(KclEvent, gotGkDetails.flags) == 32 &&
                      offsetof(KclEvent, gotGkDelegateDetails.id) == 12 &&
                      offsetof(KclEvent, gotGkDelegateDetails.name) == 28,
                  "generic key details layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, prg.value) == 12 && offsetof(KclEvent, cdfRegistered.keyIdA) == 12 &&
                      offsetof(KclEvent, cdfRegistered.keyIdB) == 28 && offsetof(KclEvent, cdfRegistered.keyA) == 44 &&
                      offsetof(KclEvent, cdfRegistered.keyB) == 76 &&
                      offsetof(KclEvent, cdfAuthenticated.deviceKeyHmac) == 12 &&
                      offsetof(KclEvent, cdfAuthenticated.sessionKeyHmac) == 44,
                  "prg and cdf layout");
KCL_STATIC_ASSERT(offsetof(KclEvent, rssi.rssi) == 12 && offsetof(KclEvent, firmwareVersion.version) == 12 &&
                      offsetof(KclEvent, notified.handle) == 8,
                  "rssi, firmware and notified layout");
KCL_STATIC_ASSERT(offsetof(KclAadEvent, raw) == 8 && offsetof(KclAadEvent, completion.handle) == 8 &&
                      offsetof(KclAadEvent, firmwareProgress.firstImage) == 12 &&
                      offsetof(KclAadEvent, firmwareProgress.bytesSent) == 16 &&
                      offsetof(KclAadEvent, keas.count) == 12,
                  "aad layout");
KCL_STATIC_ASSERT(offsetof(KclAadEvent, kea.provisionId) == 12 && offsetof(KclAadEvent, kea.name) == 28 &&
                      offsetof(KclAadEvent, kea.zero) == 46 && offsetof(KclAadEvent, biotemplateKey.value) == 12 &&
                      offsetof(KclAadEvent, status.status) == 12,
                  "aad kea layout");
KCL_STATIC_ASSERT(offsetof(KclAadEvent, find.find.handle) == 8 && offsetof(KclAadEvent, find.enrolled) == 56 &&
                      offsetof(KclAadEvent, transferProgress.fraction) == 12 &&
                      offsetof(KclAadEvent, downloaded.data) == 16 && offsetof(KclAadEvent, downloaded.size) == 24,
                  "aad find and transfer layout");
KCL_STATIC_ASSERT(offsetof(KclAadEvent, bonds.count) == 12 && offsetof(KclAadEvent, bond.index) == 12 &&
                      offsetof(KclAadEvent, bond.value) == 13 && offsetof(KclAadEvent, fitnessSummary.first) == 12 &&
                      offsetof(KclAadEvent, fitnessSummary.second) == 16 &&
                      offsetof(KclAadEvent, batteryLevel.level) == 12 &&
                      offsetof(KclAadEvent, authenticatorRegistered.value) == 12 &&
                      offsetof(KclAadEvent, serial.serial) == 12 && offsetof(KclAadEvent, ichannel.value) == 12,
                  "aad payload layout");

#ifdef __cplusplus
}
#endif

#endif
