// The shipped library in a KEA's process, against a real Bandforge: loaded and unloaded again and
// again, its log files (size of what one message writes, owner-only when they existed before, the
// communication library's reopened when its directory was made anew), and a KEA that carries its own
// jsoncpp. Each test loads the library itself (no RTLD_NODELETE), so each starts on a fresh load.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../api/support/files.h"
#include "../api/support/load_client_run.h"
#include "../support/threads.h"
#include "support/bandforge_kea.h"
#include "support/emulator_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEA_PROCESS_SANITIZED 1
#else
#define KEA_PROCESS_SANITIZED 0
#endif

namespace {

using namespace std::chrono_literals;
using kelo_test::settledThreadCount;
using kelo_test::threadCount;

int countEntries(const char* directory) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}
int descriptors() { return countEntries("/proc/self/fd"); }

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(library) != std::string::npos) return true;
  return false;
}

std::string libraryName() { return std::filesystem::path(KAPI_LIBRARY).filename().string(); }

// The library loaded by this test alone, used through its C functions as a KEA does.
class Kapi {
 public:
  Kapi() : handle_(dlopen(KAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) return;
    configure_ = reinterpret_cast<Configure>(dlsym(handle_, "kapiConfigure"));
    put_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "kapiPut"));
    tryGet_ = reinterpret_cast<int (*)(char*, size_t, size_t*)>(dlsym(handle_, "kapiTryGet"));
    terminate_ = reinterpret_cast<void (*)()>(dlsym(handle_, "kapiTerminate"));
  }
  ~Kapi() { unload(); }
  Kapi(const Kapi&) = delete;
  Kapi& operator=(const Kapi&) = delete;

  bool loaded() const { return handle_ && configure_ && put_ && tryGet_ && terminate_; }
  int configure(const std::string& directory, int port, int level = 2, const char* provisions = "{}") {
    return configure_("processkea", directory.c_str(), provisions, level, port, "127.0.0.1");
  }
  int put(const std::string& text) { return put_(text.c_str()); }
  // The reply on `exchange`, reports and other replies skipped; nothing after 30 s.
  std::optional<std::string> reply(const std::string& exchange) {
    const std::string tag = "\"exchange\":\"" + exchange + "\"";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<char> buffer(4096);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t required = 0;
      const int outcome = tryGet_(buffer.data(), buffer.size(), &required);
      if (outcome == 3) {
        buffer.resize(required);
      } else if (outcome == 1) {
        std::this_thread::sleep_for(2ms);  // nothing waiting yet
      } else if (outcome != 0) {
        return std::nullopt;
      } else if (std::string text(buffer.data(), required); text.find(tag) != std::string::npos) {
        return text;
      }
    }
    return std::nullopt;
  }
  void terminate() { terminate_(); }
  bool unload() {
    if (!handle_) return true;
    const bool closed = dlclose(handle_) == 0;
    handle_ = nullptr;
    return closed;
  }

 private:
  using Configure = int (*)(const char*, const char*, const char*, int, int, const char*);
  void* handle_;
  Configure configure_ = nullptr;
  int (*put_)(const char*) = nullptr;
  int (*tryGet_)(char*, size_t, size_t*) = nullptr;
  void (*terminate_)() = nullptr;
};

class KeaProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = emulator_.launch();
    ASSERT_GT(port_, 0) << emulator_.transcript();
  }

  // One load of the library: configured, "info/get" answered, terminated, unloaded.
  void cycle(const std::string& directory) {
    Kapi kapi;
    ASSERT_TRUE(kapi.loaded()) << dlerror();
    ASSERT_EQ(kapi.configure(directory, port_), 0);
    ASSERT_EQ(kapi.put(R"({"path":"info/get","exchange":"cycle"})"), 0);
    ASSERT_TRUE(kapi.reply("cycle"));
    kapi.terminate();
    ASSERT_TRUE(kapi.unload()) << dlerror();
  }

  e2e::Emulator emulator_{BANDFORGE_E2E_HOST};
  int port_ = -1;
  kapi_test::TempDir dir_;
};

