/*
 * Reads an update manifest from a byte stream, decodes it, picks a platform's download and says
 * why a URL may not be opened. ManifestReader::Feed gives each byte to scan, which buffers the
 * first JSON value and finds its end without judging its grammar; Finish then passes that text to
 * DecodeManifest, where ManifestHandler fills the fields from parser events and stops at the first
 * error. Feed has to see the body before Finish is called, since Finish on an empty buffer is a
 * decode error. ChooseDownload and the two RefuseDownload functions keep no state and can be
 * called in any order.
 */
#include "updater/manifest.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace updater {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Wider than JSON's own literals on purpose of finding an end only: "nulx" is gathered whole and
// the decoder rejects it.
bool isScalarChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

errors::Error decodeError(std::string_view what) {
  return errors::Error(fmt::format("decode update manifest: {}", what));
}

enum class Field { None, Version, DownloadURL, ReleaseNotesURL, Downloads };

// Keys match a field exactly first, then without regard to ASCII case.
Field fieldFor(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"version", Field::Version},
      {"download_url", Field::DownloadURL},
      {"release_notes_url", Field::ReleaseNotesURL},
      {"downloads", Field::Downloads},
  };
  for (const auto& [name, field] : kFields)
    if (key == name) return field;
  for (const auto& [name, field] : kFields) {
    if (key.size() != name.size()) continue;
    bool same = true;
    // The names in kFields must stay lower case, because only the key's side is folded. The cast
    // matters: tolower on a negative char is undefined.
    for (size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) == name[i];
    if (same) return field;
  }
  return Field::None;
}

// Errors use this spelling, not the key as written, so a number under "VERSION" is reported as
// "version".
const char* fieldName(Field f) {
  switch (f) {
    case Field::Version:
      return "version";
    case Field::DownloadURL:
      return "download_url";
    case Field::ReleaseNotesURL:
      return "release_notes_url";
    case Field::Downloads:
      return "downloads";
    case Field::None:
      break;
  }
  return "";
}

