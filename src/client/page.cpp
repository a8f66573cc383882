#include <gumbo.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "client/session.h"

namespace zavrin::client {

namespace {

// Parse errors are never read; keeping them (each with a copy of the open-element stack) would
// cost memory and time quadratic in the nesting depth of a hostile page.
GumboOptions parseOptions() {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return options;
}

struct OutputDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

const GumboVector* childrenOf(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

}  // namespace

Result<std::string> findVerificationToken(std::string_view html) {
  std::string_view text = TrimSpace(html);
  const GumboOptions options = parseOptions();
  std::unique_ptr<GumboOutput, OutputDeleter> doc(
      gumbo_parse_with_options(&options, text.data(), text.size()));
  if (!doc) return Error("cannot parse the token page as HTML");

  // Depth-first in document order: an explicit stack with the children pushed in reverse.
  std::vector<const GumboNode*> stack{doc->document};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if ((node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) &&
        node->v.element.tag == GUMBO_TAG_INPUT) {
      const GumboAttribute* name = gumbo_get_attribute(&node->v.element.attributes, "name");
      if (name != nullptr && std::strcmp(name->value, "__RequestVerificationToken") == 0) {
        const GumboAttribute* value = gumbo_get_attribute(&node->v.element.attributes, "value");
        if (value != nullptr && value->value[0] != '\0') return std::string(value->value);
      }
    }
    if (const GumboVector* kids = childrenOf(node)) {
      for (unsigned i = kids->length; i > 0; --i) {
        stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
      }
    }
  }
  return std::string();
}

Result<std::string> getVerificationToken(http::Session& client, const std::string& url) {
  http::Request request;
  request.url = url;
  auto response = client.Do(request);
  if (!response) return std::move(response).error();
  return findVerificationToken(response->body);
}

}  // namespace zavrin::client
