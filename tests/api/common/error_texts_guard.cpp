// Code that must not compile: each way of putting a text of its own into "errors", chosen by
// KELO_GUARD_CASE (tests/api/CMakeLists.txt compiles each case and expects it to fail). Without a
// case the file holds only the allowed forms, and must compile: a failing case then fails for its
// own line, not for the file around it.
#include <string>

#include "api/common/error_texts.h"
#include "api/controller/controller.h"
#include "api/work/work.h"
#include "kapi-service/dispatcher/dispatcher.h"

#ifndef KELO_GUARD_CASE
#define KELO_GUARD_CASE 0
#endif

namespace kelo {

void allowed(Controller& controller, Work& work, Response& response, Message* message, Json::Value& json) {
  controller.addError(-1, errorText(ErrorText::timedOut));
  controller.addLibraryError(15, "KCL Error:: " + work.workName());
  work.setErrorMessage(errorText(ErrorText::unknownBand, {"3", work.workName()}), -1);
  work.fail(work.isDone() ? errorText(ErrorText::timedOut) : errorText(ErrorText::earlyTimeout), -1);
  response.addError(json, "error", errorText(ErrorText::unknownPath, {"x"}));
  Dispatcher::replyError(message, json, errorText(ErrorText::notUnderstood));
  ReplyErrors errors(errorText(ErrorText::executeFailed));
  errors.add(errorText(ErrorText::keysNotDeleted, {"totp"}));
  Dispatcher::addOutcome(json, WorkOutcome::failed, errors);
  ErrorMessage error = errorText(ErrorText::noBandYet);
  error += errorText(ErrorText::provisionsBeingMade, {"1"});
  work.fail(unreachedText(ErrorText::firmwareUnavailable), -1);
  const std::string read = error;  // reading is free
  (void)read;

#if KELO_GUARD_CASE == 1  // a literal
  work.setErrorMessage("timed out", -1);
#elif KELO_GUARD_CASE == 2  // a literal as the third argument of addError
  response.addError(json, "error", "a text of its own");
#elif KELO_GUARD_CASE == 3  // a literal as the third argument of replyError
  Dispatcher::replyError(message, json, "a text of its own");
#elif KELO_GUARD_CASE == 4  // a literal held in a variable
  const std::string text = "a text of its own";
  controller.addError(-1, text);
#elif KELO_GUARD_CASE == 5  // a concatenation
  work.fail(work.workName() + " lost its band", -1);
#elif KELO_GUARD_CASE == 6  // a table text with a text of its own after it
  work.fail(errorText(ErrorText::timedOut) + " lost its band", -1);
#elif KELO_GUARD_CASE == 7  // std::string(...)
  error = std::string("a text of its own");
#elif KELO_GUARD_CASE == 8  // a pair of the layer's own, spaced
  Dispatcher::addOutcome(json, WorkOutcome::failed, { { -1, "a text of its own" } });
#elif KELO_GUARD_CASE == 9  // a pair added to the errors of a reply
  errors.add({-1, "a text of its own"});
#elif KELO_GUARD_CASE == 10  // a row marked as never reaching a KEA, on a request path
  controller.addError(-1, errorText(ErrorText::balked, {"3"}));
#elif KELO_GUARD_CASE == 11  // a row that reaches a KEA, made as one that never does
  work.fail(unreachedText(ErrorText::timedOut), -1);
#elif KELO_GUARD_CASE == 12  // a row read as plain text
  controller.addError(-1, tableText(ErrorText::timedOut));
#elif KELO_GUARD_CASE == 13  // a literal with a library code (addLibraryError takes such a text)
  controller.addError(15, "KCL Error:: timeout");
#endif
}

}  // namespace kelo
