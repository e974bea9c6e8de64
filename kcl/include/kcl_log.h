/* The communication library's diagnostic log: error, warning and information lines always, verbose
 * lines per topic (tag) only while that tag is on. Lines go to the log file given to kclInit, to up
 * to 16 extra files and to an optional callback. Nothing secret is ever handed to these functions. */
#ifndef KCL_LOG_H
#define KCL_LOG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kcl_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* File name of the library's log in the application's log directory. */
#define KCL_LOG_FILE_NAME "kcl.log"

/* Verbose tags. */
enum {
    KCL_TAG_SANITY = 0,
    KCL_TAG_ADV = 1,
    KCL_TAG_ADV_SANITY = 2,
    KCL_TAG_CALLBACK = 3,
    KCL_TAG_HUBDAEMON = 4,
    KCL_TAG_PROVISION = 5,
    KCL_TAG_CALL = 6,
    KCL_TAG_CONNECTION = 7,
    KCL_TAG_COUNT = 8
};

/* Levels handed to the log callback. */
enum { KCL_LOG_LEVEL_ERROR = 2, KCL_LOG_LEVEL_WARNING = 3, KCL_LOG_LEVEL_INFO = 4 };

#define KCL_LOG_MAX_EXTRA_FILES 16
#define KCL_LOG_CALLBACK_TEXT_SIZE 1024
/* Room for a kclTimestamp text. */
#define KCL_TIMESTAMP_SIZE 32

typedef void (*KclLogCallback)(int level, const char *text);

#if defined(__GNUC__)
#define KCL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KCL_PRINTF(f, a)
#endif

/** Starts the log on `file` (may be null) with `mutex` (recursive; kclInit creates it once), turns
 *  every tag off and forgets the extra files of an earlier run. */
void kclLogInit(FILE *file, KclMutex *mutex);

/** Adds an extra output file: 1, or 0 when 16 are registered already (or file is null). */
int kclLogAddFile(FILE *file);

/** "<timestamp> KCL Error: <message>"; callback level 2. */
void kclLogError(const char *format, ...) KCL_PRINTF(1, 2);
/** "<timestamp> KCL Warning: <message>"; callback level 3. For what an operator must notice. */
void kclLogWarning(const char *format, ...) KCL_PRINTF(1, 2);
/** "<timestamp> KCL Info: <message>"; callback level 4. */
void kclLogInfo(const char *format, ...) KCL_PRINTF(1, 2);
/** "<timestamp> KCL Verbose: <tag text><message>" while the tag is on; callback level 4. */
void kclLogVerbose(int tag, const char *format, ...) KCL_PRINTF(2, 3);

/** The tag's level (0 = off); 0 for a tag outside 0..7. */
uint32_t kclLogTagLevel(int tag);
/** Sets the tag's level and logs "setting tag <text>to <level>"; a tag outside 0..7 is ignored. */
void kclLogSetTagLevel(int tag, uint32_t level);

/** The text written in verbose lines for a tag ("CALL " ...), or null outside 0..7. */
const char *kclLogTagText(int tag);
/** The tag number for a name of kclVerbose ("sanity", "adv", "adv-sanity", "callback",
 *  "hubdaemon", "provision", "call", "connection"), or -1. */
int kclLogTagByName(const char *name);

/** Installs the log callback (null removes it): 1. */
int kclSetLogCallback(KclLogCallback callback);

/** Writes "%.2x " per byte into out, starting from an empty text, and stops before a byte whose
 *  text would no longer fit with its terminator (a 64-byte buffer shows at most 20 bytes).
 *  Returns out. */
char *kclHexString(const void *bytes, size_t count, char *out, size_t outSize);

/** Local time as "YYYY<d>MM<d>DD<dt>hh<t>mm<t>ss.mmm" into buffer (KCL_TIMESTAMP_SIZE bytes).
 *  Returns buffer. */
char *kclTimestamp(char *buffer, char dateTimeSeparator, char dateSeparator, char timeSeparator);

#ifdef __cplusplus
}
#endif

#endif
