// A test KEA (support/kea_client.h) on a library build against a Bandforge of its own
// (support/emulator_process.h): the emulator started with its bands, configure pointed at its port,
// provisioning as the user plays it in the emulator's window, and requests that must succeed. Each
// step answers empty when it fails and keeps the first failure, with both transcripts, in failure();
// used by the end-to-end tests and the benchmark against Bandforge.
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "emulator_process.h"
#include "kea_client.h"

namespace e2e {

class BandforgeKea {
 public:
  // The emulator's first band.
  static constexpr const char* kBand = "kelo_band0";

  BandforgeKea(std::string host, std::string library) : emulator(std::move(host)), kea(std::move(library)) {}

  // Loads nothing more: checks the library and starts Bandforge with `bands` bands (kelo_band0, ...).
  bool start(int bands = 1) {
    if (!kea.loaded()) return fail("library not loaded: " + kea.error());
    port = emulator.launch();
    if (port <= 0) return fail("Bandforge did not start");
    for (int i = 0; i < bands; ++i) {
      emulator.send("add");
      if (!emulator.expect("added kelo_band" + std::to_string(i))) return fail("band " + std::to_string(i) + " not added");
    }
    return true;
  }

  // Configure settings that point the library at this Bandforge.
  KeaClient::Settings settings(const std::string& provisions = "{}") const {
    KeaClient::Settings s;
    s.port = port;
    s.host = "127.0.0.1";
    s.provisions = provisions;
    s.logLevel = logLevel;
    s.logDirectory = logDirectory;
    return s;
  }

  bool configure(const std::string& provisions = "{}") {
    const int outcome = kea.configure(settings(provisions));
    return outcome == KeaClient::configureOkay || fail("configure: outcome " + std::to_string(outcome));
  }

  // Bandforge drops every client, as its bridge going does; true once it listens again at its port.
  bool dropClients() {
    emulator.send("drop-clients");
    return clientsDropped();
  }

  // True once Bandforge has dropped its clients (asked now, or armed before) and listens again at its
  // port.
  bool clientsDropped() {
    return emulator.expect("dropped-clients") == "dropped-clients " + std::to_string(port) ||
           fail("Bandforge did not listen again after dropping its clients");
  }

