/*
 * Renders a CrashReport as a Sentry envelope in a buffer the caller owns: a header line, an item
 * line with the payload's length, and the JSON payload. WriteEnvelope makes the event id, lets
 * payload write each section through Out, and then puts the two lines in front. Out marks a
 * failure instead of writing past its end, and WriteEnvelope then returns 0; only the image list
 * is cut short to fit. Release and environment are file-level state, empty until SetReportContext
 * runs. SignalName and DescribeSignal supply the texts for signal reports.
 */
#include "observability/crash_report.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "logger/breadcrumbs.h"
#include "observability/system_context.h"

namespace observability {

namespace {

// These are pointers, not copies: the strings given to SetReportContext must stay alive and
// unchanged for as long as reports can be written.
const char* reportRelease = "";
const char* reportEnvironment = "";

// Bounds that keep every report well under kMaxReportSize.
constexpr size_t kMaxExceptions = 16;
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxTypeBytes = 512;
constexpr size_t kMaxFunctionBytes = 256;
constexpr size_t kMaxFrames = 128;
constexpr size_t kMaxImages = 128;

// JSON into a fixed buffer; anything past the end sets a flag instead.
class Out {
 public:
  Out(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  size_t Size() const { return size_; }
  bool Failed() const { return failed_; }
  // Goes back to an earlier Size() and clears the failure, so writing can go on after a piece that
  // didn't fit.
  void Truncate(size_t size) {
    size_ = size;
    failed_ = false;
  }

  Out& Raw(const char* text) { return Bytes(text, std::strlen(text)); }
  Out& Bytes(const char* data, size_t n) {
    // The failure sticks, so a short piece can't follow a lost one and leave a hole in the JSON.
    // Subtracting can't wrap, because size_ never passes capacity_.
    if (failed_ || n > capacity_ - size_) {
      failed_ = true;
      return *this;
    }
    std::memcpy(buffer_ + size_, data, n);
    size_ += n;
    return *this;
  }
  Out& Char(char c) { return Bytes(&c, 1); }
  Out& Unsigned(uint64_t value) {
    // The largest uint64_t has 20 digits. They come out lowest first, hence the second loop that
    // writes them in reverse; the do loop makes 0 print as one digit.
    char digits[20];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Char(digits[--n]);
    return *this;
  }
  Out& Signed(int64_t value) {
    if (value < 0) {
      Char('-');
      // Negated as unsigned, because the lowest int64_t has no positive counterpart.
      return Unsigned(0 - static_cast<uint64_t>(value));
    }
    return Unsigned(static_cast<uint64_t>(value));
  }
  // The width must be at most 20, and digits beyond it are lost: with width 2, 7 gives 07 and 123
  // gives 23.
  Out& Padded(uint64_t value, int width) {
    char digits[20];
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    return Bytes(digits, static_cast<size_t>(width));
  }
  Out& HexByte(uint8_t b) {
    static constexpr char kHex[] = "0123456789abcdef";
    Char(kHex[b >> 4]);
    return Char(kHex[b & 15]);
  }
  Out& Hex(uint64_t value) {
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
      const int digit = static_cast<int>((value >> shift) & 15);
      // Skips leading zeros but keeps the last digit, so 0 prints as 0.
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      Char("0123456789abcdef"[digit]);
    }
    return *this;
  }
  // A quoted "0x..." address, as Sentry takes addresses.
  Out& Address(uint64_t value) { return Raw("\"0x").Hex(value).Char('"'); }
  // A JSON string of at most maxBytes of text; invalid UTF-8 becomes U+FFFD.
  Out& String(const char* text, size_t maxBytes = kMaxTextBytes) {
    Char('"');
    // A null text is written as an empty string.
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    size_t used = 0;
    while (*p != 0 && used < maxBytes) {
      const unsigned char c = *p;
      if (c < 0x80) {
        if (c == '"' || c == '\\') {
          Char('\\').Char(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
          Raw("\\u00").HexByte(c);
        } else {
          Char(static_cast<char>(c));
        }
        ++p;
        ++used;
        continue;
      }
      const size_t length = sequenceLength(p);
      if (length == 0) {
        Raw("\\ufffd");
        ++p;
        // Counts the three bytes U+FFFD takes in UTF-8, though only one input byte was used.
        used += 3;
        continue;
      }
      // Stops before a character that would cross the limit, so none is cut in half.
      if (used + length > maxBytes) break;
      Bytes(reinterpret_cast<const char*>(p), length);
      p += length;
      used += length;
    }
    return Char('"');
  }

 private:
  // The length of a well-formed UTF-8 sequence at p, or 0.
  static size_t sequenceLength(const unsigned char* p) {
    const unsigned char c = p[0];
    size_t n = 0;
    uint32_t min = 0;
    // The bytes c0 and c1 could only begin overlong forms, and those above f4 only codes past
    // U+10FFFF. A stray continuation byte is refused here too.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4, min = 0x10000;
    } else {
      return 0;
    }
    // Keeps the payload bits of the first byte. For e2 82 ac, n is 3 and the mask 0x0f, leaving 2;
    // the next bytes make it 0x82 and then 0x20ac, the euro sign.
    uint32_t code = c & (0x7f >> n);
    for (size_t i = 1; i < n; ++i) {
      // The closing NUL is no continuation byte, so a sequence cut off by the end of the text
      // stops here without reading past it.
      if ((p[i] & 0xc0) != 0x80) return 0;
      code = (code << 6) | (p[i] & 0x3f);
    }
    // Refuses overlong forms, such as e0 80 80 for code 0, as well as surrogates and codes past
    // the Unicode range.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return n;
  }

