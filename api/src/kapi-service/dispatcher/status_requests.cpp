/*
 * Builds the two status replies from what the library and the device database report at that
 * moment. Each reply is assembled in a local value and moved into the message at the end. The band
 * list is the centre of the first: its other tables refer to bands by their position in that list,
 * so they are filled in the same loop. The algorithm helpers at the top turn the database's choice
 * into a name or a usable curve.
 */
#include "kapi-service/dispatcher/status_requests.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/device-manager/device_manager.h"
#include "api/kelo-private/private_kelo.h"
#include "api/kelo.h"
#include "api/runtime/runtime.h"
#include "kapi-service/dispatcher/band_record.h"

namespace kelo {
namespace {

// Bands not heard from for longer than this are left out of "keloband".
constexpr std::int64_t kListedContactMs = 900000;

// An unprovisioned band gets only its flag and contact data; "provisioned" and "commandQueue" are
// absent, not empty.
Json::Value bandRecord(const RecentDeviceInfo& band) {
  Json::Value record(Json::objectValue);
  record["isProvisioned"] = band.isProvisioned;
  if (band.isProvisioned) {
    Json::Value& provisioned = record["provisioned"];
    writeProvisionedState(provisioned, band);
    provisioned["enabledCDF"] = band.enabledCDF;
    record["commandQueue"] = commandQueueList(band);
  }
  writeBandContact(record, band);
  return record;
}

}  // namespace

const char* signatureAlgorithmName(LocalKeyAlgorithm algorithm) {
  if (algorithm == LocalKeyAlgorithm::NIST256P || algorithm == noLocalKeyAlgorithm) return "NIST256P";
  if (algorithm == LocalKeyAlgorithm::SECP256K) return "SECP256K";
  return nullptr;
}

LocalKeyAlgorithm effectiveLocalKeyAlgorithm() {
  const auto database = DeviceManager::instance();
  const LocalKeyAlgorithm algorithm = database ? database->getLocalKeyAlgorithm() : LocalKeyAlgorithm::NIST256P;
  // Any value but SECP256K becomes NIST256P, so this result always has a name in
  // signatureAlgorithmName, which the raw database value may not.
  return algorithm == LocalKeyAlgorithm::SECP256K ? LocalKeyAlgorithm::SECP256K : LocalKeyAlgorithm::NIST256P;
}

bool InfoGetRequest::parse(Dispatcher&, Json::Value&) { return true; }

bool InfoGetResponse::execute(Dispatcher&, Json::Value& message) {
  Json::Value response(Json::objectValue);
  const DetailedInfo info = Kelo::detailedInfo(false);
  Json::Value& config = response["config"];
  config["version"] = info.version;
  config["commit"] = info.commit;
  config["hubdaemon"] = info.hubdaemon;
  config["net"] = info.net;
  config["running"] = info.running;
  config["discovering"] = info.discovering;
  config["finding"] = info.finding;
  config["detecting"] = info.detecting;

  Json::Value& provisions = response["provisions"];
  // Typed explicitly so that an empty list is written as [] and not as null; the same holds for
  // the tables below.
  provisions = Json::Value(Json::arrayValue);
  for (const auto& entry : Kelo::getProvisionedDeviceInfo()) provisions.append(entry.second.pid);

  Json::Value& bands = response["keloband"];
  bands = Json::Value(Json::arrayValue);
  Json::Value& present = response["provisionsPresent"];
  present = Json::Value(Json::arrayValue);
  Json::Value& provisionMap = response["provisionMap"];
  provisionMap = Json::Value(Json::objectValue);
  Json::Value& tidIndex = response["tidIndex"];
  tidIndex = Json::Value(Json::arrayValue);
  int index = 0;
  for (const RecentDeviceInfo& band : Kelo::getRecentDeviceInfo()) {
    // The limit itself is still listed: 900000 ms stays, 900001 ms is skipped. A skipped band uses
    // up no index, so if the second of three is skipped, the others get 0 and 1.
    if (band.sinceLastContact > kListedContactMs) continue;
    // Any presence other than a definite no counts as present.
    if (band.isProvisioned && (band.found == Found::identified || band.found == Found::authenticated) &&
        band.present != Present::no) {
      present.append(band.pid);
      provisionMap[band.pid] = index;
    }
    Json::Value record = bandRecord(band);
    // The handle is the array position and must not be negative, as the cast would make it a huge
    // index. Gaps are filled with null: handle 3 on the first listed band gives [null, null, null,
    // 0].
    if (band.handle >= 0) tidIndex[static_cast<Json::ArrayIndex>(band.handle)] = index;
    bands.append(std::move(record));
    ++index;
  }
  message["response"] = std::move(response);
  return true;
}

bool InitGetRequest::parse(Dispatcher&, Json::Value&) { return true; }

bool InitGetResponse::execute(Dispatcher&, Json::Value& message) {
  const DetailedInfo info = Kelo::detailedInfo(false);
  Json::Value response(Json::objectValue);
  const auto database = DeviceManager::instance();
  // While configure waits for the bridge, the start attempt's: its name and the bridge it tries.
  // Read before the running library's: init keeps its runtime as the running one before the start
  // stops showing, so a start read as gone is followed by a running runtime read as set.
  const std::shared_ptr<Runtime> starting = PrivateKelo::pAPI().startingRuntime();
  const std::shared_ptr<Runtime> runtime = PrivateKelo::pAPI().runtime();
  // The running runtime wins; the starting one is used only when none is running.
  const std::shared_ptr<Runtime> named = runtime ? runtime : starting;
  if (named) {
    response["KEAName"] = named->getName();
    if (info.net) {
      response["network"]["port"] = named->getPort();
      response["network"]["host"] = named->getHost();
    }
  } else {
    // No library running or starting (init failed, or finished): nothing to read from a runtime.
    response["KEAName"] = database ? database->getKeaName() : std::string();
  }
  if (database) {
    // Without a database, or for an algorithm that has no name, "signatureAlgorithm" is left out.
    if (const char* name = signatureAlgorithmName(database->getLocalKeyAlgorithm()))
      response["signatureAlgorithm"] = name;
  }
  // A start still under way can supply the name above, yet "inited" stays false because only the
  // running runtime counts.
  response["inited"] = runtime != nullptr && Kelo::isInitialised();
  message["response"] = std::move(response);
  return true;
}

}  // namespace kelo
