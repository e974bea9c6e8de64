// kelo::InitController: the init settings the facade's init makes for one init and hands, as
// kelo::InitAPI, to its caller's configure callback; init then copies the KEA name, log stream, host
// and port out of it for every start attempt.
#pragma once

#include <cstdio>
#include <string>

#include "api/kelo-private/init_api.h"
#include "api/kelo.h"

namespace kelo {

class InitController final : public InitAPI {
 public:
  explicit InitController(std::string keaName);
  ~InitController() = default;
  InitController(const InitController&) = delete;
  InitController& operator=(const InitController&) = delete;

  int port() const override { return port_; }
  void setPort(int port) override { port_ = port; }
  std::string host() const override { return host_; }
  void setHost(std::string host) override { host_ = std::move(host); }
  std::string keaName() const override { return keaName_; }
  FILE* logStream() const override { return logStream_; }
  // A file is opened for appending and made owner-only (also one that was there before). Every file
  // gets the same stream, which the communication library may keep using across its runs: a path
  // whose file is still the one open is not opened again; a new path, or a file gone or replaced
  // since, is reopened under that stream. The stream is closed when the library is unloaded. A file
  // that cannot be opened or made owner-only leaves no stream (null).
  void setLogFile(std::string file) override;
  void setLogStream(FILE* stream) override { logStream_ = stream; }
  // The device database's algorithm for new local signing keys.
  void setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm) override;

  // 1: the networked flavour of the communication library (init sets it from the status record).
  int networked() const { return networked_; }
  void setNetworked(int networked) { networked_ = networked; }
  // Kept for the caller; nothing reads it.
  std::string dataDirectory() const { return dataDirectory_; }
  void setDataDirectory(std::string directory) { dataDirectory_ = std::move(directory); }

 private:
  int networked_ = 0;
  int port_ = defaultPort;
  std::string host_ = defaultHost;
  std::string dataDirectory_ = defaultDataDirectory;
  std::string keaName_;
  FILE* logStream_ = stderr;
};

}  // namespace kelo
