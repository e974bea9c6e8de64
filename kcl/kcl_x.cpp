// Handle records and command execution: the precondition checks, the command driver `perform`, the
// command timer, the write of a request and the reassembly, check and dispatch of its response, and
// the failure and disconnection rules. Everything runs with the API mutex held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "kcl_internal.h"
#include "kcl_log.h"
#include "tsl_hash.h"
#include "tsl_random.h"

namespace {

// The timer whose callback runs on this thread: cancelling it from inside abandons it instead.
thread_local KclTimer *tlsRunningTimer = nullptr;

// Zero means the system clock is read, and any other value replaces it. The step in milliseconds
// is added to whichever source is used, so stepping works with or without a set time.
std::atomic<int64_t> gWallSeconds{0};
std::atomic<int64_t> gWallStepMs{0};
// Same scheme for the monotonic clock: a held value of zero leaves the steady clock running, and
// the offset is added in both cases.
std::atomic<uint64_t> gMonotonicHeldMs{0};
std::atomic<uint64_t> gMonotonicOffsetMs{0};

// Seen times and connection retries are ages: a step of the time of day must not move them.
int64_t now() { return kclXMonotonicSeconds(); }

void stopTimer(KclTimer **timer) { kclXStopTimer(timer); }

// Gives null when the transport has no node for the handle. Code that has called out to handlers
// looks the record up again through this instead of keeping its old pointer.
KclHandleRecord *recordOf(int handle) {
    KclNode *n = kclSHandleAt(handle);
    return n ? &n->record : nullptr;
}

// Joins the names whose flag is set, so (false, true, true) gives "found or detected". The
// returned pointer belongs to `out` and dies with its next change, which is why checkRecently
// passes two separate strings into one log call.
const char *seenNames(bool discovered, bool found, bool detected, std::string &out) {
    out.clear();
    auto add = [&](bool on, const char *name) {
        if (!on) return;
        if (!out.empty()) out += " or ";
        out += name;
    };
    add(discovered, "discovered");
    add(found, "found");
    add(detected, "detected");
    if (out.empty()) out = "not recently scanned";
    return out.c_str();
}

// A sighting counts while its time plus the window is not before the present: with a window of 10
// seconds, a time of 100 passes at 110 and fails at 111. Zero means not seen at all and is tested
// separately, because shortly after the monotonic clock starts 0 plus the window would still reach
// the present. A failure is logged but sets no pending error here.
bool checkRecently(int handle, KclHandleRecord *r, int bit, const char *caller) {
    const int64_t t = now();
    const bool discovered = r->discoveredAt + KCL_RECENTLY_SECONDS >= t && r->discoveredAt != 0;
    const bool found = r->foundAt + KCL_RECENTLY_SECONDS >= t && r->foundAt != 0;
    const bool detected = r->detectedAt + KCL_RECENTLY_SECONDS >= t && r->detectedAt != 0;
    bool pass = false;
    std::string was, required;
    switch (bit) {
    case KCL_PRE_RECENTLY_DISCOVERED:
        pass = discovered;
        seenNames(true, false, false, required);
        break;
    case KCL_PRE_RECENTLY_FOUND:
        pass = found;
        seenNames(false, true, false, required);
        break;
    // checkPreconditions sends just three bits here, so this is the found-or-detected case.
    default:
        pass = found || detected;
        seenNames(false, true, true, required);
        break;
    }
    if (!pass)
        kclLogError("in %s: handle %d was %s but should have been %s", caller, handle,
                    seenNames(discovered, found, detected, was), required.c_str());
    return pass;
}

// The transport and the record must both hold the wanted state. The second argument of
// kclSIsConnected picks the question, 1 for connected and 0 for disconnected. If the transport
// agrees but the record does not, the disagreement is logged and the check fails with the same
// wrong-state error as a plain mismatch.
bool checkConnection(int handle, KclHandleRecord *r, bool wantConnected, const char *caller) {
    logConnectionState("checkConnection");
    const bool transportAgrees = kclSIsConnected(handle, wantConnected ? 1 : 0) != 0;
    if (transportAgrees) {
        if (!r) {
            kclLogError("bad handle %d in checkConnection, called %s", handle, caller);
            return false;
        }
        if ((r->connected != 0) == wantConnected) return true;
        kclLogInfo("kclX and kclS disagreed on connection state of handle %d", handle);
    }
    kclLogError("in %s: handle %d is not %sconnected", caller, handle, wantConnected ? "" : "dis");
    kclXSetPendingError(KCL_ERROR_WRONG_STATE);
    return false;
}

// Tests the bits from 1 up to 0x80 and stops at the first that fails, so with several unmet
// conditions the lowest bit decides which error is logged and left pending. A mask of 0 passes at
// once, and a bit without a case is skipped. Apart from the connection checks, the record must not
// be null.
bool checkPreconditions(int handle, KclHandleRecord *r, int pre, const char *caller) {
    for (int bit = 1; bit <= 0x80; bit <<= 1) {
        if (!(pre & bit)) continue;
        switch (bit) {
        case KCL_PRE_RECENTLY_DISCOVERED:
        case KCL_PRE_RECENTLY_FOUND:
        case KCL_PRE_RECENTLY_FOUND_OR_DETECTED:
            if (!checkRecently(handle, r, bit, caller)) return false;
            break;
        case KCL_PRE_DISCONNECTED:
        case KCL_PRE_CONNECTED:
            if (!checkConnection(handle, r, bit == KCL_PRE_CONNECTED, caller)) return false;
            break;
        case KCL_PRE_NOT_VALIDATED:
            if (r->validated) {
                kclLogError("in %s: handle %d is already validated", caller, handle);
                kclXSetPendingError(KCL_ERROR_WRONG_STATE);
                return false;
            }
            break;
        case KCL_PRE_VALIDATED:
            if (!r->validated) {
                kclLogError("in %s: handle %d is not validated", caller, handle);
                kclXSetPendingError(KCL_ERROR_WRONG_STATE);
                return false;
            }
            break;
        // The channel counts as free only in KCL_X_IDLE, the state resetCommandState restores when
        // a command ends.
        case KCL_PRE_CHANNEL_FREE:
            if (r->bleStatus != KCL_X_IDLE) {
                kclLogError("in %s: command channel of handle %d is already taken", caller, handle);
                kclXSetPendingError(KCL_ERROR_BUSY);
                return false;
            }
            break;
        }
    }
    return true;
}

// Timer callback for a command that got no answer in time. The timer carries the handle number and
// not a record pointer, so a record that has gone since is simply not found. When the timer lock
// is refused the mutex is not held, so the early return must not unlock it.
void commandTimeout(void *data) {
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(data));
    kclLogInfo("in timeout, handle: %d", handle);
    if (platformTimerLock(kclApiMutex, "timeout") != 0) return;
    KclHandleRecord *r = recordOf(handle);
    // A command that completed while this callback waited for the mutex has set its timer field to
    // null, and there is then nothing to time out.
    if (r && r->commandTimer) {
        // kclXFailure reaches kclXStopTimer through cancelCommand and stops this very timer. The
        // mark makes it abandon the timer there instead of destroying it under its own callback.
        tlsRunningTimer = r->commandTimer;
        if (r->expectingEvent)
            kclLogInfo("in timeout, expecting callback %u", r->expectedEvent);
        else if (r->expectingAadEvent)
            kclLogInfo("in timeout, expecting AAD callback %u", r->expectedAadEvent);
        else
            kclLogInfo("in timeout, not expecting");
        // When the awaited event is the disconnection itself, the disconnect is asked for again
        // instead of reporting an error. That call expects no event of its own, so the expectation
        // already in the record stays. It also takes the API mutex a second time on this thread,
        // so the mutex has to be recursive.
        if (r->expectingEvent && r->expectedEvent == KCL_EVENT_DISCONNECTION)
            performBleDisconnect(handle, 0, "performBleDisconnect from timeout");
        else
            kclXFailure(handle, KCL_ERROR_TIMEOUT, 1);
        // Cleared while the mutex is still held, so that a later timer which happens to get the
        // same address is not mistaken for a running one.
        tlsRunningTimer = nullptr;
    }
    platformMutexUnlockTagged(kclApiMutex, "timeout");
}

