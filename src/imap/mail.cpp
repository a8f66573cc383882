#include "imap/mail.h"

#include <libetpan/libetpan.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/handle.h"
#include "base/strings.h"

namespace zavrin::imap {

namespace {

using MimePtr = std::unique_ptr<mailmime, FreeWith<mailmime_free>>;
using ImfFieldsPtr = std::unique_ptr<mailimf_fields, FreeWith<mailimf_fields_free>>;
using DateTimePtr = std::unique_ptr<mailimf_date_time, FreeWith<mailimf_date_time_free>>;

struct DecodedFree {
  void operator()(char* p) const { mailmime_decoded_part_free(p); }
};
using DecodedPtr = std::unique_ptr<char, DecodedFree>;

// The header section must consist of header fields and end with an empty line (the body may be
// empty); anything else is not a mail. libetpan's MIME parser accepts any bytes at all, so this
// check is ours.
bool hasWellFormedHeader(std::string_view raw) {
  size_t index = 0;
  mailimf_fields* fields = nullptr;
  if (mailimf_fields_parse(raw.data(), raw.size(), &index, &fields) != MAILIMF_NO_ERROR) {
    return false;
  }
  ImfFieldsPtr owned(fields);
  const std::string_view rest = raw.substr(index);
  return rest.starts_with("\r\n") || rest.starts_with("\n");
}

// libetpan's MIME parser scans the rest of the mail again for every nested multipart, so its
// work grows with the square of the nesting: a 1 MB mail nested 20,000 deep takes it minutes.
// The CA's mails declare a boundary or two; a mail declaring more than this is refused.
constexpr size_t kMaxBoundaries = 100;

size_t boundaryDeclarations(std::string_view raw) {
  size_t count = 0;
  for (size_t at = 0; (at = raw.find('=', at)) != std::string_view::npos; ++at) {
    size_t start = at;
    while (start > 0 && (raw[start - 1] == ' ' || raw[start - 1] == '\t')) --start;
    if (start >= 8 && EqualFold(raw.substr(start - 8, 8), "boundary")) ++count;
  }
  return count;
}

std::string_view withoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// libetpan's MIME parser builds a node of a few hundred bytes for every part: one boundary and
// a million empty parts in 8 MB cost it 200 MB. The CA's mails have a handful of parts (text,
// HTML, perhaps an image); a mail with more delimiter lines than this is refused before the
// parser. A delimiter line starts with "--" and holds more than dashes and blanks; a line of
// dashes alone (a rule drawn in plain text) is none.
constexpr size_t kMaxParts = 1000;

size_t partDelimiters(std::string_view raw) {
  size_t count = 0;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\n', at);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view line = raw.substr(at, end - at);
    if (line.starts_with("--") && line.find_first_not_of("- \t\r") != std::string_view::npos) {
      ++count;
    }
    at = end + 1;
  }
  return count;
}

bool isAttachment(const mailmime* part) {
  if (part->mm_mime_fields == nullptr) return false;
  for (clistiter* it = clist_begin(part->mm_mime_fields->fld_list); it != nullptr;
       it = clist_next(it)) {
    const auto* field = static_cast<const mailmime_field*>(clist_content(it));
    if (field->fld_type == MAILMIME_FIELD_DISPOSITION && field->fld_data.fld_disposition &&
        field->fld_data.fld_disposition->dsp_type &&
        field->fld_data.fld_disposition->dsp_type->dsp_type ==
            MAILMIME_DISPOSITION_TYPE_ATTACHMENT) {
      return true;
    }
  }
  return false;
}

int transferEncoding(const mailmime* part) {
  if (part->mm_mime_fields == nullptr) return MAILMIME_MECHANISM_8BIT;
  for (clistiter* it = clist_begin(part->mm_mime_fields->fld_list); it != nullptr;
       it = clist_next(it)) {
    const auto* field = static_cast<const mailmime_field*>(clist_content(it));
    if (field->fld_type == MAILMIME_FIELD_TRANSFER_ENCODING && field->fld_data.fld_encoding) {
      return field->fld_data.fld_encoding->enc_type;
    }
  }
  return MAILMIME_MECHANISM_8BIT;
}

// The leaf parts of `root` in document order, without recursion (a deeply nested message must
// not exhaust the stack here). A message/rfc822 part inside the mail is a leaf: its text is read
// as it stands.
std::vector<const mailmime*> leafParts(const mailmime* root) {
  std::vector<const mailmime*> leaves;
  std::vector<const mailmime*> pending{root};
  while (!pending.empty()) {
    const mailmime* part = pending.back();
    pending.pop_back();
    if (part->mm_type == MAILMIME_MULTIPLE) {
      std::vector<const mailmime*> children;
      for (clistiter* it = clist_begin(part->mm_data.mm_multipart.mm_mp_list); it != nullptr;
           it = clist_next(it)) {
        children.push_back(static_cast<const mailmime*>(clist_content(it)));
      }
      pending.insert(pending.end(), children.rbegin(), children.rend());
    } else if (part->mm_type == MAILMIME_MESSAGE && part == root) {
      if (part->mm_data.mm_message.mm_msg_mime != nullptr) {
        pending.push_back(part->mm_data.mm_message.mm_msg_mime);
      }
    } else {
      leaves.push_back(part);
    }
  }
  return leaves;
}

// The content of a leaf, decoded from its transfer encoding; nothing when it cannot be decoded.
std::optional<std::string> decodedContent(const mailmime* part) {
  const mailmime_data* data = part->mm_body;
  if (data == nullptr || data->dt_type != MAILMIME_DATA_TEXT) return std::string();
  const int encoding = data->dt_encoded ? data->dt_encoding : transferEncoding(part);
  size_t index = 0;
  char* decoded = nullptr;
  size_t decodedLength = 0;
  if (mailmime_part_parse(data->dt_data.dt_text.dt_data, data->dt_data.dt_text.dt_length, &index,
                          encoding, &decoded, &decodedLength) != MAILIMF_NO_ERROR) {
    return std::nullopt;
  }
  DecodedPtr owned(decoded);
  return std::string(decoded, decodedLength);
}

}  // namespace