// Every load gives back what it took: its descriptors (kapi.log, kcl.log, sockets), its threads and
// its memory (under AddressSanitizer, whatever it kept would be reported as leaked at exit, the
// library being gone). KAPI_RELOAD_CYCLES sets the number of cycles (200 for the figures by hand).
TEST_F(KeaProcess, ReloadingTheLibraryGivesBackWhatEachLoadTook) {
  const char* setting = std::getenv("KAPI_RELOAD_CYCLES");
  const int cycles = setting ? std::atoi(setting) : 12;
  cycle(dir_.path());  // what the first load brings for good (jsoncpp, the C++ runtime) stays
  ASSERT_FALSE(mapped(libraryName()));
  const int fds = descriptors();
  const int before = threadCount();
  for (int i = 0; i < cycles && !HasFatalFailure(); ++i) {
    cycle(dir_.path());
    ASSERT_EQ(descriptors(), fds) << "after cycle " << i + 1;
    ASSERT_EQ(settledThreadCount(before), before) << "after cycle " << i + 1;
    ASSERT_FALSE(mapped(libraryName())) << "after cycle " << i + 1;
  }
  // Each load wrote its own log files afresh and closed them.
  const std::string log = kapi_test::readFile(dir_.path() + "/kapi.log");
  EXPECT_EQ(kapi_test::countOf(log, "KAPI configured: yes"), static_cast<std::size_t>(cycles) + 1);
  EXPECT_NE(kapi_test::readFile(dir_.path() + "/kcl.log").find("Bandforge"), std::string::npos);
}

// A request of 8 MiB writes a few KiB to the log, with its full length and its secret masked.
TEST_F(KeaProcess, AHugeRequestIsLoggedInAFewKiB) {
  Json::Value request(Json::objectValue);
  request["path"] = "no/such";
  request["exchange"] = "huge";
  request["request"]["blob"] = std::string(8 << 20, 'a');
  request["request"]["key"] = "5ec7e75ec7e75ec7e7";
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  const std::string text = writer.write(request);
  request["request"]["key"] = "***";
  const std::string logged = writer.write(request);
  {
    Kapi kapi;
    ASSERT_TRUE(kapi.loaded());
    ASSERT_EQ(kapi.configure(dir_.path(), port_, 3), 0);  // debug: replies are logged too
    ASSERT_EQ(kapi.put(text), 0);
    const auto reply = kapi.reply("huge");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("unknown path"), std::string::npos);
    kapi.terminate();
  }
  const std::string log = kapi_test::readFile(dir_.path() + "/kapi.log");
  EXPECT_LT(log.size(), 128u * 1024);
  EXPECT_NE(log.find(" of " + std::to_string(logged.size()) + " bytes)"), std::string::npos);
  EXPECT_NE(log.find("JSON in: {\"exchange\":\"huge\""), std::string::npos);
  EXPECT_EQ(log.find("5ec7e75ec7e75ec7e7"), std::string::npos);
  EXPECT_EQ(log.find(std::string(5000, 'a')), std::string::npos);
}

