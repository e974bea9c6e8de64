// kelo::InitAPI: the start-up settings of the communication library that the facade's init hands to
// its caller's configure callback (the JSON layer sets the library's log file and, for the
// networked library, the bridge's host and port). The implementation (kelo::InitController) lives
// only for the duration of init and is used by the one thread running it.
#pragma once

#include <cstdio>
#include <string>

#include "api/common/enumerations.h"

namespace kelo {

class InitAPI {
 public:
  virtual int port() const = 0;                                          // 0
  virtual void setPort(int port) = 0;                                    // 1
  virtual std::string host() const = 0;                                  // 2
  virtual void setHost(std::string host) = 0;                            // 3
  virtual std::string keaName() const = 0;                               // 4
  virtual FILE* logStream() const = 0;                                   // 5
  // "stderr" and "stdout" select the process's streams, any other text a file opened for appending.
  virtual void setLogFile(std::string file) = 0;                         // 6
  virtual void setLogStream(FILE* stream) = 0;                           // 7
  virtual void setLocalKeyAlgorithm(LocalKeyAlgorithm algorithm) = 0;    // 8

 protected:
  InitAPI() = default;
  // Held by std::shared_ptr made from the implementation (a final class); never deleted through the
  // interface.
  ~InitAPI() = default;
};

}  // namespace kelo
