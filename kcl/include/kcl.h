/* The band communication library: its public C interface.
 *
 * Every entry point returns int: KCL_TRUE (1) when the call was accepted, KCL_FALSE (0) when it was
 * refused (exceptions: kclState, kclInfo, kclGetErrorCode, kclLock, kclUnlock). A band command that
 * was accepted reports its outcome later as an event (kcl_events.h); a refusal caused by a failed
 * precondition leaves a code for kclGetErrorCode. Band commands are accepted only while the library
 * is running (KCL_STATE_RUNNING).
 *
 * kclInit and kclFinish may be called from any thread; they serialise against each other and against
 * the other entry points, which refuse while the library is not running. Event callbacks must not
 * call kclInit or kclFinish. */
#ifndef KCL_H
#define KCL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kcl_events.h"
#include "kcl_log.h"
#include "kcl_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KCL_TRUE 1
#define KCL_FALSE 0

typedef enum KclState {
    KCL_STATE_UNINITIALISED = 0,
    KCL_STATE_INITIALISING = 1,
    KCL_STATE_RUNNING = 2,
    KCL_STATE_DEPENDENCY_STOPPED = 3,
    KCL_STATE_FAILED_RECOVERABLE = 4,
    KCL_STATE_FAILED_UNRECOVERABLE = 5
} KclState;

typedef enum KclError {
    KCL_ERROR_NULL = 0,
    KCL_ERROR_NOT_INITED = 1,
    KCL_ERROR_INTERNAL_FAILURE = 2,
    KCL_ERROR_ENVIRONMENT_LOST = 3,
    KCL_ERROR_ENVIRONMENT_STATUS = 4,
    KCL_ERROR_INVALID_HANDLE = 5,
    KCL_ERROR_MISMATCH = 6,
    KCL_ERROR_WRONG_STATE = 7,
    KCL_ERROR_BUSY = 8,
    KCL_ERROR_BAD_VALUE = 9,
    KCL_ERROR_BAD_PARTNER_KEY = 10,
    KCL_ERROR_OUT_OF_MEMORY = 11,
    KCL_ERROR_LOW_BATTERY = 12,
    KCL_ERROR_RETRY = 13,
    KCL_ERROR_ANDROID_BLE = 14,
    KCL_ERROR_TIMEOUT = 15,
    KCL_ERROR_BLE_CONNECTION_FAILED = 16,
    KCL_ERROR_WRONG_PLATFORM = 17
} KclError;

/* Mode flags of kclInit. */
#define KCL_MODE_SYNCHRONOUS 1 /* events are delivered by kclUpdate in the caller's thread */
#define KCL_MODE_DEV 2         /* development mode: the band genuineness check is skipped */

/* Curves of kclCreateSigKeyPair. */
#define KCL_NIST256P 0
#define KCL_SECP256K 1

/* Default bridge. */
#define KCL_DEFAULT_BRIDGE_HOST "127.0.0.1"
#define KCL_DEFAULT_BRIDGE_PORT 9089

#define KCL_DEFAULT_NAME_LENGTH 18

/* One provision as the library finds it: provision id, advertisement key, band address. */
typedef struct kclFindTarget {
    uint8_t provisionId[16];
    uint8_t provisionKey[16];
    uint8_t address[32];
} kclFindTarget;

typedef struct KclInfo {
    char version[32];
    char commit[256];
    char platform[32];
    int32_t flavour;     /* 1: network transport */
    char attachedTo[32]; /* running only */
    int32_t modeFlags;   /* this and the next three: running only, else 0 */
    int32_t discovering;
    int32_t detecting;
    uint32_t findCount;
    char text[1024];
} KclInfo;

KCL_STATIC_ASSERT(sizeof(kclFindTarget) == 64, "kclFindTarget is 64 bytes");
KCL_STATIC_ASSERT(sizeof(KclInfo) == 1396, "KclInfo is 1396 bytes");

/* ---- the library ---- */
/* KCL_FALSE when already started, or when one of its threads (init timer, callbacks, network pump)
 * could not be started: it then stops what it started and stays uninitialised. */
int kclInit(KclCallback callback, void *userData, const char *defaultName, int modeFlags, FILE *log);
int kclFinish(void);
/* The library is being unloaded from the process (after kclFinish, no thread in it): frees the
 * mutexes, locks and lists it keeps for the life of the process. Nothing of it may be called after. */
void kclUnload(void);
int kclState(void);
KclInfo *kclInfo(KclInfo *dst);
int kclGetErrorCode(void);
int kclUpdate(void);
int kclTestErrorStream(void);
int kclLockErrorStream(void);
int kclUnlockErrorStream(void);
int kclVerbose(const char *tag, int level);
int kclSetDiscovery(int enrolled);
int kclStartDiscovery(void);
/* A target is found by a tag under its key or by its band's address; an all-zero key or address
 * matches nothing (every band without a provision tags under the zero key). A target without a
 * provision id, or with neither, matches no band and is not kept. */