// Log files that were there before, world-readable, become owner-only; what they held stays.
TEST_F(KeaProcess, LogFilesThatWereThereBeforeBecomeOwnerOnly) {
  for (const char* name : {"kapi.log", "kcl.log"}) {
    const std::string path = dir_.path() + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ASSERT_EQ(::write(fd, "earlier line\n", 13), 13);
    ::close(fd);
  }
  cycle(dir_.path());
  for (const char* name : {"kapi.log", "kcl.log"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.path() + "/" + name;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = kapi_test::readFile(path);
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_GT(text.size(), 13u);
  }
}

// The communication library's log follows its file: a log directory removed and made again between
// terminate and configure, or another directory, gets a fresh kcl.log of the next session.
TEST_F(KeaProcess, TheCommunicationLogIsWrittenWhereverTheNextSessionLogs) {
  const std::string logs = dir_.path() + "/logs";
  const std::string other = dir_.path() + "/other";
  ASSERT_TRUE(std::filesystem::create_directory(logs));
  ASSERT_TRUE(std::filesystem::create_directory(other));
  Kapi kapi;
  ASSERT_TRUE(kapi.loaded());
  const auto session = [&](const std::string& directory, const char* exchange) {
    ASSERT_EQ(kapi.configure(directory, port_), 0);
    ASSERT_EQ(kapi.put(std::string(R"({"path":"info/get","exchange":")") + exchange + "\"}"), 0);
    ASSERT_TRUE(kapi.reply(exchange));
    kapi.terminate();
  };
  session(logs, "first");
  std::filesystem::remove_all(logs);
  ASSERT_TRUE(std::filesystem::create_directory(logs));
  session(logs, "second");
  session(other, "third");
  for (const std::string& directory : {logs, other}) {
    SCOPED_TRACE(directory);
    struct stat info {};
    ASSERT_EQ(::stat((directory + "/kcl.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = kapi_test::readFile(directory + "/kcl.log");
    EXPECT_NE(text.find("Bandforge"), std::string::npos);
    EXPECT_NE(text.find("finishing"), std::string::npos);
  }
}

// A KEA whose own jsoncpp defines the names kapi imports changes what kapi runs when it loads the
// library plainly (configure then refuses "{}" as unparseable); loaded with RTLD_DEEPBIND, the
// library uses the jsoncpp it was built with and works. The sanitizers' runtime refuses
// RTLD_DEEPBIND, so this runs in the plain build.
TEST_F(KeaProcess, AKeaWithItsOwnJsoncppLoadsTheLibraryWithDeepBind) {
  if (KEA_PROCESS_SANITIZED) GTEST_SKIP() << "RTLD_DEEPBIND is refused by the sanitizers' runtime";
  EXPECT_EQ(kapi_test::runLoadClient(OWN_JSON_KEA, KAPI_LIBRARY, dir_.path(), "plain", port_), 1);
  EXPECT_EQ(kapi_test::runLoadClient(OWN_JSON_KEA, KAPI_LIBRARY, dir_.path(), "deepbind", port_), 0);
}

// A provisions text refused on the first configure after a load (outcome 1) leaves its reason in
// kapi.log in the directory given, at the C form's normal level; the log stays there for the load.
TEST(KeaProcessFirstConfigure, ARefusedProvisionsTextLeavesItsReasonInKapiLog) {
  kapi_test::TempDir dir;
  kapi_test::TempDir later;
  Kapi kapi;
  ASSERT_TRUE(kapi.loaded()) << dlerror();
  const std::string notUtf8 = "{\"note\":\"\xC0\xAF\"}";
  const std::pair<const char*, std::string> refused[] = {
      {R"({"provisions":{"\ud800\u0041":{}}})", "the escape at byte 16 is a high surrogate"},
      {"{\"provisions\":{", "not JSON from byte 15"},
      {notUtf8.c_str(), "not UTF-8 from byte 9 of 13"},
      {nullptr, "no text (NULL)"},
      {"[]", "not an object"},
  };
  bool first = true;
  for (const auto& [provisions, reason] : refused) {
    SCOPED_TRACE(reason);
    ASSERT_EQ(kapi.configure(first ? dir.path() : later.path(), 0, 1, provisions), 1);
    first = false;
    EXPECT_NE(kapi_test::readFile(dir.path() + "/kapi.log").find("failed to parse provision information: " + reason),
              std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(later.path() + "/kapi.log"));
  ASSERT_TRUE(kapi.unload()) << dlerror();
}

}  // namespace

namespace {

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : fallback;
}

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

// A measurement by hand, not part of the suite: a crowd of provisioned, worn bands and a KEA left idle
// at log level normal. Prints how much kcl.log grew and how many bands were present before and after.
//   KAPI_IDLE_BANDS (200), KAPI_IDLE_MINUTES (10); run with --gtest_also_run_disabled_tests
TEST(KeaProcessLoad, DISABLED_ACrowdOfBandsIdleAtLevelNormal) {
  const int bands = setting("KAPI_IDLE_BANDS", 200);
  const int minutes = setting("KAPI_IDLE_MINUTES", 10);
  e2e::BandforgeKea k(BANDFORGE_E2E_HOST, KAPI_LIBRARY);
  k.logLevel = 1;  // normal
  ASSERT_TRUE(k.kea.loaded()) << k.kea.error();
  k.port = k.emulator.launch();
  ASSERT_GT(k.port, 0) << k.emulator.transcript();
  for (int i = 0; i < bands; ++i) {
    k.emulator.send("add");
    ASSERT_TRUE(k.emulator.expect("added kelo_band" + std::to_string(i), 60000));
  }
  ASSERT_TRUE(k.configure()) << k.failure();
  for (int i = 0; i < bands; ++i) {
    const std::string band = "kelo_band" + std::to_string(i);
    ASSERT_TRUE(k.provision(band)) << k.failure();
    k.emulator.send("clasp " + band);
  }
  const auto present = [&k] {
    const auto info = k.succeed("info/get");
    return info ? static_cast<int>((*info)["provisionsPresent"].size()) : -1;
  };
  int before = 0;
  for (int tries = 0; tries < 30 && (before = present()) < bands; ++tries) std::this_thread::sleep_for(2s);
  const std::string log = k.kea.logDirectory() + "/kcl.log";
  const auto start = sizeOf(log);
  std::printf("%d bands, %d present; kcl.log %ju bytes\n", bands, before, start);
  for (int second = 1; second <= minutes * 60; ++second) {
    std::this_thread::sleep_for(1s);
    if (second % 60 == 0)
      std::printf("after %d min: kcl.log grew %ju bytes, %d present\n", second / 60, sizeOf(log) - start, present());
  }
  const auto grown = sizeOf(log) - start;
  const int after = present();
  std::printf("idle %d min at level normal: kcl.log grew %ju bytes; present before %d, after %d\n", minutes, grown,
              before, after);
  EXPECT_LT(grown, 1024u * 1024);
  EXPECT_EQ(before, bands);
  EXPECT_EQ(after, bands);
}

}  // namespace