// Makes the delayed attempt that kclXDisconnected scheduled. A null timer field means the command
// was reset in the meantime and the attempt is dropped.
void reconnect(void *data) {
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(data));
    if (platformTimerLock(kclApiMutex, "reconnect") != 0) return;
    KclHandleRecord *r = recordOf(handle);
    if (r && r->reconnectTimer) {
        // This is the timer's own callback, so the timer is abandoned and not destroyed. The field
        // is cleared before connecting, so that another quick failure can store a new timer in it.
        platformTimerAbandon(r->reconnectTimer);
        r->reconnectTimer = nullptr;
        // The connected flag is already set while an attempt is under way, so the status is needed
        // as well to tell that the connection is still being made.
        if (r->connected && r->bleStatus == KCL_X_CONNECTING) kclSConnect(handle);
    }
    platformMutexUnlockTagged(kclApiMutex, "reconnect");
}

// Each node is unlinked before it is freed, and its bytes are wiped first using the stored length.
// A node for an empty value has null data.
void freeBacklog(KclHandleRecord *r) {
    while (r->backlog) {
        KclBuffered *b = r->backlog;
        r->backlog = b->next;
        if (b->data) {
            tsl_secure_zero(b->data, b->length);
            delete[] b->data;
        }
        delete b;
    }
}

// Replays, in order of arrival, the values that came in before the write was confirmed. kclXNext
// must have moved the status to KCL_X_WAITING first, otherwise kclXReceive would append each value
// to the backlog again.
void unbufferPackets(int handle, KclHandleRecord *r) {
    while (r->backlog) {
        KclBuffered *last = r->backlog;
        while (last->next) last = last->next;
        // The head stays on the list while it is delivered, so a reset during delivery frees it
        // with the rest. After that neither `head` nor `last` may be touched, hence the return on
        // an empty backlog.
        KclBuffered *head = r->backlog;
        kclLogInfo("unbuffering packet to handle %d", handle);
        kclXReceive(handle, head->attribute, head->data, head->length);
        // The record may have been reset (backlog freed) by what that value triggered.
        r = recordOf(handle);
        if (!r || !r->backlog) return;
        // `last` was the tail before delivery. With A and B queued, if handling A starts a new
        // write and C is buffered, B gains a successor, and B would then be replayed in the middle
        // of the new command. The command is failed instead, which also frees the backlog, so
        // nothing is freed here.
        if (last->next) {
            kclLogError("packets were buffered while unbuffering, aborting");
            kclXFailure(handle, 0, 1);
            return;
        }
        r->backlog = head->next;
        tsl_secure_zero(head->data, head->length);
        delete[] head->data;
        delete head;
    }
}