CodeMatcher::CodeMatcher() {
  RE2::Options options;
  // Byte semantics: "." takes any byte but a line feed, so text that is not UTF-8 still matches.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  pattern_ = std::make_unique<RE2>("(.*) IN TXT &quot;(.*?)&quot;", options);
}

CodeMatcher::~CodeMatcher() = default;

std::optional<CodeMatcher::Match> CodeMatcher::Find(std::string_view line) const {
  // The substring test is far cheaper than the pattern and rejects nearly every line.
  if (line.find("IN TXT") == std::string_view::npos) return std::nullopt;
  re2::StringPiece domain, code;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *pattern_, &domain, &code)) {
    return std::nullopt;
  }
  std::string_view name = TrimSpace(std::string_view(domain.data(), domain.size()));
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return Match{std::string(name), std::string(code.data(), code.size())};
}

Result<std::vector<CodeMatcher::Match>> ExtractCodes(std::string_view raw,
                                                     const std::vector<std::string>& domains,
                                                     const CodeMatcher& matcher) {
  if (!hasWellFormedHeader(raw)) {
    return Error(
        "malformed mail: the header section is not a list of fields ended by an "
        "empty line");
  }
  if (boundaryDeclarations(raw) > kMaxBoundaries) {
    return Error("malformed mail: more than " + std::to_string(kMaxBoundaries) +
                 " multipart boundaries");
  }
  if (partDelimiters(raw) > kMaxParts) {
    return Error("malformed mail: more than " + std::to_string(kMaxParts) + " MIME parts");
  }
  // The parser's transfer decoding reads one byte past a part that ends the buffer, so it is
  // given a copy that ends in a NUL byte (a std::string always does); every part points into it.
  const std::string text(raw);
  size_t index = 0;
  mailmime* parsed = nullptr;
  if (mailmime_parse(text.c_str(), text.size(), &index, &parsed) != MAILIMF_NO_ERROR ||
      parsed == nullptr) {
    return Error("malformed mail: not a MIME message");
  }
  MimePtr mime(parsed);

  std::vector<CodeMatcher::Match> found;
  for (const mailmime* part : leafParts(mime.get())) {
    if (isAttachment(part)) continue;
    const std::optional<std::string> content = decodedContent(part);
    if (!content) break;
    std::string_view rest = *content;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = TrimSpace(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      std::optional<CodeMatcher::Match> match = matcher.Find(line);
      if (!match) continue;
      // The mail's name has lost its final dots already; a wanted name may still carry one
      // ("a.example." wanted matches "a.example." and "a.example" in the mail alike).
      // Both spellings wanted at once each get the code.
      for (const std::string& wanted : domains) {
        if (withoutFinalDot(wanted) == match->domain) found.push_back({wanted, match->code});
      }
    }
  }
  return found;
}

