/*
 * Cleans version texts and orders them by the runs of ASCII digits in them. NewerThan and
 * ComparableVersion both read a text through numericParts, so what ComparableVersion returns
 * compares like the text it came from. normalizeVersion works apart from them, on outer white
 * space and the v prefix.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include "updater/updater.h"

namespace updater {

namespace {

// Decodes the UTF-8 character starting at s[i]; returns its length, 0 when
// the bytes are not valid UTF-8.
size_t decodeAt(std::string_view s, size_t i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Must come before the loop, which reads up to s[i + n - 1].
  if (n == 0 || i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits. For E3 80 80, n is 3 and the mask 0x0F, so cp
  // goes 3, 0xC0, 0x3000.
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  out = cp;
  return n;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // Leading: decode forward.
  size_t start = 0;
  while (start < s.size()) {
    char32_t c = 0;
    size_t n = decodeAt(s, start, c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: find the start of the last character, at most 4 bytes back.
  while (!s.empty()) {
    size_t begin = s.size() - 1;
    while (begin > 0 && s.size() - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80)
      --begin;
    char32_t c = 0;
    size_t n = decodeAt(s, begin, c);
    // The character must end exactly at the end of s. In a space followed by a stray 0x80, the
    // walk back lands on the space, which decodes to one byte of two, so nothing is cut.
    if (n == 0 || begin + n != s.size() || !isUnicodeSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::string normalizeVersion(std::string_view version) {
  std::string_view v = trimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  if (v.empty() || v == "dev") return "";
  return std::string(v);
}

std::vector<int64_t> numericParts(std::string_view version) {
  std::vector<int64_t> parts;
  size_t i = 0;
  while (i < version.size()) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    int64_t value = 0;
    bool overflow = false;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
      const int digit = version[i] - '0';
      // Tested before multiplying, since signed overflow is undefined. Once the flag is set the
      // loop still consumes the run, so its tail can't become a part of its own.
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    if (!overflow) parts.push_back(value);
  }
  return parts;
}

bool NewerThan(std::string_view latest, std::string_view current) {
  const std::vector<int64_t> a = numericParts(latest);
  const std::vector<int64_t> b = numericParts(current);
  // Without this, "1.0" against "" would be padded with zeros and count as newer.
  if (a.empty() || b.empty()) return false;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // A missing part counts as 0, so "2" equals "2.0.0".
    const int64_t x = i < a.size() ? a[i] : 0;
    const int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string ComparableVersion(std::string_view version) {
  std::string out;
  for (const int64_t part : numericParts(version)) {
    if (!out.empty()) out += '.';
    out += std::to_string(part);
  }
  return out;
}

}  // namespace updater