int kclStartFinding(const kclFindTarget *targets, unsigned count, int detect);
int kclStopScan(void);
int kclGetConnected(int *handles, unsigned *count);
int kclGetAddress(int handle, void *dst);
int kclSimulateFail(int code);
int kclLoadContext(void);
void kclLock(void);
void kclUnlock(void);
int kclMirror(int value);
int kclSynchTimeSet(const void *time);
int kclSetIpAndPort(const char *host, int port);

/* ---- band commands (handle first) ---- */
int kclAgree(int handle);
int kclProvision(int handle);
int kclValidate(int handle, const kclFindTarget *target);
int kclValidateConnected(int handle);
int kclGetNonce(int handle);
int kclGetNonceConnected(int handle);
int kclDisconnect(int handle);
int kclRevokeSelf(int handle, const void *id16);
int kclNotify(int handle, int value);
int kclCreateSigKeyPair(int handle, int curve);
int kclSign(int handle, const void *keyId16, const void *hash32);
int kclCreateGlobalSigKeyPair(int handle, const void *a64, const void *b64);
int kclGlobalSign(int handle, const void *a64, const void *b64, const void *c32);
int kclCreateSk(int handle, int guarded);
int kclGetSk(int handle, const void *id16);
int kclCreateTotp(int handle, int guarded, const void *key64, int keyLength);
int kclGetTotp(int handle, const void *id16);
int kclDelegateGk(int handle, const void *id16a, const void *id16b, int flag);
int kclGetGks(int handle);
int kclGetGkDetails(int handle, int index);
int kclGetDelegateDetails(int handle, const void *id16, int index);
int kclDeleteGk(int handle, const void *id16);
int kclPrg(int handle);
int kclCdfRegister(int handle);
int kclCdfUnregister(int handle, const void *ids32);
int kclCdfAuthenticate(int handle, const void *ids32, const void *a32, const void *b32, const void *c32,
                       const void *d32);
int kclGetRssi(int handle);
int kclGetFirmwareVersion(int handle);
int kclKspVersion(int handle);

/* Sensor streams. */
int kclStartEcgStream(int handle);
int kclStopEcgStream(int handle);
int kclStartAccelStream(int handle);
int kclStopAccelStream(int handle);
int kclStartGyroStream(int handle);
int kclStopGyroStream(int handle);
int kclStartGestureStream(int handle);
int kclStopGestureStream(int handle);

/* aad commands: their outcome arrives as an aad event. */
int kclAuthenticate(int handle, const void *id16);
int kclKeas(int handle);
int kclKea(int handle, int index);
int kclRevokeKea(int handle, const void *id16);
int kclClearProvisions(int handle);
int kclGetBiotemplateKey(int handle);
int kclGetStatus(int handle);
int kclSynchTime(int handle);
int kclSetLog(int handle, int level);
int kclSetAuthenticationMode(int handle, int mode, const void *data16);
int kclBonds(int handle);
int kclBond(int handle, int index);
int kclDeleteBond(int handle, int index);
int kclFitnessStart(int handle);
int kclFitnessStop(int handle);
int kclFitnessErase(int handle);
int kclFitnessSummary(int handle, unsigned a, unsigned b);
int kclBatteryLevel(int handle);
int kclSaveAadProvision(int handle);
int kclAuthenticatorRegister(int handle, int flag, const void *data64);
int kclAuthenticatorUnregister(int handle, const void *id16);
int kclAuthenticatorAssert(int handle, const void *id16, const void *data64);
int kclAuthenticatorUpdate(int handle, const void *id16, int flag, const void *data64);
int kclGetSerial(int handle);
int kclIchannel(int handle, int flag, const void *data16);
int kclShutdown(int handle, int mode);
int kclUpdateFirmware(int handle, const void *image0, unsigned size0, unsigned version0, const void *image1,
                      unsigned size1, unsigned version1, unsigned progressSteps);
int kclUpload(int handle, const void *dataId16, unsigned dataValue, int dataKind, const void *data,
              unsigned length, unsigned progressSteps);
/* The data arrives with KCL_AAD_DOWNLOADED; its buffer then belongs to the receiver, who releases
 * it with free(). An event that reaches no aad behaviour (none matches, or the library finishes
 * first) is released by the library with its buffer. */
int kclDownload(int handle, const void *dataId16, unsigned dataValue, unsigned size, unsigned progressSteps);
int kclCancel(int handle);

#ifdef __cplusplus
}
#endif

#endif /* KCL_H */