  char* buffer_;
  size_t capacity_;
  size_t size_ = 0;
  bool failed_ = false;
};

// Writes 32 hex digits and a NUL, so out needs 33 bytes. If the kernel gives no random bytes, the
// clock and the process id seed a simple generator instead.
void newEventID(char* out) {
  uint8_t bytes[16] = {};
  if (::syscall(SYS_getrandom, bytes, sizeof bytes, 0) != static_cast<long>(sizeof bytes)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                    static_cast<uint64_t>(::getpid()) << 48;
    for (uint8_t& b : bytes) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      b = static_cast<uint8_t>(seed >> 56);
    }
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 1
  Out id(out, 32);
  for (uint8_t b : bytes) id.HexByte(b);
  out[32] = '\0';
}

// A moment as RFC 3339 in UTC with microseconds.
void timestampOf(Out& out, int64_t seconds, int64_t microseconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division rounds toward zero, so moments before 1970 need a correction: -1 second gives day -1
  // and 86399 seconds, which is 23:59:59 on 1969-12-31.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months are counted from March as 0. Day 306 gives mp 10 and day 1, so January; since January
  // and February belong to the next civil year, the year is 369 + 1600 + 1 = 1970.
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2);
  const auto field = [&out](int64_t value, int width, char after) {
    out.Padded(static_cast<uint64_t>(value), width).Char(after);
  };
  out.Char('"');
  field(year, 4, '-');
  field(month, 2, '-');
  field(day, 2, 'T');
  field(rest / 3600, 2, ':');
  field(rest / 60 % 60, 2, ':');
  field(rest % 60, 2, '.');
  out.Padded(static_cast<uint64_t>(microseconds), 6).Raw("Z\"");
}

// Now as RFC 3339 in UTC with microseconds.
void timestamp(Out& out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timestampOf(out, now.tv_sec, now.tv_nsec / 1000);
}

// The system, the program and the process, as Sentry's contexts and tags.
void contexts(Out& out) {
  const SystemContext& system = System();
  out.Raw(",\"contexts\":{\"os\":{\"name\":\"Linux\",\"version\":").String(system.KernelRelease);
  out.Raw(",\"kernel_version\":").String(system.KernelRelease);
  out.Raw(",\"distribution_name\":").String(system.DistributionName);
  out.Raw(",\"distribution_version\":").String(system.DistributionVersion);
  out.Raw(",\"distribution_pretty_name\":").String(system.DistributionPretty);
  out.Raw("},\"app\":{\"app_start_time\":").String(system.StartTime);
  out.Raw(",\"app_version\":").String(reportRelease);
  out.Raw("},\"device\":{\"arch\":").String(system.Machine).Raw("}}");
  out.Raw(",\"tags\":{\"process\":").String(system.Process).Char('}');
}

// The lines logged before the crash, oldest first.
logger::Breadcrumb crumbs[logger::kBreadcrumbs];

void breadcrumbs(Out& out) {
  const size_t count = logger::ReadBreadcrumbs(crumbs, logger::kBreadcrumbs);
  out.Raw(",\"breadcrumbs\":{\"values\":[");
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.Char(',');
    out.Raw("{\"timestamp\":");
    timestampOf(out, crumbs[i].Seconds, crumbs[i].Microseconds);
    out.Raw(",\"category\":").String(crumbs[i].Category, sizeof crumbs[i].Category);
    out.Raw(",\"level\":\"info\",\"message\":").String(crumbs[i].Message, logger::kBreadcrumbBytes);
    out.Char('}');
  }
  out.Raw("]}");
}