// True when the parsed response answers the request in flight (the KSP reply table says which).
bool answersPending(const KclHandleRecord *r, const KspPacketView &view) {
    if (r->pendingRequest == KCL_NO_REQUEST) return false;
    const bool awaitingCreatedKey = r->expectingEvent && r->expectedEvent == KCL_EVENT_CREATED_SK;
    return kspReplyAnswers(r->pendingRequest, &view, awaitingCreatedKey ? 1 : 0) != 0;
}

// Takes the complete packet that kclXReceive assembled in the record, opens it in place if it came
// encrypted, checks that it answers the request in flight and hands it to the response handlers.
// The bytes are wiped on each way out.
void processResponse(int handle, KclHandleRecord *r, int encrypted) {
    size_t length = r->packetLength;
    if (encrypted) {
        const size_t mac = kspMacLength(r->kspVersion);
        const int opened = kspOpenPacket(&r->sessionKeys, r->kspVersion, r->packet, length, &length);
        if (opened == KSP_FRAME_SMALL || opened == KSP_FRAME_WEIRD_SIZE || opened == KSP_FRAME_LARGE ||
            opened == KSP_FRAME_BAD_VERSION) {
            // The weird-size and bad-version results share the word "weird" in the log.
            const char *what = opened == KSP_FRAME_SMALL ? "small" : opened == KSP_FRAME_LARGE ? "large" : "weird";
            kclLogError("aborting decrypt of data with %s size %d on handle %d", what, r->packetLength, handle);
            (void)mac;
            // Left to the command timer; the next response starts from an empty buffer.
            r->packetLength = 0;
            tsl_secure_zero(r->packet, sizeof r->packet);
            return;
        }
        // A packet of acceptable size that still does not open ends the command at once with error
        // code 0 and asks for a disconnect, unlike the size errors above, which leave the command
        // waiting.
        if (opened != KSP_FRAME_OK) {
            kclLogError("failed to decrypt response on handle %d", handle);
            r->packetLength = 0;
            tsl_secure_zero(r->packet, sizeof r->packet);
            kclXFailure(handle, 0, 1);
            return;
        }
    }
    char hex[64];
    kclLogInfo("handle %d %s %s", handle, "received cmd", kclHexString(r->packet, 4, hex, sizeof hex));
    // Reset before the handlers run, so that a command started by one of them collects its
    // response from an empty buffer. `length` keeps the size for the calls below.
    r->packetLength = 0;
    KspPacketView view;
    int status = kspParseResponse(r->packet, length, encrypted, &view);
    // A reply that answers nothing is dropped and leaves the request in flight waiting for its own.
    if (status == KSP_PARSE_OK && !answersPending(r, view)) {
        if (r->pendingRequest == KCL_NO_REQUEST)
            kclLogError("response %d on handle %d answers no request in flight, dropped", view.opcode, handle);
        else
            kclLogError("response %d on handle %d does not answer request %u in flight, dropped", view.opcode,
                        handle, r->pendingRequest);
    } else if (status == KSP_PARSE_OK) {
        // Cleared before dispatch and not after: a handler may send the next request, and clearing
        // afterwards would erase that request's opcode, so its reply would be dropped as unasked.
        r->pendingRequest = KCL_NO_REQUEST;
        int h = handle;
        status = processPacket(r->packet, length, encrypted, kclResponseHandlers(), &h, nullptr);
    }
    // The handlers may have ended the command or dropped the record, so the old pointer is not
    // trusted for the wipe. A packet that failed to parse also arrives here, with its request
    // still in flight.
    r = recordOf(handle);
    if (r) tsl_secure_zero(r->packet, sizeof r->packet);
    if (status != 0) kclLogError("process packet returned status %d", status);
}

// What enters the record only once a command is accepted, so that a refused command never
// disturbs one in flight: the request for the packet buffer, the target of a validation.
struct Admission {
    // Null in either field leaves the record's own copy as it is.
    const uint8_t *packet = nullptr;
    const kclFindTarget *target = nullptr;
};