  // "init/get" until the library is attached to the bridge ("inited").
  bool attachedAgain() {
    const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
    do {
      const auto init = succeed("init/get");
      if (!init) return false;
      if ((*init)["inited"] == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // The "response" of a request that must succeed.
  std::optional<Json::Value> succeed(const std::string& path, const Json::Value& request = Json::Value(),
                                     KeaClient::Duration timeout = KeaClient::kReplyWait) {
    const auto reply = kea.ask(path, request, timeout);
    if (!reply) return failed("no reply to " + path);
    if ((*reply)["successful"] != true) return failed(path + " failed: " + Json::FastWriter().write(*reply));
    return (*reply)["response"];
  }

  // "info/get" until `fits` accepts its response (each reply waited for: no sleeps).
  std::optional<Json::Value> infoUntil(const std::function<bool(const Json::Value&)>& fits, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + KeaClient::kWait;
    Json::Value last;
    while (std::chrono::steady_clock::now() < until) {
      const auto info = succeed("info/get");
      if (!info) return std::nullopt;
      if (fits(*info)) return info;
      last = *info;
    }
    return failed("info/get never showed " + what + ": " + Json::FastWriter().write(last));
  }

  // The band record of `pid` in an "info/get" response, or null.
  static Json::Value bandOf(const Json::Value& info, const std::string& pid) {
    for (const auto& band : info["keloband"])
      if (band["provisioned"]["pid"] == pid) return band;
    return Json::Value();
  }

  // Waits until the provisioned band is found, authenticated and present, so that operations run: its
  // record in "info/get".
  std::optional<Json::Value> waitUntilPresent(const std::string& pid) {
    const auto info = infoUntil(
        [&pid](const Json::Value& i) {
          for (const auto& p : i["provisionsPresent"])
            if (p == pid) return bandOf(i, pid)["found"] == "authenticated";
          return false;
        },
        "band " + pid + " present");
    if (!info) return std::nullopt;
    return bandOf(*info, pid);
  }

  // Waits until the band of the provisioned pid is heard, whether or not it still holds the
  // provision: its record in "info/get" holds the pid and is present (not "no"). The record.
  std::optional<Json::Value> waitUntilHeard(const std::string& pid) {
    const auto info = infoUntil(
        [&pid](const Json::Value& i) {
          const Json::Value band = bandOf(i, pid);
          return band.isObject() && band["present"] != "no";
        },
        "band " + pid + " heard");
    if (!info) return std::nullopt;
    return bandOf(*info, pid);
  }

  // `band` drops this KEA's provision in its first place without a word (as when its answer to a
  // revocation is lost): asked again while the library holds the band's connection, during which the
  // band refuses. True once the band dropped it.
  bool dropProvisionUnheard(const std::string& band = kBand) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      emulator.send("revoke-kea " + band + " " + KeaSettings().keaName);
      const auto dropped = emulator.expect("revoked-kea " + band + " ");
      if (!dropped) return fail(band + " does not answer revoke-kea");
      if (*dropped == "revoked-kea " + band + " 1") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail(band + " kept the provision");
  }

  // The pattern text the library reports for the LEDs the emulator shows ("pattern NAME 1 0 0 1 0").
  static std::string patternOf(const std::string& shown) {
    std::istringstream in(shown);
    std::string word, name, pattern;
    in >> word >> name;
    for (int led; in >> led;) pattern += led != 0 ? '+' : '-';
    return pattern;
  }

  // The first "provision/report/patterns" not taken before that holds `pattern`.
  std::optional<Json::Value> patternsReportWith(const std::string& pattern) {
    return kea.next([&pattern](const Json::Value& m) {
      if (m["path"] != "provision/report/patterns") return false;
      for (const auto& p : m["event"]["patterns"])
        if (p == pattern) return true;
      return false;
    });
  }

  // Provisioning of `band` as a user does it: started, the band put into provisioning in the emulator,
  // the pattern the library reports compared with the one the band shows and accepted, the provisioned
  // report, and the document the KEA stores holding the band; then stopped. The band's pid.
  // `accepted`, when given, runs as soon as the acceptance is answered; `patternReported` once the
  // library has reported the pattern, before the user accepts it.
  std::optional<std::string> provision(const std::string& band = kBand,
                                       const std::function<void()>& accepted = nullptr,
                                       const std::function<void()>& patternReported = nullptr) {
    if (!succeed("provision/run/start")) return std::nullopt;
    emulator.send("prov " + band);
    const auto shown = emulator.expect("pattern " + band);
    if (!shown) return failed("the band shows no pattern");
    const std::string pattern = patternOf(*shown);
    // The report that holds the pattern the band shows: the only one waiting for the user.
    const auto patterns = patternsReportWith(pattern);
    if (!patterns) return failed("no patterns report with " + pattern);
    Json::Value expected(Json::objectValue);
    expected["kind"] = "patterns";
    expected["patterns"].append(pattern);
    if ((*patterns)["exchange"] != "*provisioning*" || (*patterns)["event"] != expected)
      return failed("the band shows " + pattern + ", the library reports " + Json::FastWriter().write(*patterns));
    if (patternReported) patternReported();

    Json::Value answer;
    answer["pattern"] = pattern;
    answer["action"] = "accept";
    if (!succeed("provision/pattern", answer)) return std::nullopt;
    if (accepted) accepted();
    // The report of a band not provisioned here before.
    const auto provisioned = kea.next([this](const Json::Value& m) {
      return m["path"] == "provision/report/provisioned" && !provisioned_.count(m["event"]["info"]["pid"].asString());
    });
    if (!provisioned) return failed("no provisioned report");
    const Json::Value& info = (*provisioned)["event"]["info"];
    const std::string pid = info["pid"].asString();
    if (info["provisioned"] != true || pid.size() != 32)
      return failed("provisioned report: " + Json::FastWriter().write(*provisioned));
    if (!emulator.expect("log " + band + ": successfully provisioned with device " + KeaSettings().keaName))
      return failed(band + " does not say it is provisioned");
    const auto changed = kea.next([&pid](const Json::Value& m) {
      return m["path"] == "provisions/changed" && m["response"]["provisions"]["provisions"].isMember(pid);
    });
    if (!changed) return failed("no provisions/changed holding " + pid);
    if (!succeed("provision/run/stop")) return std::nullopt;
    provisioned_.insert(pid);
    return pid;
  }

  // Bandforge started with one band, that band provisioned, and the library terminated again: for the
  // same KEA configured again, or one in a process of its own. The band's pid; the document the KEA
  // stored for it, in `document`.
  std::optional<std::string> provisionThenTerminate(std::string& document) {
    if (!start() || !configure()) return std::nullopt;
    const auto pid = provision();
    if (!pid) return std::nullopt;
    const auto stored = kea.latestProvisions();
    if (!stored) return failed("the KEA stored no provisions document");
    document = Json::FastWriter().write(*stored);
    kea.terminate();
    return pid;
  }

  // The first failure, with what both sides said ("" when none).
  const std::string& failure() const { return failure_; }

  std::string transcripts() {
    return "\n--- KEA ---\n" + kea.transcript() + "--- Bandforge ---\n" + emulator.transcript();
  }

  Emulator emulator;
  KeaClient kea;
  int port = -1;
  int logLevel = KeaSettings().logLevel;  // what configure hands the library
  std::string logDirectory;               // empty: the test KEA's own

 private:
  bool fail(const std::string& why) {
    if (failure_.empty()) failure_ = why + transcripts();
    return false;
  }
  std::nullopt_t failed(const std::string& why) {
    fail(why);
    return std::nullopt;
  }

  std::string failure_;
  std::set<std::string> provisioned_;  // pids of the bands provision() provisioned
};

}  // namespace e2e
