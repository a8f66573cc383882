// The anti-forgery token page. The page is the first answer of every login, from a server the
// tool has not yet authenticated to, so a hostile page must not crash, stall or swell the
// process.
//
// libxml2's HTML parser reads the page as a stream and tells us of each element as it starts
// and ends; no tree is built, so memory stays near the size of the page whatever its shape. Our
// start callback looks at each <input> for the token and counts how deep the elements nest.
// Three limits stop the parse from inside the callbacks (xmlStopParser):
//   - nesting: past `maxDepth` open elements the page is refused, wherever its token stands;
//   - processor time: the thread's clock is read every few callbacks, so a page whose parse
//     stays within the size cap but costs much work per byte (a thousand open elements, then
//     hundreds of thousands of stray end tags that each search them all) fails at the limit;
//   - names: libxml2 compares each attribute of a start tag with all earlier ones of that tag,
//     so one tag of 100,000 distinct attribute names costs minutes inside the parser, where no
//     callback runs. The parser keeps every distinct name in a table whose growth we cap; past
//     the cap it takes no new names, which ends such a tag within a fraction of a second, and
//     the page is refused at the next callback.
// The parser fetches nothing (no network, no external entity or DTD is ever loaded: the page is
// HTML, and the callbacks that would load them are not set) and writes nothing to standard
// error: its complaints go to callbacks of this parse, which take a failed allocation as the
// failure of the parse and every other complaint as a moment to check the limits.
#include <libxml/HTMLparser.h>
#include <libxml/dict.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/strings.h"
#include "client/session.h"

namespace zavrin::client {

namespace {

// The processor clock is a system call away; reading it once every so many callbacks costs
// nothing measurable, and no stretch of 64 callbacks takes more than a few milliseconds.
constexpr unsigned kCallbacksPerClockRead = 64;

std::chrono::nanoseconds threadCPUTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

enum class Stop { kNone, kTooDeep, kOutOfTime, kTooManyNames, kOutOfMemory, kFailed };

// What one parse has seen so far; the user data of its callbacks.
struct Scan {
  const PageLimits* limits = nullptr;
  htmlParserCtxtPtr parser = nullptr;
  std::chrono::nanoseconds deadline{0};  // of this thread's processor time
  unsigned callbacks = 0;
  size_t depth = 1;  // the document itself counts as the first level
  bool found = false;
  std::string token;
  Stop stop = Stop::kNone;
};

void stopParse(Scan& scan, Stop why) {
  if (scan.stop != Stop::kNone) return;
  scan.stop = why;
  xmlStopParser(scan.parser);
}

bool namesOverLimit(const Scan& scan) {
  return xmlDictGetUsage(scan.parser->dict) > scan.limits->nameBytes;
}

// Run at every callback: the limits that grow without our seeing each step. False once the
// parse is stopped; the callback then does nothing more. The parser may report an error while
// it is still being made, before there is anything to check or stop.
bool withinLimits(Scan& scan) {
  if (scan.stop != Stop::kNone) return false;
  if (scan.parser == nullptr) return true;
  if (namesOverLimit(scan)) {
    stopParse(scan, Stop::kTooManyNames);
    return false;
  }
  if (++scan.callbacks % kCallbacksPerClockRead == 0 && threadCPUTime() > scan.deadline) {
    stopParse(scan, Stop::kOutOfTime);
    return false;
  }
  return true;
}

bool equal(const xmlChar* text, const char* literal) {
  return text != nullptr && std::strcmp(reinterpret_cast<const char*>(text), literal) == 0;
}

// The value of the first attribute named `name` (names come lower-cased, each at most once),
// or null when there is none or it has no value.
const xmlChar* attribute(const xmlChar** attributes, const char* name) {
  if (attributes == nullptr) return nullptr;
  for (size_t i = 0; attributes[i] != nullptr; i += 2) {
    if (equal(attributes[i], name)) return attributes[i + 1];
  }
  return nullptr;
}

void onStartElement(void* data, const xmlChar* name, const xmlChar** attributes) {
  Scan& scan = *static_cast<Scan*>(data);
  if (!withinLimits(scan)) return;
  if (++scan.depth > scan.limits->maxDepth) {
    stopParse(scan, Stop::kTooDeep);
    return;
  }
  // Elements start in document order, each before its children: the first <input> with the
  // field's name and a non-empty value is the one a walk of the tree would find first.
  if (scan.found || !equal(name, "input")) return;
  if (!equal(attribute(attributes, "name"), "__RequestVerificationToken")) return;
  const xmlChar* value = attribute(attributes, "value");
  if (value == nullptr || *value == '\0') return;
  try {
    scan.token = reinterpret_cast<const char*>(value);
  } catch (const std::bad_alloc&) {  // never into the parser's C frames
    stopParse(scan, Stop::kOutOfMemory);
    return;
  }
  scan.found = true;
}

void onEndElement(void* data, const xmlChar*) {
  Scan& scan = *static_cast<Scan*>(data);
  if (!withinLimits(scan)) return;
  if (scan.depth > 1) --scan.depth;
}

void onCharacters(void* data, const xmlChar*, int) { withinLimits(*static_cast<Scan*>(data)); }

// The parser's complaints: a lenient parse recovers from every complaint about the markup, so
// those are not reported, only taken as a moment to check the limits. A failed allocation
// leaves the parse unfinished, and so fails it.
void onError(void* data, xmlErrorPtr error) {
  Scan& scan = *static_cast<Scan*>(data);
  if (error != nullptr && error->code == XML_ERR_NO_MEMORY) {
    scan.stop = Stop::kOutOfMemory;  // the parser has already stopped itself
    return;
  }
  withinLimits(scan);
}

// libxml2 reports some failures (allocations outside the parser's own state, chiefly) through
// this thread's generic error channel, which by default prints to standard error. While a parse
// runs on this thread the channel takes the message as the failure of that parse and prints
// nothing; the previous channel is put back afterwards.
void onGenericMessage(void* data, const char*, ...) {
  Scan& scan = *static_cast<Scan*>(data);
  if (scan.stop == Stop::kNone) scan.stop = Stop::kFailed;
}

class GenericChannelScope {
 public:
  explicit GenericChannelScope(Scan& scan)
      : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(&scan, onGenericMessage);
  }
  ~GenericChannelScope() { xmlSetGenericErrorFunc(context_, handler_); }
  GenericChannelScope(const GenericChannelScope&) = delete;
  GenericChannelScope& operator=(const GenericChannelScope&) = delete;