// The driver behind perform.
int performStaged(int lockedAlready, int handle, int pre, int builderResult, int expectedEvent, int isAad,
                  int timeoutMs, int action, int attribute, const char *caller, const Admission &admitted) {
    KclHandleRecord *r = nullptr;
    // From here on the function owns one hold on the mutex, either handed over by the caller or
    // taken by lockAndGetHandle, and each return below gives it back. When lockAndGetHandle fails
    // it holds nothing, so that path returns without unlocking.
    if (lockedAlready) {
        KclNode *n = kclSGetHandle(handle, caller);
        if (!n) {
            kclXSetPendingError(KCL_ERROR_INVALID_HANDLE);
            platformMutexUnlockTagged(kclApiMutex, caller);
            return KCL_FALSE;
        }
        r = &n->record;
    } else {
        r = lockAndGetHandle(handle, caller);
        if (!r) return KCL_FALSE;
    }
    kclLogVerbose(KCL_TAG_SANITY, "in kclX perform, caller is %s", caller);
    // The preconditions are checked even when building the request failed. Up to this point the
    // record has not been changed, so a refusal leaves a command in flight with its packet, timer
    // and expectation intact.
    if (!checkPreconditions(handle, r, pre, caller) || builderResult != 0) {
        if (builderResult != 0) kclLogError("cerial failure %d", builderResult);
        platformMutexUnlockTagged(kclApiMutex, caller);
        return KCL_FALSE;
    }
    // Copies the whole buffer and not just the used part, so a staged packet must be at least as
    // large as the one in the record.
    if (admitted.packet) std::memcpy(r->packet, admitted.packet, sizeof r->packet);
    if (admitted.target) std::memcpy(&r->target, admitted.target, sizeof r->target);
    // A request that no event completes (revoke-self) still takes the command channel: its timer
    // gives the channel back when the band never answers.
    const bool write = action == KCL_ACTION_WRITE_PLAIN || action == KCL_ACTION_WRITE_ENCRYPTED;
    // Expectation and timer are set up before the action runs, so that a step which completes at
    // once finds the event it has to report and the timer it has to stop.
    if (expectedEvent != 0) {
        if (isAad)
            expectAadEvent(r, expectedEvent);
        else
            expectEvent(r, expectedEvent);
    }
    // A timeout of 0 means no timer, and so does an action that expects no event and writes
    // nothing, such as the disconnect from performBleDisconnect. The old timer is stopped first
    // because the field can hold only one.
    if ((expectedEvent != 0 || write) && timeoutMs != 0) {
        stopTimer(&r->commandTimer);
        r->commandTimer = platformTimerCreate(commandTimeout, reinterpret_cast<void *>(static_cast<intptr_t>(handle)),
                                              kclXCommandTimeout(timeoutMs), 1);
        if (!r->commandTimer) kclLogError("failed to create timer");
    }
    int result = KCL_TRUE;
    switch (action) {
    case KCL_ACTION_CONNECT:
        logConnectionState("perform check");
        // A connect resumes where the link already stands: with the plain attribute found and
        // subscribed, only the follow-up runs; with a bare connection, the services are searched;
        // otherwise the transport is asked to connect.
        if (r->connected) {
            if (r->found[KSP_ATTRIBUTE_PLAIN] && r->subscribed[KSP_ATTRIBUTE_PLAIN]) {
                postSubscriptionAction(handle, r);
            } else {
                kclLogInfo("handle %d already connected, finding services", handle);
                r->bleStatus = KCL_X_FINDING_SERVICES;
                kclSFindServices(handle);
            }
        } else {
            kclLogInfo("connecting handle %d", handle);
            // kclXDisconnected measures the age of the attempt from this time to decide whether to
            // try again.
            r->connectStartedAt = static_cast<uint64_t>(now());
            result = kclSConnect(handle);
            if (result) {
                // Set as soon as the transport accepts the request, not when the link is up.
                // KCL_X_CONNECTING is what tells the two apart, and kclXDisconnected and reconnect
                // rely on it.
                r->connected = 1;
                logConnectionState("perform connect");
                r->bleStatus = KCL_X_CONNECTING;
            }
        }
        // Stays 0 until the next resetCommandState sets it to 1 again.
        r->targetRefreshAllowed = 0;
        break;
    case KCL_ACTION_DISCONNECT:
        kclLogInfo("disconnecting handle %d", handle);
        result = kclSDisconnect(handle);
        break;
    // Differs from the plain disconnect only in its log line.
    case KCL_ACTION_FORCE_DISCONNECT:
        kclLogInfo("disconnecting forcefully handle %d", handle);
        result = kclSDisconnect(handle);
        break;
    case KCL_ACTION_WRITE_PLAIN:
    case KCL_ACTION_WRITE_ENCRYPTED:
        writeCommand(handle, r, action == KCL_ACTION_WRITE_ENCRYPTED);
        break;
    case KCL_ACTION_READ:
        readEntity(handle, r, attribute);
        break;
    case KCL_ACTION_SUBSCRIBE:
        subscribeEntity(handle, r, attribute, attribute == KSP_ATTRIBUTE_PLAIN || attribute == KSP_ATTRIBUTE_ENCRYPTED);
        break;
    case KCL_ACTION_READ_RSSI:
        result = kclSReadRssi(handle);
        break;
    case KCL_ACTION_FIRMWARE:
    case KCL_ACTION_UPLOAD:
    case KCL_ACTION_DOWNLOAD:
        startTransferAction(handle, r, action);
        break;
    default:
        kclLogError("action %d is not available on handle %d", action, handle);
        result = KCL_FALSE;
        break;
    }
    // A command whose first step could not even be handed to the transport is not left to time out.
    if (!result && (expectedEvent != 0 || write)) cancelCommand(r);
    platformMutexUnlockTagged(kclApiMutex, caller);
    return result;
}

}  // namespace

