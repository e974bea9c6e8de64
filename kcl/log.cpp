// The library's log. One recursive log mutex serialises whole lines across every output, so lines of
// different threads never interleave; it is taken inside the API mutex and the event-queue locks and
// takes no other lock itself.
#include "kcl_log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

const char *const kTagTexts[KCL_TAG_COUNT] = {
    "SANITY ", "ADV ", "ADV_SANITY ", "CALLBACK ", "HUBDAEMON ", "PROVISION ", "CALL ", "CONNECTION ",
};

const char *const kTagNames[KCL_TAG_COUNT] = {
    "sanity", "adv", "adv-sanity", "callback", "hubdaemon", "provision", "call", "connection",
};

// gFile, the levels, the extra files and the callback change only under the log mutex. The mutex
// pointer itself is read before it is taken, so it is atomic.
FILE *gFile = nullptr;
std::atomic<KclMutex *> gMutex{nullptr};
uint32_t gLevels[KCL_TAG_COUNT] = {};
FILE *gExtra[KCL_LOG_MAX_EXTRA_FILES] = {};
int gExtraCount = 0;
KclLogCallback gCallback = nullptr;

struct Held {
    Held() : mutex(gMutex.load(std::memory_order_acquire)) {
        if (mutex) platformMutexLock(mutex);
    }
    ~Held() {
        if (mutex) platformMutexUnlock(mutex);
    }
    KclMutex *const mutex;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

void writeTo(FILE *f, const char *word, const char *tagText, const char *format, va_list ap) {
    char stamp[KCL_TIMESTAMP_SIZE];
    kclTimestamp(stamp, ' ', '-', ':');
    fprintf(f, "%s KCL %s: ", stamp, word);
    if (tagText) fputs(tagText, f);
    va_list copy;
    va_copy(copy, ap);
    vfprintf(f, format, copy);
    va_end(copy);
    fputc('\n', f);
    fflush(f);
}

// Writes one line to every output; the caller holds the log mutex.
void writeLine(const char *word, const char *tagText, int level, const char *format, va_list ap) {
    if (gFile) writeTo(gFile, word, tagText, format, ap);
    for (int i = 0; i < gExtraCount; ++i) writeTo(gExtra[i], word, tagText, format, ap);
    if (gCallback) {
        char text[KCL_LOG_CALLBACK_TEXT_SIZE];
        size_t used = 0;
        text[0] = '\0';
        if (tagText) {
            int n = snprintf(text, sizeof text, "%s", tagText);
            used = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
        }
        va_list copy;
        va_copy(copy, ap);
        vsnprintf(text + used, sizeof text - used, format, copy);
        va_end(copy);
        gCallback(level, text);
    }
}

// One untagged line under the log mutex.
void writeHeld(const char *word, int level, const char *format, va_list ap) {
    Held held;
    writeLine(word, nullptr, level, format, ap);
}

bool validTag(int tag) { return tag >= 0 && tag < KCL_TAG_COUNT; }

}  // namespace

extern "C" {

void kclLogInit(FILE *file, KclMutex *mutex) {
    // A thread still logging from an earlier run finishes its line on the old set-up or starts on
    // the new one, never on a half-set one: both mutexes are held while anything changes.
    KclMutex *old = gMutex.load(std::memory_order_acquire);
    if (mutex) platformMutexLock(mutex);
    if (old && old != mutex) platformMutexLock(old);
    gMutex.store(mutex, std::memory_order_release);
    gFile = file;
    for (uint32_t &level : gLevels) level = 0;
    // Extra files belong to one run of the library: a file added before an earlier finish may have
    // been closed by its owner since.
    gExtraCount = 0;
    if (old && old != mutex) platformMutexUnlock(old);
    if (mutex) platformMutexUnlock(mutex);
}

int kclLogAddFile(FILE *file) {
    if (!file) return 0;
    Held held;
    if (gExtraCount >= KCL_LOG_MAX_EXTRA_FILES) return 0;
    gExtra[gExtraCount++] = file;
    return 1;
}

void kclLogError(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    writeHeld("Error", KCL_LOG_LEVEL_ERROR, format, ap);
    va_end(ap);
}

void kclLogWarning(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    writeHeld("Warning", KCL_LOG_LEVEL_WARNING, format, ap);
    va_end(ap);
}

void kclLogInfo(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    writeHeld("Info", KCL_LOG_LEVEL_INFO, format, ap);
    va_end(ap);
}

void kclLogVerbose(int tag, const char *format, ...) {
    if (kclLogTagLevel(tag) == 0) return;
    va_list ap;
    va_start(ap, format);
    {
        Held held;
        writeLine("Verbose", kTagTexts[tag], KCL_LOG_LEVEL_INFO, format, ap);
    }
    va_end(ap);
}

uint32_t kclLogTagLevel(int tag) {
    if (!validTag(tag)) return 0;
    Held held;
    return gLevels[tag];
}

void kclLogSetTagLevel(int tag, uint32_t level) {
    if (!validTag(tag)) return;
    Held held;
    gLevels[tag] = level;
    // Written as the signed level that kclVerbose was given.
    kclLogInfo("setting tag %sto %d", kTagTexts[tag], static_cast<int>(level));
}

const char *kclLogTagText(int tag) { return validTag(tag) ? kTagTexts[tag] : nullptr; }

int kclLogTagByName(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < KCL_TAG_COUNT; ++i)
        if (std::strcmp(name, kTagNames[i]) == 0) return i;
    return -1;
}

int kclSetLogCallback(KclLogCallback callback) {
    // The mutex exists from the first kclInit on and survives kclFinish; before that no thread logs.
    Held held;
    gCallback = callback;
    return 1;
}

char *kclHexString(const void *bytes, size_t count, char *out, size_t outSize) {
    if (!out || outSize == 0) return out;
    out[0] = '\0';
    if (!bytes) return out;
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    size_t len = 0;
    for (size_t i = 0; i < count && len + 4 < outSize; ++i) {
        out[len++] = kDigits[p[i] >> 4];
        out[len++] = kDigits[p[i] & 0x0f];
        out[len++] = ' ';
        out[len] = '\0';
    }
    return out;
}

char *kclTimestamp(char *buffer, char dateTimeSeparator, char dateSeparator, char timeSeparator) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    platformLocalTime(&year, &month, &day, &hour, &minute, &second, &ms);
    snprintf(buffer, KCL_TIMESTAMP_SIZE, "%.4d%c%.2d%c%.2d%c%.2d%c%.2d%c%.2d.%.3d", year, dateSeparator, month,
             dateSeparator, day, dateTimeSeparator, hour, timeSeparator, minute, timeSeparator, second, ms);
    return buffer;
}

}  // extern "C"
