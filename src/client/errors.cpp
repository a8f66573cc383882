#include "client/client.h"

namespace zavrin::client {

namespace {

// The most of a refusal's body its message shows. A CA's error page or JSON message is a few
// KiB; a body of tens of MiB (the answer limit is 64) would otherwise be copied into the error
// text, and again into every line that logs it. The body stays whole in the error's detail.
constexpr size_t kMaxBodyInMessage = size_t{64} << 10;

}  // namespace

std::string UnexpectedResponseCodeError::Message() const {
  std::string message = "unexpected response status code " + std::to_string(Code) + ": ";
  if (Body.size() <= kMaxBodyInMessage) return message + Body;
  message.append(Body, 0, kMaxBodyInMessage);
  return message + "... [" + std::to_string(Body.size() - kMaxBodyInMessage) + " more bytes]";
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