extern "C" {

// Without a step, the set time or the system time is returned as it is. With one, the sum is made
// in milliseconds: a set time of 100 and a step of -1500 give 98500 ms and so 98. Zero cannot be
// set as a time, since it selects the system clock.
int64_t kclXWallSeconds(void) {
    const int64_t set = gWallSeconds.load();
    const int64_t step = gWallStepMs.load();
    if (step == 0) return set != 0 ? set : static_cast<int64_t>(time(nullptr));
    int64_t ms = set * 1000;
    if (set == 0) {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        ms = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    ms += step;
    // Rounds down for times before the epoch as well. For -1500 ms, (1500 + 999) / 1000 is 2, so
    // the result is -2, where plain division would cut towards zero and give -1.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Held value or steady clock, plus the offset: held at 5000 and advanced by 250 it reads 5250.
uint64_t kclXMonotonicMs(void) {
    uint64_t ms = gMonotonicHeldMs.load();
    if (ms == 0) {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    return ms + gMonotonicOffsetMs.load();
}

int64_t kclXMonotonicSeconds(void) { return static_cast<int64_t>(kclXMonotonicMs() / 1000); }

// Also drops the steps added so far, so that the given time is exactly what is read next. Passing
// 0 goes back to the system clock.
void kclTestSetClock(int64_t seconds) {
    gWallSeconds.store(seconds);
    gWallStepMs.store(0);
}

// Steps add up: 1500 followed by -500 leaves 1000.
void kclTestStepClock(int64_t ms) { gWallStepMs.fetch_add(ms); }

void kclTestSetMonotonic(uint64_t ms) { gMonotonicHeldMs.store(ms); }

// Zero is a reset of the offset and not an advance by nothing. The held value is left alone.
void kclTestAdvanceMonotonic(uint64_t ms) {
    if (ms == 0)
        gMonotonicOffsetMs.store(0);
    else
        gMonotonicOffsetMs.fetch_add(ms);
}

// Takes the address of the field in order to null it. That makes a second stop do nothing, and it
// tells a callback already waiting for the mutex that it came too late.
void kclXStopTimer(KclTimer **timer) {
    if (!*timer) return;
    if (*timer == tlsRunningTimer)
        platformTimerAbandon(*timer);
    else
        platformTimerDestroy(*timer);
    *timer = nullptr;
}

// On success the mutex is held and the caller has to release it; on null it is not held. The
// library state is tested once before locking, to refuse early, and once after.
KclHandleRecord *lockAndGetHandle(int handle, const char *caller) {
    if (!kclXCheckGood()) return nullptr;
    kclLogVerbose(KCL_TAG_CALL, "%s", caller);
    platformMutexLockTagged(kclApiMutex, caller);
    // The library may have stopped while this thread waited for the mutex.
    if (kclXState() != KCL_STATE_RUNNING) {
        platformMutexUnlockTagged(kclApiMutex, caller);
        return nullptr;
    }
    KclNode *n = kclSGetHandle(handle, caller);
    if (!n) {
        kclXSetPendingError(KCL_ERROR_INVALID_HANDLE);
        platformMutexUnlockTagged(kclApiMutex, caller);
        return nullptr;
    }
    return &n->record;
}

int kclXCheckPreconditions(int handle, KclHandleRecord *r, int preconditions, const char *caller) {
    return checkPreconditions(handle, r, preconditions, caller) ? 1 : 0;
}

// Runs a command without a staged packet or target, so the record's own are used as they stand.
// With lockedAlready set, the caller's hold on the mutex is still released before the return, so
// the caller must not unlock again.
int perform(int lockedAlready, int handle, int preconditions, int builderResult, int expectedEvent, int isAad,
            int timeoutMs, int action, int attribute, const char *caller) {
    return performStaged(lockedAlready, handle, preconditions, builderResult, expectedEvent, isAad, timeoutMs, action,
                         attribute, caller, Admission{});
}

// Connects with a target that enters the record only if the preconditions hold. Until then the
// target of a validation already running stays in place.
int performWithTarget(int handle, int preconditions, int expectedEvent, const kclFindTarget *target,
                      const char *caller) {
    Admission admitted;
    admitted.target = target;
    return performStaged(0, handle, preconditions, 0, expectedEvent, 0, KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_CONNECT,
                         -1, caller, admitted);
}

// Locks, serializes the variable arguments into a local buffer and passes both the buffer and the
// lock to performStaged. Building outside the record keeps a refused command from overwriting the
// packet of one in flight. An ordinary serializer error travels on as the builder result and is
// refused there.
int performSerialized(int handle, int preconditions, int expectedEvent, int isAad, int timeoutMs, int action,
                      const char *caller, KclSerializer serializer, ...) {
    if (!lockAndGetHandle(handle, caller)) return KCL_FALSE;
    uint8_t staged[KSP_PACKET_BUFFER_SIZE];
    std::memset(staged, 0, sizeof staged);
    va_list args;
    va_start(args, serializer);
    const int built = kspRunSerializerV(&serializer, staged, args);
    va_end(args);
    // Too many arguments is a mistake in the calling code and not in the input, so the library is
    // marked as failed beyond recovery. The lock has not been handed over yet and must be released
    // here.
    if (built == KSP_SERIALIZER_TOO_MANY_ARGS) {
        kclLogError("too many args for KSP serialization function!");
        kclXFailUnrecoverable();
        platformMutexUnlockTagged(kclApiMutex, caller);
        return KCL_FALSE;
    }
    Admission admitted;
    admitted.packet = staged;
    const int result = performStaged(1, handle, preconditions, built, expectedEvent, isAad, timeoutMs, action, -1,
                                     caller, admitted);
    // performStaged has released the mutex by now, which does not matter for a buffer local to
    // this call. The record keeps its own copy of the packet.
    tsl_secure_zero(staged, sizeof staged);
    return result;
}

// A stream starts as a subscription to its attribute, so it occupies the command channel until the
// start event arrives or the timeout ends it.
int startStream(int handle, int startEvent, int attribute, const char *caller) {
    return perform(0, handle, KCL_PRE_VALIDATED | KCL_PRE_CONNECTED | KCL_PRE_CHANNEL_FREE, 0, startEvent, 0,
                   KCL_COMMAND_TIMEOUT_MS, KCL_ACTION_SUBSCRIBE, attribute, caller);
}

// Has no preconditions, so it works in any state and during another command. As it expects no
// event, the timeout passed here starts no timer and the running command keeps its own.
int performBleDisconnect(int handle, int forced, const char *caller) {
    return perform(0, handle, 0, 0, 0, 0, KCL_COMMAND_TIMEOUT_MS,
                   forced ? KCL_ACTION_FORCE_DISCONNECT : KCL_ACTION_DISCONNECT, -1, caller);
}

void expectEvent(KclHandleRecord *r, int type) {
    r->expectingEvent = 1;
    r->expectedEvent = static_cast<uint32_t>(type);
}

void expectAadEvent(KclHandleRecord *r, int type) {
    r->expectingAadEvent = 1;
    r->expectedAadEvent = static_cast<uint32_t>(type);
}

// The command is ended before the event is queued, so a program that answers the event with its
// next command finds the channel free. An event type without a handle field yields null and is
// queued without one.
void completeWithEvent(int handle, KclHandleRecord *r, KclEvent *event) {
    int32_t *field = eventHandleField(event);
    if (field) *field = handle;
    cancelCommand(r);
    queueEvent(event);
}

void completeWithAadEvent(int handle, KclHandleRecord *r, KclAadEvent *event) {
    int32_t *field = aadEventHandleField(event);
    if (field) *field = handle;
    cancelCommand(r);
    queueAadEvent(event);
}

// Completes a command whose event carries nothing beyond its type and handle; the rest of the
// event is zero. If both kinds of event are expected, the plain one wins and the other is logged
// as ignored.
void reportSuccess(int handle, KclHandleRecord *r) {
    if (r->expectingEvent) {
        if (r->expectingAadEvent) kclLogError("expected AAD callback ignored");
        KclEvent event;
        std::memset(&event, 0, sizeof event);
        event.type = static_cast<int32_t>(r->expectedEvent);
        completeWithEvent(handle, r, &event);
    } else if (r->expectingAadEvent) {
        KclAadEvent event;
        std::memset(&event, 0, sizeof event);
        event.type = static_cast<int32_t>(r->expectedAadEvent);
        completeWithAadEvent(handle, r, &event);
    } else {
        // The request in flight was answered: give the channel back (its timer has nothing to end).
        kclLogError("trying to callback success but no callback expected");
        cancelCommand(r);
    }
}

void cancelCommand(KclHandleRecord *r) {
    stopTimer(&r->commandTimer);
    resetCommandState(r);
}

// Like cancelCommand, but for code running inside the timer's callback: it abandons the timer
// without consulting tlsRunningTimer.
void cancelCommandFromTimer(KclHandleRecord *r) {
    if (r->commandTimer) platformTimerAbandon(r->commandTimer);
    r->commandTimer = nullptr;
    resetCommandState(r);
}

// Returns the record to idle and releases what the command owned. The command timer is not handled
// here, so callers deal with it first, as cancelCommand and cancelCommandFromTimer do.
void resetCommandState(KclHandleRecord *r) {
    r->targetRefreshAllowed = 1;
    r->connectStartedAt = 0;
    r->expectingEvent = 0;
    r->expectingAadEvent = 0;
    r->bleStatus = KCL_X_IDLE;
    // The transfer buffer may be one of the two images, which the loop below releases with
    // delete[]. Only a separate buffer is wiped and freed here, and it must come from malloc. The
    // comparison has to come before the loop, which nulls the image pointers.
    if (r->transferData && r->transferData != r->images[0].data && r->transferData != r->images[1].data) {
        // A download buffer holds the padded data and its tag.
        const size_t size = r->downloading ? (static_cast<size_t>(r->transferSize) + 15) / 16 * 16 + 32
                                           : static_cast<size_t>(r->transferSize);
        tsl_secure_zero(r->transferData, size);
        std::free(r->transferData);
    }
    r->transferData = nullptr;
    for (KclImage &image : r->images) {
        delete[] image.data;
        image.data = nullptr;
        image.size = 0;
    }
    r->downloading = 0;
    r->downloadStarted = 0;
    stopTimer(&r->transferTimer);
    stopTimer(&r->reconnectTimer);
    // The retry path in kclXDisconnected does not pass through here, so the count, and with it the
    // delay, grows across the attempts of one command.
    r->reconnectAttempts = 0;
    r->packetLength = 0;
    r->pendingRequest = KCL_NO_REQUEST;
    freeBacklog(r);
}

// Ends the command and forgets what held only for this connection: the attributes found, the
// subscriptions, the validation, the running streams and the protocol version. The address, the
// seen times, the target and the session keys stay.
void resetConnection(KclHandleRecord *r) {
    cancelCommand(r);
    r->connected = 0;
    for (int i = 0; i < KCL_ATTRIBUTE_COUNT; ++i) r->found[i] = r->searched[i] = r->subscribed[i] = 0;
    r->pendingSubscribe = KCL_NO_ATTRIBUTE;
    r->pendingRead = KCL_NO_ATTRIBUTE;
    r->validated = 0;
    std::memset(r->validatedId, 0, sizeof r->validatedId);
    r->ecgOn = r->accelOn = r->gyroOn = r->gestureOn = 0;
    r->kspVersionKnown = 0;
    r->agreed = 0;
    tsl_secure_zero(r->provisioningKey, sizeof r->provisioningKey);
}

// Overwrites the whole record, so it is meant for one that owns no timers or buffers yet; their
// pointers would be lost. The pointers are null before resetConnection runs, because that stops
// timers and frees buffers. Returns 0 when the random source could not be seeded.
int initHandleRecord(KclHandleRecord *r, const uint8_t address[32]) {
    std::memset(r, 0, sizeof *r);
    r->security.generate_keys = 0;
    const tsl_result seeded = tsl_init(&r->security);
    std::memcpy(r->address, address, 32);
    r->discoveredAt = r->foundAt = r->detectedAt = 0;
    r->commandTimer = r->transferTimer = r->reconnectTimer = nullptr;
    r->backlog = nullptr;
    r->transferData = nullptr;
    r->pendingRequest = KCL_NO_REQUEST;
    resetConnection(r);
    // Without a seed every key this record would make is predictable: it must not be used.
    if (seeded != TSL_OK) {
        kclLogError("random source failed with %d, no handle record made", static_cast<int>(seeded));
        return 0;
    }
    return 1;
}

// Wipes the target, the session keys and the stream key, which resetConnection leaves in place,
// and then lets it end the command and the connection state.
void clearHandleSecrets(KclHandleRecord *r) {
    tsl_secure_zero(&r->target, sizeof r->target);
    tsl_secure_zero(r->provisioningKey, sizeof r->provisioningKey);
    tsl_secure_zero(&r->sessionKeys, sizeof r->sessionKeys);
    tsl_secure_zero(r->streamBlockKey, sizeof r->streamBlockKey);
    resetConnection(r);
}

// Sends the request already serialized in the record's packet. Length and opcode are read first
// because sealing encrypts that same buffer and changes the length.
void writeCommand(int handle, KclHandleRecord *r, int encrypted) {
    char hex[64];
    kclLogInfo("handle %d %s %s", handle, "write", kclHexString(r->packet, 4, hex, sizeof hex));
    size_t length = readPacketLength(r->packet);
    const uint16_t opcode = readPacketOpcode(r->packet);
    if (encrypted) {
        const int sealed = kspSealPacket(&r->sessionKeys, r->kspVersion, r->packet, sizeof r->packet, &length);
        // A packet that cannot be sealed is not sent, and the status and the pending request keep
        // their values.
        if (sealed != KSP_FRAME_OK) {
            kclLogError("encryptnmac returned %d", sealed);
            return;
        }
    } else if (length > sizeof r->packet) {
        // The length is read from the packet's own bytes and is cut to the buffer so that the
        // write cannot run past it. Sealing receives the buffer size as an argument instead.
        length = sizeof r->packet;
    }
    // Opcode and status are stored before the packet is handed over: an early reply must find
    // KCL_X_WRITING to be buffered, and the opcode to be matched against.
    r->pendingRequest = opcode;
    r->bleStatus = KCL_X_WRITING;
    kclSWrite(handle, encrypted ? KSP_ATTRIBUTE_ENCRYPTED : KSP_ATTRIBUTE_PLAIN, r->packet, length, 1);
}

// Called when a transport step has finished. After a write the record starts waiting for the
// response, and the status changes before the backlog is replayed so that the replayed values are
// processed. In other states the connection set-up moves on.
void kclXNext(int handle) {
    KclNode *n = kclSGetHandle(handle, "kclXNext");
    if (!n) return;
    KclHandleRecord *r = &n->record;
    if (r->bleStatus == KCL_X_WRITING) {
        r->bleStatus = KCL_X_WAITING;
        unbufferPackets(handle, r);
        return;
    }
    kclXNextSetup(handle, r);
}

// Routes a value by its attribute. Firmware version, transfer and stream values go to their own
// handlers whatever the command status; only values on the two command attributes pass through the
// buffering and reassembly below.
void kclXReceive(int handle, int attributeIndex, const uint8_t *data, size_t length) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) {
        kclLogError("in kclXReceive, bad handle %d", handle);
        return;
    }
    r->pendingRead = KCL_NO_ATTRIBUTE;
    if (attributeIndex == KELO_GATT_INDEX_FIRMWARE_VERSION) {
        kclXReceiveFirmwareVersion(handle, r, data, length);
        return;
    }
    if (attributeIndex == KELO_GATT_INDEX_TRANSFER_STREAM) {
        kclXReceiveTransferValue(handle, r, data, length);
        return;
    }
    if (attributeIndex == KELO_GATT_INDEX_ECG_STREAM || attributeIndex == KELO_GATT_INDEX_ACCELEROMETER ||
        attributeIndex == KELO_GATT_INDEX_GYROSCOPE || attributeIndex == KELO_GATT_INDEX_GESTURE_STREAM) {
        kclXReceiveStreamBlock(handle, r, attributeIndex, data, length);
        return;
    }
    if (attributeIndex != KSP_ATTRIBUTE_PLAIN && attributeIndex != KSP_ATTRIBUTE_ENCRYPTED) {
        kclLogVerbose(KCL_TAG_SANITY, "value on attribute %d of handle %d ignored", attributeIndex, handle);
        return;
    }
    // A response can overtake the confirmation of the write it answers. It is copied, since the
    // data belongs to the caller, and kept until kclXNext replays it.
    if (r->bleStatus == KCL_X_WRITING) {
        kclLogInfo("received cmd on handle %d but BLE state is KCL_X_WRITING - buffering", handle);
        KclBuffered *b = new (std::nothrow) KclBuffered;
        // An empty value is buffered too, with null data, so a null copy is a failure only when
        // the length is not zero.
        uint8_t *copy = length ? new (std::nothrow) uint8_t[length] : nullptr;
        if (!b || (length && !copy)) {
            kclLogError("no memory to buffer a packet on handle %d", handle);
            delete b;
            delete[] copy;
            return;
        }
        if (length) std::memcpy(copy, data, length);
        b->attribute = attributeIndex;
        b->data = copy;
        b->length = static_cast<uint32_t>(length);
        b->next = nullptr;
        // Walking the address of the link instead of the node lets an empty list and a filled one
        // be extended by the same assignment. Adding at the tail keeps the chunks in order.
        KclBuffered **tail = &r->backlog;
        while (*tail) tail = &(*tail)->next;
        *tail = b;
        kclLogInfo("buffered packet to handle %d", handle);
        return;
    }
    // Outside KCL_X_WAITING no request is open, for instance after a timeout has already ended the
    // command, so a late value is dropped.
    if (r->bleStatus != KCL_X_WAITING) {
        kclLogInfo("received cmd on handle %d but BLE state is %u - ignoring", handle, r->bleStatus);
        return;
    }
    // Chunks gather in the record's packet across calls, with packetLength as the position. Only
    // the chunk that completes the packet gets as far as processResponse.
    const int chunk = kspAppendChunk(r->packet, &r->packetLength, data, length);
    if (chunk == KSP_CHUNK_EMPTY) {
        kclLogError("received nothing");
        return;
    }
    if (chunk == KSP_CHUNK_TOO_MUCH) {
        kclLogError("received too much");
        return;
    }
    if (chunk == KSP_CHUNK_MORE) return;
    processResponse(handle, r, attributeIndex == KSP_ATTRIBUTE_ENCRYPTED);
}

// Ends the command, queues an error event and, if asked, the connection too. Because the command
// is cancelled first, its success event can no longer follow the error.
void kclXFailure(int handle, int code, int disconnect) {
    KclNode *n = kclSGetHandle(handle, "kclXFailure");
    if (!n) return;
    KclHandleRecord *r = &n->record;
    cancelCommand(r);
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_ERROR;
    event.error.code = code;
    event.error.handle = handle;
    queueEvent(&event);
    if (!disconnect) return;
    logConnectionState("kclXFailure");
    // With a connection, or an attempt at one, the transport is told to disconnect and the
    // disconnection event follows through kclXDisconnected. Without one there is nothing to end,
    // so the event is queued directly.
    if (r->connected) {
        kclLogInfo("in kclXFailure, requesting disconnect");
        performBleDisconnect(handle, 1, "performBleDisconnect from kclXFailure");
    } else {
        kclLogInfo("in kclXFailure, immediate disconnect, handle: %d", handle);
        kclXQueueDisconnection(handle);
    }
}

void kclXDisconnected(int handle) {
    KclHandleRecord *r = recordOf(handle);
    if (!r) {
        kclLogError("in kclXDisconnected, bad handle %d", handle);
        return;
    }
    // Saved now because resetConnection clears the flag before it decides about the event below.
    const int wasConnected = r->connected;
    kclLogInfo("disconnected handle %d, which kclX thought %s connected", handle, wasConnected ? "was" : "wasn't");
    const int64_t elapsed = now() - static_cast<int64_t>(r->connectStartedAt);
    // Only a connection that never came up is tried again. One the library asked to end has no
    // command left (kclDisconnect ended it); one that came up and was then lost (the band went
    // away) ends its command here rather than leave it to the command timer.
    const bool cameUp = r->bleStatus != KCL_X_CONNECTING;
    // connectStartedAt is not renewed by a retry, so the 5 seconds cover all attempts of one
    // command together. Zero means no connect command is open.
    if (r->connectStartedAt != 0 && elapsed < 5 && !cameUp) {
        kclLogInfo("connection took under 5 seconds to fail, retrying");
        r->bleStatus = KCL_X_CONNECTING;
        // A bridge that refuses at once must not be asked again in a tight loop: back off a little,
        // longer with every attempt.
        stopTimer(&r->reconnectTimer);
        // The delay is 50 ms for the first retry, 100 for the second and so on, and stays at 550
        // from the eleventh.
        const uint32_t attempts = r->reconnectAttempts < 10 ? r->reconnectAttempts : 10;
        r->reconnectAttempts++;
        r->reconnectTimer = platformTimerCreate(reconnect, reinterpret_cast<void *>(static_cast<intptr_t>(handle)),
                                                static_cast<int>(50 + 50 * attempts), 1);
        // Without a timer the attempt is made at once. The return skips resetConnection, so the
        // command, its timer and its expected event live on through the retries.
        if (!r->reconnectTimer) kclSConnect(handle);
        return;
    }
    // Under 5 seconds here means the link had come up, since the other quick failures were taken
    // by the retry above.
    if (r->connectStartedAt != 0 && elapsed < 5)
        kclLogInfo("connection of handle %d ended during its set-up, not retrying", handle);
    else if (r->connectStartedAt != 0 && elapsed < 25)
        kclLogInfo("connection took more than 5 seconds to fail, not retrying");
    else if (r->connectStartedAt != 0)
        kclLogInfo("connection took an unexpectedly long time to fail");
    resetConnection(r);
    logConnectionState("kclXDisconnected");
    // An attempt that failed for good also counts as connected, so the program learns of it by
    // this event. A report for a handle already reset queues nothing.
    if (wasConnected) kclXQueueDisconnection(handle);
}

void kclXQueueDisconnection(int handle) {
    KclEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = KCL_EVENT_DISCONNECTION;
    event.disconnection.handle = handle;
    queueEvent(&event);
}

// Leaves before the scan when the tag is off, as it is called on many paths and asks the transport
// twice for each handle. The last handle is included, and a missing record shows as not connected.
void logConnectionState(const char *context) {
    if (!kclXCheckStarted() || kclLogTagLevel(KCL_TAG_CONNECTION) == 0) return;
    const int last = kclSLastHandle();
    for (int h = 0; h <= last; ++h) {
        KclHandleRecord *r = recordOf(h);
        kclLogVerbose(KCL_TAG_CONNECTION, "context: %s, handle: %d, kclX connected: %d, kclS connected: %d, kclS disconnected: %d",
                      context, h, r ? r->connected : 0, kclSIsConnected(h, 1), kclSIsConnected(h, 0));
    }
}

}  // extern "C"
