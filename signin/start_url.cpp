/*
 * Splits a start URL into the raw parts that the allow-list compares. The text is first screened
 * byte by byte, then parsed by uriparser, whose ranges point into that text. The parts are copied
 * out before the parsed structure is freed, so the result depends on neither.
 */
#include "start_url.h"

#include <uriparser/Uri.h>

#include <string_view>

namespace orvel::signin {

namespace {

bool browserReadsAlike(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    switch (c) {
      case '\\':
      case '"':
      case '<':
      case '>':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::optional<std::string> part(const UriTextRangeA& range) {
  if (range.first == nullptr) return std::nullopt;
  return std::string(range.first, range.afterLast);
}

// Owns the parsed structure for as long as its ranges are read.
class ParsedUri {
 public:
  ParsedUri() = default;
  // A copy would free the same uriparser members a second time.
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() { uriFreeUriMembersA(&uri_); }

  bool parse(std::string_view text) {
    const char* error = nullptr;
    return uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &error) ==
           URI_SUCCESS;
  }
  const UriUriA& uri() const { return uri_; }

 private:
  UriUriA uri_{};
};

std::string rawPath(const UriUriA& uri) {
  std::string path;
  if (uri.absolutePath == URI_TRUE || uri.hostText.first != nullptr) {
    if (uri.pathHead != nullptr) path = "/";
  }
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    if (segment != uri.pathHead) path += '/';
    path.append(segment->text.first, segment->text.afterLast);
  }
  return path;
}

}  // namespace

std::optional<StartUrl> parseStartUrl(std::string_view text) {
  if (!browserReadsAlike(text)) return std::nullopt;
  ParsedUri parsed;
  if (!parsed.parse(text)) return std::nullopt;
  const UriUriA& uri = parsed.uri();
  if (uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr ||
      uri.hostData.ipFuture.first != nullptr) {
    return std::nullopt;
  }
  StartUrl url;
  url.scheme = part(uri.scheme);
  url.userInfo = part(uri.userInfo);
  url.host = part(uri.hostText);
  if (url.host && url.host->find('%') != std::string::npos) return std::nullopt;
  url.port = part(uri.portText);
  url.fragment = part(uri.fragment);
  url.path = rawPath(uri);
  return url;
}

}  // namespace orvel::signin
