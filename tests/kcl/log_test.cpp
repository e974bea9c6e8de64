// The library log: line formats on every output, verbose tags, extra files, the callback's text
// buffer, hex text and timestamps.
#include <cstring>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kcl_log.h"
#include "kcl_log_support.h"

namespace {

// Regex source for date, time and milliseconds, joined in front of the rest of a line. The tests
// use regex_match, which must cover the whole line, so stray text before the stamp or after the
// message fails too.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// Filled by recordCallback without a lock, so the tests that register it log from one thread only.
// It outlives a single test, which is why they clear it before the calls they check.
std::vector<std::pair<int, std::string>> gCallbackLines;

void recordCallback(int level, const char *text) { gCallbackLines.emplace_back(level, text); }

}  // namespace

TEST(KclLog, LineFormatsOnFileExtraFileAndCallback) {
    TempLog log;
    FILE *extra = log.openFile("extra.log");
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(kclLogAddFile(extra), 1);
    gCallbackLines.clear();
    ASSERT_EQ(kclSetLogCallback(recordCallback), 1);
    kclLogSetTagLevel(KCL_TAG_CALL, 1);
    // Switching the tag on logs an Info line of its own. Clearing again here lets the callback's
    // record start with the error; the files can't be cleared, so their first line is skipped
    // below.
    gCallbackLines.clear();

    kclLogError("failed %d of %s", 3, "x");
    kclLogWarning("dev mode %s", "on");
    kclLogInfo("finishing");
    kclLogVerbose(KCL_TAG_CALL, "kclInit");

    const std::vector<std::string> expected = {
        kStamp + " KCL Error: failed 3 of x",
        kStamp + " KCL Warning: dev mode on",
        kStamp + " KCL Info: finishing",
        kStamp + " KCL Verbose: CALL kclInit",
    };
    // A failed ASSERT_EQ leaves only this lambda, not the test, but that is enough to keep the
    // loop from indexing past the shorter list.
    auto check = [&](const std::vector<std::string> &lines) {
        ASSERT_EQ(lines.size(), expected.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    };
    auto fileLines = log.lines();
    // Guards both fileLines[0] and begin() + 1, which are undefined for an empty vector.
    ASSERT_GE(fileLines.size(), 1u);
    EXPECT_NE(fileLines[0].find("KCL Info: setting tag CALL to 1"), std::string::npos) << fileLines[0];
    check(std::vector<std::string>(fileLines.begin() + 1, fileLines.end()));

    // The log has been writing to this stream, and C requires repositioning between writing and
    // reading. Without it the read would also start at the end.
    rewind(extra);
    std::vector<std::string> extraLines;
    char buf[512];
    while (fgets(buf, sizeof buf, extra)) extraLines.emplace_back(buf, strcspn(buf, "\n"));
    check(std::vector<std::string>(extraLines.begin() + 1, extraLines.end()));

    // The callback gets neither stamp nor level prefix, only the level as a number. Verbose lines
    // have no level of their own: they arrive as INFO with the tag's text in front.
    const std::vector<std::pair<int, std::string>> callbackExpected = {
        {KCL_LOG_LEVEL_ERROR, "failed 3 of x"},
        {KCL_LOG_LEVEL_WARNING, "dev mode on"},
        {KCL_LOG_LEVEL_INFO, "finishing"},
        {KCL_LOG_LEVEL_INFO, "CALL kclInit"}};
    EXPECT_EQ(gCallbackLines, callbackExpected);
    fclose(extra);
}

TEST(KclLog, VerboseTagsSwitchOnAndOff) {
    TempLog log;
    kclLogSetTagLevel(KCL_TAG_CALL, 1);
    kclLogVerbose(KCL_TAG_CALLBACK, "callback line while only CALL is on");
    kclLogVerbose(KCL_TAG_CALL, "call line");
    EXPECT_EQ(kclLogTagLevel(KCL_TAG_CALL), 1u);
    EXPECT_EQ(kclLogTagLevel(KCL_TAG_CALLBACK), 0u);
    kclLogSetTagLevel(KCL_TAG_CALL, 0);
    kclLogVerbose(KCL_TAG_CALL, "call line after switching off");
    // The tags in the table below run from 0 to 7, so 99 lies outside it; the call just has to
    // return.
    kclLogVerbose(99, "no such tag");

    EXPECT_TRUE(log.matching("callback line").empty());
    EXPECT_EQ(log.matching("KCL Verbose: CALL call line").size(), 1u);
    EXPECT_TRUE(log.matching("after switching off").empty());
    EXPECT_EQ(log.matching("KCL Info: setting tag CALL to 0").size(), 1u);
    // The level is written as the int that kclVerbose passes on.
    kclLogSetTagLevel(KCL_TAG_SANITY, static_cast<uint32_t>(-1));
    // The unsigned argument is 4294967295, which reads as -1 once written as a signed int. Being
    // nonzero, it still counts as a level that is on.
    EXPECT_EQ(log.matching("KCL Info: setting tag SANITY to -1").size(), 1u);
    EXPECT_NE(kclLogTagLevel(KCL_TAG_SANITY), 0u);
    kclLogSetTagLevel(KCL_TAG_SANITY, 0);

    // Every tag: its name, its verbose text, and the line it writes when on.
    const struct {
        const char *name;
        int tag;
        // The trailing space belongs to the text, because the message follows directly: "CALL "
        // and "probe 6" give "KCL Verbose: CALL probe 6".
        const char *text;
    } tags[] = {
        {"sanity", 0, "SANITY "},       {"adv", 1, "ADV "},         {"adv-sanity", 2, "ADV_SANITY "},
        {"callback", 3, "CALLBACK "},   {"hubdaemon", 4, "HUBDAEMON "}, {"provision", 5, "PROVISION "},
        {"call", 6, "CALL "},           {"connection", 7, "CONNECTION "},
    };
    for (const auto &t : tags) {
        EXPECT_EQ(kclLogTagByName(t.name), t.tag) << t.name;
        EXPECT_STREQ(kclLogTagText(t.tag), t.text);
        kclLogSetTagLevel(t.tag, 2);
        kclLogVerbose(t.tag, "probe %d", t.tag);
        kclLogSetTagLevel(t.tag, 0);
        EXPECT_EQ(log.matching(std::string("KCL Verbose: ") + t.text + "probe " + std::to_string(t.tag)).size(), 1u);
    }
    // Lookup is exact, lower case with a hyphen. The spelling used in log lines, such as "CALL",
    // is not accepted as a name.
    for (const char *bad : {"*", "CALL", "", "adv_sanity"}) EXPECT_EQ(kclLogTagByName(bad), -1) << bad;
    EXPECT_EQ(kclLogTagText(8), nullptr);
}

TEST(KclLog, SeventeenthExtraFileIsRefused) {
    TempLog log;
    std::vector<FILE *> files;
    for (int i = 0; i < KCL_LOG_MAX_EXTRA_FILES; ++i) {
        files.push_back(log.openFile("extra-" + std::to_string(i) + ".log"));
        ASSERT_EQ(kclLogAddFile(files.back()), 1);
    }
    FILE *seventeenth = log.openFile("seventeenth.log");
    EXPECT_EQ(kclLogAddFile(seventeenth), 0);
    kclLogInfo("to every file");
    // ftell counts buffered bytes as well, so no flush is needed to see that the refused file got
    // nothing and the accepted ones did.
    EXPECT_EQ(ftell(seventeenth), 0);
    for (FILE *f : files) {
        EXPECT_GT(ftell(f), 0);
        fclose(f);
    }
    fclose(seventeenth);
}

TEST(KclLog, LongMessageIsTruncatedForTheCallbackOnly) {
    TempLog log;
    gCallbackLines.clear();
    kclSetLogCallback(recordCallback);
    const std::string longText(3000, 'q');
    kclLogInfo("%s", longText.c_str());
    kclLogSetTagLevel(KCL_TAG_ADV, 1);
    // Drops the Info message and the tag change, leaving the verbose line as the single entry
    // expected below.
    gCallbackLines.clear();
    kclLogVerbose(KCL_TAG_ADV, "%s", longText.c_str());

    ASSERT_EQ(gCallbackLines.size(), 1u);
    // The tag text shares the buffer with the message: one char goes to the terminator and 4 to
    // "ADV ". A size of 100 would leave 95 chars of the message.
    EXPECT_EQ(gCallbackLines[0].second, "ADV " + longText.substr(0, KCL_LOG_CALLBACK_TEXT_SIZE - 1 - 4));
    EXPECT_EQ(log.matching("KCL Info: " + longText).size(), 1u);
    EXPECT_EQ(log.matching("KCL Verbose: ADV " + longText).size(), 1u);
}

TEST(KclLog, NoOutputsAtAll) {
    KclMutex *mutex = platformMutexCreate();
    kclLogInit(nullptr, mutex);
    kclLogError("nowhere %d", 1);
    kclLogInfo("nowhere");
    // The mutex is left free.
    std::thread([mutex] {
        // This has to be another thread: the mutex is recursive, so the thread that logged could
        // lock it again even if a log call had kept it. A lock left behind would hang the join.
        platformMutexLock(mutex);
        platformMutexUnlock(mutex);
    }).join();
    // Detaches the log from the mutex before the mutex is destroyed, so no later log call can
    // reach it.
    kclLogInit(nullptr, nullptr);
    EXPECT_EQ(platformMutexDestroy(mutex), 0);
}

TEST(KclLog, LinesOfConcurrentThreadsNeverInterleave) {
    TempLog log;
    kclLogSetTagLevel(KCL_TAG_HUBDAEMON, 1);
    auto writer = [](int id) {
        for (int i = 0; i < 200; ++i) {
            // Odd lines take the Info path and even ones the verbose path, so both compete for the
            // same output.
            if (i % 2)
                kclLogInfo("writer %d line %d %s", id, i, "abcdefghijklmnopqrstuvwxyz");
            else
                kclLogVerbose(KCL_TAG_HUBDAEMON, "writer %d line %d %s", id, i, "abcdefghijklmnopqrstuvwxyz");
        }
    };
    std::thread a(writer, 1), b(writer, 2), c(writer, 3);
    a.join();
    b.join();
    c.join();
    const std::regex line(kStamp + " KCL (Info: |Verbose: HUBDAEMON )writer [123] line \\d+ abcdefghijklmnopqrstuvwxyz");
    auto lines = log.lines();
    // 3 writers with 200 lines each, plus the line from switching the tag on, which the loop below
    // skips.
    ASSERT_EQ(lines.size(), 601u);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
}

// kclInit starts the log again while threads that outlived an earlier run may still be logging:
// every line stays whole and lands on the set-up it started with.
TEST(KclLog, StartingAgainBesideLoggingThreads) {
    TempLog log;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    auto writer = [&stop, &written](int id) {
        for (int i = 0; !stop.load(); ++i) {
            kclLogInfo("writer %d line %d", id, i);
            kclLogVerbose(KCL_TAG_CALL, "writer %d verbose %d", id, i);
            (void)kclLogTagLevel(KCL_TAG_CALL);
            // Counted after the Info line is written, so a count of 20 means at least 20 writer
            // lines were logged.
            ++written;
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    while (written.load() < 20) std::this_thread::yield();  // both may be logging from here on
    for (int round = 0; round < 200; ++round) {
        kclLogInit(log.file(), log.mutex());
        // Alternates between 0 and 1, so the writers' verbose lines come and go while the set-up
        // is being replaced.
        kclLogSetTagLevel(KCL_TAG_CALL, round % 2);
    }
    stop = true;
    a.join();
    b.join();
    const std::regex line(kStamp + " KCL (Info: writer [12] line \\d+|Verbose: CALL writer [12] verbose \\d+|"
                                   "Info: setting tag CALL to [01])");
    const auto lines = log.lines();
    // 200 tag lines plus the 20 Info lines awaited before the first restart. Verbose lines aren't
    // counted on, as they depend on the tag's level at that moment.
    ASSERT_GE(lines.size(), 220u);
    for (const std::string &l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

TEST(KclLog, HexString) {
    const unsigned char six[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    unsigned char thirty[30];
    // Runs from f0 to ff and then wraps, so byte 16 is f0 again and the 20 bytes that fit end with
    // f3.
    for (int i = 0; i < 30; ++i) thirty[i] = static_cast<unsigned char>(0xf0 + (i % 16));
    std::string twenty;
    for (int i = 0; i < 20; ++i) {
        char pair[4];
        snprintf(pair, sizeof pair, "%02x ", thirty[i]);
        twenty += pair;
    }
    const struct {
        const unsigned char *bytes;
        size_t count;
        // The cases agree with n bytes needing 3n + 2 chars: 7 holds one byte, 8 and 10 hold two,
        // 4 holds none, and 64 holds 20, since 21 would need 65.
        size_t outSize;
        std::string expected;
    } cases[] = {
        {six, 6, 64, "0a 1b 2c 3d 4e 5f "},
        {thirty, 30, 64, twenty},            // at most 20 bytes in 64
        {thirty, 20, 64, twenty},
        {six, 6, 7, "0a "},                  // the rule keeps one spare byte: "0a 1b " would just fit
        {six, 6, 8, "0a 1b "},
        {six, 6, 10, "0a 1b "},
        {six, 6, 4, ""},
        {six, 0, 64, ""},
    };
    for (const auto &c : cases) {
        // Filled with a nonzero char so that a missing terminator can't be hidden by zeroed
        // memory, not even where the expected text is empty.
        std::vector<char> out(c.outSize, 'Z');
        EXPECT_EQ(kclHexString(c.bytes, c.count, out.data(), out.size()), out.data());
        EXPECT_EQ(std::string(out.data()), c.expected) << c.count << " bytes into " << c.outSize;
    }
}

TEST(KclLog, TimestampUsesTheGivenSeparators) {
    char stamp[KCL_TIMESTAMP_SIZE];
    // The separators are, in order, the one between date and time, the one inside the date and the
    // one inside the time.
    EXPECT_EQ(kclTimestamp(stamp, 'T', '/', '.'), stamp);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d{2}/\d{2}T\d{2}\.\d{2}\.\d{2}\.\d{3})"))) << stamp;

    // Each start value lies outside the range checked below, so an output left unset fails. The
    // time fields need -1 because 0 is valid for them.
    int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1, ms = -1;
    platformLocalTime(&year, &month, &day, &hour, &minute, &second, &ms);
    EXPECT_GE(year, 2024);
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31);
    // Second 60 is allowed because C's calendar time leaves room for a leap second.
    EXPECT_TRUE(hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second <= 60);
    EXPECT_TRUE(ms >= 0 && ms < 1000);
    // Every output is optional; with all of them null the call must simply return.
    platformLocalTime(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}