void mechanism(Out& out, const CrashReport& report) {
  out.Raw("\"mechanism\":{\"type\":").String(report.Mechanism);
  out.Raw(",\"handled\":").Raw(report.Handled ? "true" : "false");
  // Signal is 0 in reports of exceptions, which then carry no signal details.
  if (report.Signal != 0) {
    out.Raw(",\"synthetic\":true,\"meta\":{\"signal\":{\"number\":").Signed(report.Signal);
    out.Raw(",\"code\":")
        .Signed(report.SignalCode)
        .Raw(",\"name\":")
        .String(SignalName(report.Signal));
    out.Raw("}}");
  }
  out.Char('}');
}

// The frames, outermost first as Sentry orders them. Innermost frames are
// the ones kept when there are too many.
void stacktrace(Out& out, const CrashReport& report) {
  const size_t count = report.FrameCount < kMaxFrames ? report.FrameCount : kMaxFrames;
  // Return addresses point past their calls: all are, but for the
  // instruction a signal interrupted.
  const bool exactFirst = count > 0 && report.Frames[0].Exact;
  out.Raw("\"stacktrace\":{\"instruction_addr_adjustment\":")
      .Raw(exactFirst ? "\"all_but_first\"" : "\"all\"")
      .Raw(",\"frames\":[");
  char function[kMaxFunctionBytes];
  // Frames[0] is the innermost and is written last. The test comes before the decrement, so the
  // unsigned index runs 2, 1, 0 for three frames and never wraps inside the body.
  for (size_t i = count; i-- > 0;) {
    const native::Frame& frame = report.Frames[i];
    out.Raw("{\"instruction_addr\":").Address(frame.Address);
    if (native::FunctionName(frame, function, sizeof function))
      out.Raw(",\"function\":").String(function, kMaxFunctionBytes);
    out.Raw(i == 0 ? "}" : "},");
  }
  out.Raw("]}");
}

// Sentry's debug id of an ELF object: the first 16 bytes of its build id
// as a little-endian GUID.
void debugID(Out& out, const uint8_t* id, size_t size) {
  // An id shorter than 16 bytes is filled up with zeros.
  uint8_t b[16] = {};
  std::memcpy(b, id, size < 16 ? size : 16);
  // The first three GUID fields have their bytes reversed: an id that begins 01 02 03 04 05 06 07
  // 08 prints as 04030201-0605-0807.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  out.Char('"');
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.Char('-');
    out.HexByte(b[kOrder[i]]);
  }
  out.Char('"');
}

struct ImageList {
  Out* out;
  size_t count;
  size_t limit;  // where the list must end, so the report still closes
};

// Called for each loaded object. An entry that doesn't fit is removed whole, with its comma, so
// the list remains valid JSON.
void image(const native::Image& image, void* context) {
  auto* list = static_cast<ImageList*>(context);
  Out& out = *list->out;
  if (list->count >= kMaxImages) return;
  const size_t before = out.Size();
  if (list->count > 0) out.Char(',');
  char file[1024];
  logger::HideHome(image.File, logger::Home(), file, sizeof file);
  out.Raw("{\"type\":\"elf\",\"code_file\":").String(file, sizeof file);
  out.Raw(",\"image_addr\":").Address(image.Address).Raw(",\"image_size\":").Unsigned(image.Size);
  if (image.BuildIDSize > 0) {
    out.Raw(",\"code_id\":\"");
    for (size_t i = 0; i < image.BuildIDSize && i < 64; ++i) out.HexByte(image.BuildID[i]);
    out.Raw("\",\"debug_id\":");
    debugID(out, image.BuildID, image.BuildIDSize);
  }
  out.Char('}');
  if (out.Failed() || out.Size() > list->limit) {
    out.Truncate(before);
    // A full count makes each later call return at the top, since the callback has no result with
    // which to end the walk.
    list->count = kMaxImages;  // no room for more
    return;
  }
  ++list->count;
}