 private:
  xmlGenericErrorFunc handler_;
  void* context_;
};

struct ParserFree {
  void operator()(htmlParserCtxtPtr parser) const { htmlFreeParserCtxt(parser); }
};

// libxml2's process-wide set-up, done once before the first parse on any thread.
void initLibrary() {
  static const bool initialized = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialized;
}

std::string seconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

Result<std::string> findVerificationToken(std::string_view html, const PageLimits& limits) {
  const std::string_view text = TrimSpace(html);
  // The parser takes its input length as an int.
  const size_t maxBytes = std::min<size_t>(limits.maxBytes, INT_MAX);
  if (text.size() > maxBytes) {
    return Error("token page is larger than " + std::to_string(maxBytes) + " bytes");
  }
  if (text.empty()) return std::string();

  Scan scan;
  scan.limits = &limits;
  GenericChannelScope channel(scan);
  initLibrary();

  htmlSAXHandler callbacks{};
  callbacks.initialized = XML_SAX2_MAGIC;  // so that the parser calls serror
  callbacks.startElement = onStartElement;
  callbacks.endElement = onEndElement;
  callbacks.characters = onCharacters;
  callbacks.cdataBlock = onCharacters;  // the text of <script> and <style>
  callbacks.serror = onError;
  // The page is read as UTF-8 whatever it declares, as the HTML of a login form is.
  std::unique_ptr<htmlParserCtxt, ParserFree> parser(htmlCreatePushParserCtxt(
      &callbacks, &scan, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8));
  if (parser == nullptr) return Error("token page could not be parsed: out of memory");
  scan.parser = parser.get();
  htmlCtxtUseOptions(parser.get(), HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                       HTML_PARSE_NOWARNING | HTML_PARSE_NODEFDTD |
                                       HTML_PARSE_IGNORE_ENC);
  // The table holds each distinct name once and grows by pools four times the size of the
  // last; a limit stops it from taking a pool once it holds more than the limit.
  xmlDictSetLimit(parser->dict, limits.nameBytes);

  // The whole page in one call that also ends the input: the parser then never looks ahead for
  // the end of a construct that has not arrived yet, which it would do again from the start of
  // that construct on every call.
  scan.deadline = threadCPUTime() + limits.parseTime;
  htmlParseChunk(parser.get(), text.data(), static_cast<int>(text.size()), 1);
  // The last tag may have taken names or time after the last callback.
  if (scan.stop == Stop::kNone && parser->errNo == XML_ERR_NO_MEMORY) {
    scan.stop = Stop::kOutOfMemory;
  }
  if (scan.stop == Stop::kNone && namesOverLimit(scan)) scan.stop = Stop::kTooManyNames;
  if (scan.stop == Stop::kNone && threadCPUTime() > scan.deadline) scan.stop = Stop::kOutOfTime;

  switch (scan.stop) {
    case Stop::kTooDeep:
      return Error("token page nests deeper than " + std::to_string(limits.maxDepth) +
                   " elements");
    case Stop::kOutOfTime:
      return Error("token page took longer than " + seconds(limits.parseTime) + " to parse");
    case Stop::kTooManyNames:
      return Error("token page needs more than " + std::to_string(limits.nameBytes) +
                   " bytes of memory for its names");
    case Stop::kOutOfMemory:
      return Error("token page could not be parsed: out of memory");
    case Stop::kFailed:
      return Error("token page could not be parsed");
    case Stop::kNone:
      break;
  }
  return scan.token;
}

Result<std::string> getVerificationToken(http::Session& client, const std::string& url) {
  http::Request request;
  request.url = url;
  auto response = client.Do(request);
  if (!response) return std::move(response).error();
  return findVerificationToken(response->body);
}

}  // namespace zavrin::client
