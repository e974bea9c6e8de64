/* Inside the library: the event queue, its delivery to behaviours, and the callbacks thread. */
#ifndef KCL_CALLBACKS_H
#define KCL_CALLBACKS_H

#include <stddef.h>
#include <stdint.h>

#include "kcl_events.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queued events beyond which advertisements are dropped, and the count that draws a warning. */
#define KCL_ADVERTISEMENT_DROP_QUEUED 51
#define KCL_QUEUE_WARNING_COUNT 100
/* The lines about dropped advertisements and about a crowded queue are each written at most once per
 * this many milliseconds of the library's monotonic clock, with the number of occurrences since the
 * line before; what is left unreported is written when delivery ends. */
#define KCL_LOAD_LINE_INTERVAL_MS 1000

/** Starts event delivery: resets behaviours, queue and closing flag and, unless synchronous, starts
 *  the callbacks thread. The callbacks mutex and lock are made on first use and live for the whole
 *  process. 1, or 0 (logged) on failure. */
int callbacksInit(int synchronous);

/** Sets the closing flag: no event queued from now on is delivered. With a callbacks thread, wakes
 *  it and waits until it has discarded what is left and stopped delivering. */
void callbacksStop(void);

/** Ends event delivery: stops the callbacks thread, wipes and frees queued events and frees every
 *  behaviour. From then on behaviours are neither added nor removed (0) until the next
 *  callbacksInit; the mutex and lock stay, so callers on other threads never touch freed state.
 *  Returns 1. */
int callbacksClose(void);

/** Unload of the library (after callbacksClose): frees the callbacks mutex and lock. */
void callbacksRelease(void);

/** Adds a KclEvent behaviour without the running check and without logging (kclInit's own). */
void addInitialBehavior(KclCallback callback, void *userData, int type, int handle);

/** Copy the record into the queue and wipe the caller's record. Any thread. A KCL_AAD_DOWNLOADED
 *  event takes its data buffer along: the buffer passes to the receivers once the event reaches at
 *  least one behaviour, and is freed when the event is refused, dropped at closing, or matched by
 *  no behaviour. */
void queueEvent(KclEvent *event);
void queueAadEvent(KclAadEvent *event);

/** Delivers queued events until the queue is empty (callbacks thread, or kclUpdate's caller). */
void dispatchEvents(void);

/** True for the events that arrive often (advertisements, sensor samples): logged verbosely only. */
int isFrequentEvent(int aad, int type);

/** Where the event's band handle is: byte 12 for errors, byte 8 for types 6 to 45; null when the
 *  type has none (0 to 3, 5, unknown types). */
int32_t *eventHandleField(KclEvent *event);
/** Byte 8 for aad types 1 to 32; null for type 0 and unknown types. */
int32_t *aadEventHandleField(KclAadEvent *event);

/** The library's running check for the public behaviour functions (1 = running), made under the
 *  callbacks mutex. The library core installs it before delivery starts; without one every call
 *  counts as running while delivery is open. */
void callbacksSetRunningCheck(int (*running)(void));

/** Test hook: the clock of the load lines, in milliseconds (null: the library's monotonic clock). */
void callbacksSetClock(uint64_t (*nowMs)(void));

/** Test hook: called with every event record the library releases, just before its memory goes
 *  (after it was wiped). Null removes it. */
void callbacksSetReleaseHook(void (*hook)(const void *record, size_t size));

#ifdef __cplusplus
}
#endif

#endif