void payload(Out& out, const CrashReport& report, const char* eventID) {
  const size_t closing = 64;  // what the report needs after the images
  out.Raw("{\"event_id\":\"").Raw(eventID).Raw("\",\"timestamp\":");
  timestamp(out);
  out.Raw(",\"platform\":\"native\",\"level\":").String(report.Level);
  out.Raw(",\"release\":").String(reportRelease).Raw(",\"environment\":").String(reportEnvironment);
  contexts(out);
  const size_t exceptions =
      report.ExceptionCount < kMaxExceptions ? report.ExceptionCount : kMaxExceptions;
  // The outermost exceptions are kept when the chain is too long.
  const size_t first = report.ExceptionCount - exceptions;
  if (exceptions > 0) {
    out.Raw(",\"exception\":{\"values\":[");
    // The last entries are the ones kept: of 20 exceptions, indexes 4 to 19 are written. Only the
    // final one gets the stack trace.
    for (size_t i = first; i < report.ExceptionCount; ++i) {
      const ExceptionValue& e = report.Exceptions[i];
      out.Raw("{\"type\":").String(e.Type, kMaxTypeBytes).Raw(",\"value\":").String(e.Value);
      out.Raw(",\"thread_id\":").Signed(report.ThreadID).Char(',');
      mechanism(out, report);
      const bool last = i + 1 == report.ExceptionCount;
      if (last) {
        out.Char(',');
        stacktrace(out, report);
      }
      out.Raw(last ? "}" : "},");
    }
    out.Raw("]}");
  } else {
    out.Raw(",\"message\":{\"formatted\":").String(report.Message).Char('}');
  }
  out.Raw(",\"threads\":{\"values\":[{\"id\":").Signed(report.ThreadID);
  out.Raw(",\"name\":").String(report.ThreadName, 64).Raw(",\"crashed\":true,\"current\":true");
  // Without an exception to hold it, the stack trace goes to the thread, so it appears once in
  // either case.
  if (exceptions == 0) {
    out.Char(',');
    stacktrace(out, report);
  }
  out.Raw("}]}");
  breadcrumbs(out);
  out.Raw(",\"debug_meta\":{\"images\":[");
  // In a buffer of exactly kMaxReportSize the body may take kMaxReportSize - 193 bytes, while the
  // list ends at kMaxReportSize - 576. That leaves 383 bytes for the closing brackets.
  ImageList list{.out = &out, .count = 0, .limit = kMaxReportSize - closing - 512};
  // Skipped after an earlier overflow: image() may call Truncate, which clears the failure, and a
  // report with a missing piece would then pass as complete.
  if (!out.Failed()) native::ForEachImage(image, &list);
  out.Raw("]}}");
}

}  // namespace

void SetReportContext(const char* release, const char* environment) {
  reportRelease = release;
  reportEnvironment = environment;
}

// Returns the envelope's size, or 0 when it doesn't fit. The event id is set in both cases, and
// eventID needs 33 bytes.
size_t WriteEnvelope(const CrashReport& report, char* out, size_t capacity, char* eventID) {
  newEventID(eventID);
  // The payload goes after room for the two header lines, which need its
  // length, and moves down once they are written.
  constexpr size_t kHeaderRoom = 192;
  // Past this check the limit is at least 1, so limit - 1 below can't wrap.
  if (capacity <= kHeaderRoom) return 0;
  const size_t limit =
      capacity - kHeaderRoom < kMaxReportSize ? capacity - kHeaderRoom : kMaxReportSize;
  Out body(out + kHeaderRoom, limit - 1);
  payload(body, report, eventID);
  if (body.Failed()) return 0;
  body.Char('\n');
  char header[kHeaderRoom];
  Out head(header, sizeof header);
  head.Raw("{\"event_id\":\"").Raw(eventID).Raw("\",\"sent_at\":");
  timestamp(head);
  // The length leaves out the newline that ends the payload.
  head.Raw("}\n{\"type\":\"event\",\"length\":").Unsigned(body.Size() - 1).Raw("}\n");
  if (head.Failed()) return 0;
  std::memcpy(out, header, head.Size());
  // The header lines fill at most kHeaderRoom bytes, so copying them didn't touch the payload. Its
  // old and new places may overlap, which memcpy doesn't allow.
  std::memmove(out + head.Size(), out + kHeaderRoom, body.Size());
  return head.Size() + body.Size();
}

namespace {

struct SignalText {
  int signal;
  const char* name;
  const char* description;
};
constexpr SignalText kSignalTexts[] = {
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGTRAP, "SIGTRAP", "Trace/breakpoint trap"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
};

const SignalText* signalText(int signal) {
  for (const SignalText& t : kSignalTexts)
    if (t.signal == signal) return &t;
  return nullptr;
}

}  // namespace

const char* SignalName(int signal) {
  const SignalText* t = signalText(signal);
  // An unknown signal gives an empty string, not null, so the result can be written as it is.
  return t ? t->name : "";
}

void DescribeSignal(const siginfo_t& info, char* out, size_t size) {
  if (size == 0) return;
  // Holds back one byte for the NUL.
  Out text(out, size - 1);
  const int signal = info.si_signo;
  const SignalText* known = signalText(signal);
  text.Raw(known ? known->description : "");
  // Faults of an instruction carry the address it touched; a signal sent by
  // a process (si_code 0 or below) carries none.
  const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
  if (fault && info.si_code > 0) {
    text.Raw(" at address 0x").Hex(reinterpret_cast<uintptr_t>(info.si_addr));
  }
  // A text that doesn't fit becomes empty, so no shortened address can be taken for a real one.
  out[text.Failed() ? 0 : text.Size()] = '\0';
}

}  // namespace observability