MailDate ParseMailDate(std::string_view text) {
  using namespace std::chrono;
  size_t index = 0;
  mailimf_date_time* parsed = nullptr;
  if (mailimf_date_time_parse(text.data(), text.size(), &index, &parsed) != MAILIMF_NO_ERROR ||
      parsed == nullptr) {
    return UnreadableMailDate();
  }
  DateTimePtr dt(parsed);
  const year_month_day day{year{dt->dt_year}, month{static_cast<unsigned>(dt->dt_month)},
                           std::chrono::day{static_cast<unsigned>(dt->dt_day)}};
  // The zone is written as the number +hhmm (for example -0130 is -130).
  const int zone = dt->dt_zone;
  const int zoneMinutes = (std::abs(zone) / 100) * 60 + std::abs(zone) % 100;
  if (!day.ok() || dt->dt_year < 1 || dt->dt_year > 9999 || dt->dt_hour < 0 || dt->dt_hour > 23 ||
      dt->dt_min < 0 || dt->dt_min > 59 || dt->dt_sec < 0 || dt->dt_sec > 60 ||
      std::abs(zone) % 100 > 59 || std::abs(zone) > 9959) {
    return UnreadableMailDate();
  }
  const int offset = zone < 0 ? -zoneMinutes : zoneMinutes;
  const sys_seconds local =
      sys_days{day} + hours{dt->dt_hour} + minutes{dt->dt_min} + seconds{dt->dt_sec};
  return MailDate{local - minutes{offset}, offset};
}

std::string FormatMailDate(const MailDate& date) {
  using namespace std::chrono;
  const auto local = date.time + minutes{date.offsetMinutes};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<milliseconds>(local - day)};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                static_cast<long>(hms.subseconds().count()));
  std::string out = text;
  if (date.offsetMinutes == 0) return out + "Z";
  const int off = std::abs(date.offsetMinutes);
  std::snprintf(text, sizeof text, "%c%02d:%02d", date.offsetMinutes < 0 ? '-' : '+', off / 60,
                off % 60);
  return out + text;
}

std::optional<double> TooEarlyBy(const MailDate& date,
                                 std::chrono::system_clock::time_point validationStart,
                                 int graceDelta) {
  using namespace std::chrono;
  // Microseconds: nanoseconds since 1970 cannot reach back to the year 1.
  const auto start = floor<microseconds>(validationStart);
  if (date.time >= start) return std::nullopt;
  const double delta = duration<double>(start - date.time).count();
  if (delta > static_cast<double>(graceDelta)) return delta;
  return std::nullopt;
}

void MergeCode(ValidationCodes& codes, const std::string& domain, const std::string& code,
               const MailDate& date) {
  auto it = codes.find(domain);
  if (it == codes.end()) {
    codes.emplace(domain, ValidationCode{code, date});
  } else if (it->second.mailDate.time < date.time) {
    it->second = ValidationCode{code, date};
  }
}

}  // namespace zavrin::imap
