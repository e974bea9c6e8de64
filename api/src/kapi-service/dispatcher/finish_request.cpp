/*
 * Takes the message unread and answers with whatever the facade's finish returns.
 */
#include "kapi-service/dispatcher/finish_request.h"

#include "api/kelo.h"

namespace kelo {

bool FinishRunRequest::parse(Dispatcher&, Json::Value&) { return true; }

bool FinishRunResponse::execute(Dispatcher&, Json::Value&) { return Kelo::instance().finish(); }

}  // namespace kelo
