// "notifications/get" and "notifications/set": the KEA reads and changes the switches that decide
// which notification reports it receives. Neither fails; both replies carry "completed": false.
#pragma once

#include "kapi-service/data/kapi_data.h"
#include "kapi-service/dispatcher/request.h"

namespace kelo {

class NotificationGetRequest : public kapi::NotificationGet::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class NotificationGetResponse : public ResponseOf<NotificationGetRequest, kapi::NotificationGet::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return false; }
};

// Reads the switches the request names with a boolean value; any other key or type is ignored.
class NotificationSetRequest : public kapi::NotificationSet::Req, public virtual Request {
 public:
  bool parse(Dispatcher& dispatcher, Json::Value& message) override;
};

class NotificationSetResponse : public ResponseOf<NotificationSetRequest, kapi::NotificationSet::Resp> {
 public:
  bool execute(Dispatcher& dispatcher, Json::Value& message) override;
  bool isComplete() const override { return false; }
};

}  // namespace kelo
