#include "client/client.h"

namespace zavrin::client {

std::string UnexpectedResponseCodeError::Message() const {
  return "unexpected response status code " + std::to_string(Code) + ": " + Body;
}

std::string UnexpectedResponseContentTypeError::Message() const {
  return "unexpected response content type: " + ContentType +
         " (find request body in this errors `body` field)";
}

Error MakeError(UnexpectedResponseCodeError e) {
  std::string message = e.Message();
  return Error(std::move(message)).WithDetail(std::move(e));
}

Error MakeError(UnexpectedResponseContentTypeError e) {
  std::string message = e.Message();
  return Error(std::move(message)).WithDetail(std::move(e));
}

}  // namespace zavrin::client