// Reads the manifest as a stream of events, as a stream decoder applies
// them: a later key for a field wins, null leaves a field as it is, and a
// value of the wrong type is an error.
class ManifestHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  Manifest manifest;
  std::optional<errors::Error> error;

  bool null() override {
    if (depth_ == 0) return true;  // a null manifest is an empty one
    // Unlike a null field, a null entry is stored, as an empty string that ChooseDownload skips;
    // it also replaces an earlier value for the same key.
    if (inDownloads()) manifest.Downloads[downloadKey_] = "";
    return true;
  }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& value) override {
    if (depth_ == 0) return fail("the manifest is a string, not an object");
    if (inDownloads()) {
      manifest.Downloads[downloadKey_] = value;
      return true;
    }
    // Deeper strings belong to unknown keys, since typeCheck lets no container open under a known
    // field except the "downloads" object.
    if (depth_ != 1) return true;
    switch (field_) {
      case Field::Version:
        manifest.Version = value;
        break;
      case Field::DownloadURL:
        manifest.DownloadURL = value;
        break;
      case Field::ReleaseNotesURL:
        manifest.ReleaseNotesURL = value;
        break;
      case Field::Downloads:
        return fail("\"downloads\" is a string, not an object");
      case Field::None:
        break;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    // The map is not cleared here, so a repeated "downloads" object adds to the earlier entries
    // and replaces only equal keys.
    if (depth_ == 1 && field_ == Field::Downloads) {
      downloadsDepth_ = 2;
    } else if (!typeCheck("an object")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    // Without this reset, a later unknown object at depth 2 would have its strings stored as
    // downloads.
    if (depth_ == downloadsDepth_) downloadsDepth_ = 0;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("the manifest is an array, not an object");
    if (!typeCheck("an array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& key) override {
    // Keys inside nested values leave field_ alone, so in {"other":{"version":"2"}} the inner key
    // selects nothing.
    if (depth_ == 1) field_ = fieldFor(key);
    if (inDownloads()) downloadKey_ = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return fail(what);
  }

 private:
  // True only directly inside the "downloads" object: the root is depth 1, so its entries are at
  // depth 2.
  bool inDownloads() const { return downloadsDepth_ != 0 && depth_ == downloadsDepth_; }

  // A value that is not a string, object or array.
  bool scalar(std::string_view kind) {
    if (depth_ == 0) return fail(fmt::format("the manifest is {}, not an object", kind));
    return typeCheck(kind);
  }

  // A non-string value where the manifest wants a string (or, for
  // "downloads", an object of strings) is an error; elsewhere it is skipped.
  bool typeCheck(std::string_view kind) {
    if (inDownloads())
      return fail(
          fmt::format("\"downloads\" entry \"{}\" is {}, not a string", downloadKey_, kind));
    if (depth_ != 1 || field_ == Field::None) return true;
    return fail(fmt::format("\"{}\" is {}, not {}", fieldName(field_), kind,
                            field_ == Field::Downloads ? "an object" : "a string"));
  }

  // Returning false makes the parser stop. Every handler method that returns false gets there
  // through here, so error is set whenever parsing is cut short.
  bool fail(std::string_view what) {
    if (!error) error = decodeError(what);
    return false;
  }

  int depth_ = 0;
  int downloadsDepth_ = 0;
  Field field_ = Field::None;
  std::string downloadKey_;
};

}  // namespace

std::expected<httpclient::Flow, errors::Error> ManifestReader::Feed(std::string_view chunk) {
  for (char c : chunk) {
    if (complete_) break;
    auto flow = scan(c);
    // The count includes the byte just scanned: exactly kMaxBytes bytes pass, and one more fails
    // even if it completes the value.
    if (!flow) return flow;
    // Leading white space counts too: an endless stream of it is no manifest.
    if (++consumed_ > kMaxBytes) return std::unexpected(errors::Error("update manifest too large"));
  }
  if (complete_) return httpclient::Flow::Stop;
  return httpclient::Flow::Continue;
}

// Follows the JSON structure just enough to see where the first value ends.
std::expected<httpclient::Flow, errors::Error> ManifestReader::scan(char c) {
  if (!started_) {
    if (isJsonSpace(c)) return httpclient::Flow::Continue;
    started_ = true;
    // Anything but an object, array or string start is treated as a scalar, which has no closing
    // character of its own and ends at the first byte that cannot belong to it.
    scalar_ = c != '{' && c != '[' && c != '"';
  }
  if (scalar_) {
    // A stray first character is kept so the decoder can name it.
    if (!isScalarChar(c) && !value_.empty()) {
      complete_ = true;
      return httpclient::Flow::Stop;
    }
    value_ += c;
    complete_ = !isScalarChar(c);
    return httpclient::Flow::Continue;
  }
  value_ += c;
  if (inString_) {
    // The byte after a backslash is passed over, so an escaped quote does not close the string.
    // The flags are members because a chunk may end between the two bytes.
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
      if (depth_ == 0) complete_ = true;
    }
    return httpclient::Flow::Continue;
  }
  if (c == '"') {
    inString_ = true;
  } else if (c == '{' || c == '[') {
    if (++depth_ > kMaxDepth) return std::unexpected(decodeError("nested too deeply"));
  } else if (c == '}' || c == ']') {
    // Both bracket kinds share one counter, so "[}" counts as complete here and the decoder
    // reports the mismatch.
    if (--depth_ <= 0) complete_ = true;
  }
  return httpclient::Flow::Continue;
}

std::expected<Manifest, errors::Error> ManifestReader::Finish() const {
  return DecodeManifest(value_);
}

std::expected<Manifest, errors::Error> DecodeManifest(std::string_view json) {
  ManifestHandler handler;
  // The result can be ignored because a failed parse leaves handler.error set. Parsing is strict
  // by default, so text after the value is an error too.
  nlohmann::json::sax_parse(json, &handler);
  if (handler.error) return std::unexpected(*handler.error);
  return handler.manifest;
}

std::string ChooseDownload(const Manifest& manifest, std::string_view os, std::string_view arch) {
  const std::string osName(os);
  // For "linux" and "amd64" this tries "linux-amd64", then "linux". The result may be empty when
  // DownloadURL is, which RefuseDownload answers with "no scheme".
  for (const std::string& key : {osName + "-" + std::string(arch), osName}) {
    auto it = manifest.Downloads.find(key);
    if (it != manifest.Downloads.end() && !it->second.empty()) return it->second;
  }
  return manifest.DownloadURL;
}

namespace {

// The scheme of a URL in lower case, or "" when it has none (RFC 3986:
// a letter, then letters, digits, "+", "-" or ".", then ":").
std::string schemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  // The limit also bounds the scheme quoted in a refusal to 32 characters.
  if (colon == 0 || colon == std::string_view::npos || colon > 32) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return "";
    // Setting bit 0x20 lowers an ASCII letter: 'H' (0x48) becomes 'h' (0x68).
    scheme += static_cast<char>(letter ? (c | 0x20) : c);
  }
  return scheme;
}

}  // namespace

std::optional<std::string> RefuseDownloadFrom(std::string_view manifestURL, std::string_view url) {
  // The size test comes first because strncasecmp reads five bytes and a string_view need not end
  // in a zero. "https:" does not match, as its fifth character is 's'.
  const bool allowHttp = manifestURL.size() > 5 && strncasecmp(manifestURL.data(), "http:", 5) == 0;
  return RefuseDownload(url, allowHttp);
}

std::optional<std::string> RefuseDownload(std::string_view url, bool allowHttp) {
  const std::string scheme = schemeOf(url);
  if (scheme.empty()) return "no scheme";
  if (scheme != "https" && !(allowHttp && scheme == "http"))
    return fmt::format("scheme \"{}\"", scheme);
  // Lowering the case keeps the length, so the scheme's size plus the colon is also the right
  // offset in the original URL.
  const std::string_view rest = url.substr(scheme.size() + 1);
  const bool hasHost = rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
  const bool clean = std::none_of(rest.begin(), rest.end(), [](char c) {
    // Through unsigned char, UTF-8 bytes from 0x80 up pass; as signed chars they would be negative
    // and count as control characters.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  if (!hasHost || !clean) return fmt::format("malformed \"{}\" URL", scheme);
  return std::nullopt;
}

}  // namespace updater
