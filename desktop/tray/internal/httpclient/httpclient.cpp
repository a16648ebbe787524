/*
 * Sends one HTTP request per call and streams the body to a sink. Get and Post share send, which
 * sets up an easy handle, drives it through a multi handle so that a cancel or deadline can
 * interrupt the wait, and turns the result into a Response or an error. onHeader and onBody run
 * inside multi_perform and report through a shared Transfer: returning 0 ends the transfer, and
 * the fields they set tell send why.
 */
#include "httpclient/httpclient.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "httpclient/curl_api.h"

namespace httpclient {

namespace {

// Owning handles; the library stays loaded for the whole process.
struct EasyCleanup {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct MultiCleanup {
  const CurlApi* api;
  void operator()(CURLM* m) const { api->multi_cleanup(m); }
};
struct SlistFree {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
struct UrlCleanup {
  const CurlApi* api;
  void operator()(CURLU* u) const { api->url_cleanup(u); }
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The answers that the transfer follows when they carry a Location.
bool isFollowedRedirect(long status) {
  // 304, 305 and 306 are absent, so onHeader takes them as final answers even with a Location.
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// What the write callback learns while the body arrives.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  long status = 0;       // of the final answer, once its headers are in
  std::string location;  // of the header block being read
  bool blockHasLocation = false;
  bool endedByUs = false;                 // status outside 2xx, or the sink asked to stop
  std::optional<errors::Error> ownError;  // from the sink, or a refused redirect
};

bool hasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         strncasecmp(url.data(), scheme.data(), scheme.size()) == 0;
}

// A redirect may not leave TLS: an https answer whose Location names plain
// http ends the transfer before it is followed. A Location without a scheme
// keeps the current one.
bool isDowngrade(const Transfer& t) {
  // This is the URL of the current hop, so in a chain of redirects each is judged against the one
  // before it.
  const char* from = nullptr;
  t.api->easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &from);
  return from != nullptr && hasScheme(from, "https") && hasScheme(t.location, "http");
}

// At the end of each header block: a final answer outside 2xx ends the
// transfer before any of its body is read.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->blockHasLocation = true;
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // The line ending stays on the value, which does no harm because only the scheme at its start
    // is examined.
    t->location = value;
  }
  if (line != "\r\n" && line != "\n") return length;
  // One transfer can bring several header blocks, so the mark is cleared at each blank line;
  // otherwise a redirect's Location would count for the answer after it.
  const bool hasLocation = std::exchange(t->blockHasLocation, false);
  long status = 0;
  t->api->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim answer; the real one follows
  // A 302 without a Location has nowhere to go and falls through as a final answer outside 2xx.
  if (hasLocation && isFollowedRedirect(status)) {
    if (!isDowngrade(*t)) return length;
    t->ownError = errors::Error("redirect from https to http refused");
    return 0;
  }
  t->status = status;
  if (isSuccess(status)) return length;
  // Returning 0 makes libcurl report a write error; this mark lets send recognise it as a normal
  // end, so a 404 gives a Response with status 404.
  t->endedByUs = true;
  return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  // The sink gets the body in pieces, already decompressed, and must copy what it keeps: the
  // buffer belongs to libcurl.
  auto flow = (*t->sink)(std::string_view(data, length));
  if (!flow) {
    t->ownError = flow.error();
    return 0;
  }
  if (*flow == Flow::Stop) {
    t->endedByUs = true;
    return 0;
  }
  return length;
}

errors::Error requestError(const char* method, const std::string& url, std::string_view reason) {
  return errors::Error(fmt::format("{} {}: {}", method, url, reason));
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {}

std::expected<Response, errors::Error> Client::Get(const context::Context& ctx,
                                                   const std::string& url,
                                                   const std::vector<std::string>& headers,
                                                   const BodySink& sink) const {
  return send(ctx, "GET", url, headers, nullptr, sink);
}

std::expected<Response, errors::Error> Client::Post(const context::Context& ctx,
                                                    const std::string& url,
                                                    const std::vector<std::string>& headers,
                                                    std::string_view body) const {
  // The status is recorded before any body arrives, so stopping at the first piece still lets Post
  // report it.
  const BodySink ignore = [](std::string_view) -> std::expected<Flow, errors::Error> {
    return Flow::Stop;
  };
  return send(ctx, "POST", url, headers, &body, ignore);
}

std::expected<Response, errors::Error> Client::send(const context::Context& ctx, const char* method,
                                                    const std::string& url,
                                                    const std::vector<std::string>& headers,
                                                    const std::string_view* body,
                                                    const BodySink& sink) const {
  auto loaded = Curl();
  if (!loaded) return std::unexpected(requestError(method, url, loaded.error().Message()));
  const CurlApi* api = *loaded;

  // A URL that doesn't parse is refused before anything is sent.
  std::unique_ptr<CURLU, UrlCleanup> parsed(api->url(), UrlCleanup{api});
  if (CURLUcode uc = api->url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return std::unexpected(
        errors::Error(fmt::format("parse \"{}\": {}", url, api->url_strerror(uc))));

  std::unique_ptr<CURL, EasyCleanup> easy(api->easy_init(), EasyCleanup{api});
  std::unique_ptr<CURLM, MultiCleanup> multi(api->multi_init(), MultiCleanup{api});
  if (!easy || !multi) return std::unexpected(requestError(method, url, "out of memory"));

  // libcurl keeps the pointer without copying the list, so the list must live until the transfer
  // ends.
  std::unique_ptr<curl_slist, SlistFree> headerList(nullptr, SlistFree{api});
  for (const std::string& h : headers) {
    curl_slist* next = api->slist_append(headerList.get(), h.c_str());
    if (next == nullptr) return std::unexpected(requestError(method, url, "out of memory"));
    // Appending to a non-empty list returns the same head, so a reset without this release would
    // free the list it is about to own. On failure the old list is still owned and gets freed.
    headerList.release();
    headerList.reset(next);
  }

  Transfer transfer;
  transfer.api = api;
  transfer.easy = easy.get();
  transfer.sink = &sink;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  // Every option must take: a libcurl that lacks one (the protocol limits
  // among them) must not quietly drop a rule.
  CURLcode optionResult = CURLE_OK;
  const char* failedOption = nullptr;
  // After the first failure the remaining calls do nothing, which preserves the name to report.
  // libcurl takes the value as a variadic argument, so its type must match the option exactly: 1L,
  // not 1.
  auto set = [&](const char* name, CURLoption option, auto value) {
    if (optionResult != CURLE_OK) return;
    optionResult = api->easy_setopt(e, option, value);
    if (optionResult != CURLE_OK) failedOption = name;
  };
  set("URL", CURLOPT_URL, url.c_str());
  // The body is not copied either, so the caller's bytes must stay valid until send returns. The
  // explicit size allows NUL bytes and a view without a terminator.
  if (body != nullptr) {
    set("POSTFIELDS", CURLOPT_POSTFIELDS, body->data());
    set("POSTFIELDSIZE_LARGE", CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    set("HTTPGET", CURLOPT_HTTPGET, 1L);
  }
  set("HTTPHEADER", CURLOPT_HTTPHEADER, headerList.get());
  set("PROTOCOLS_STR", CURLOPT_PROTOCOLS_STR, "http,https");
  set("REDIR_PROTOCOLS_STR", CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set("FOLLOWLOCATION", CURLOPT_FOLLOWLOCATION, 1L);
  set("MAXREDIRS", CURLOPT_MAXREDIRS, options_.MaxRedirects);
  set("ACCEPT_ENCODING", CURLOPT_ACCEPT_ENCODING, "gzip");
  set("TIMEOUT_MS", CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  set("NOSIGNAL", CURLOPT_NOSIGNAL, 1L);
  set("SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER, 1L);
  set("SSL_VERIFYHOST", CURLOPT_SSL_VERIFYHOST, 2L);
  set("ERRORBUFFER", CURLOPT_ERRORBUFFER, errorBuffer);
  set("WRITEFUNCTION", CURLOPT_WRITEFUNCTION, onBody);
  set("WRITEDATA", CURLOPT_WRITEDATA, &transfer);
  set("HEADERFUNCTION", CURLOPT_HEADERFUNCTION, onHeader);
  set("HEADERDATA", CURLOPT_HEADERDATA, &transfer);
  // Without a CAFile libcurl uses its default certificate bundle; verification stays on in both
  // cases.
  if (!options_.CAFile.empty()) set("CAINFO", CURLOPT_CAINFO, options_.CAFile.c_str());
  if (optionResult != CURLE_OK)
    return std::unexpected(requestError(
        method, url,
        fmt::format("set option {}: {}", failedOption, api->easy_strerror(optionResult))));

  api->multi_add_handle(multi.get(), e);
  // A cancel from another thread wakes the wait below at once.
  CURLM* m = multi.get();
  // multi_wakeup may be called from another thread, and a wake-up that comes before the poll makes
  // the next poll return at once. The callback holds a raw pointer, so it is removed before the
  // multi handle is destroyed.
  const int wakeHandle = ctx.OnCancel([api, m] { api->multi_wakeup(m); });

  std::optional<errors::Error> aborted;
  for (;;) {
    int running = 0;
    CURLMcode mc = api->multi_perform(m, &running);
    if (mc != CURLM_OK) {
      aborted = requestError(method, url, api->multi_strerror(mc));
      break;
    }
    // Tested before the context, so a transfer that has just finished counts even if a cancel
    // arrives at the same moment.
    if (running == 0) break;
    if (auto err = ctx.Err()) {
      aborted = requestError(method, url, err->Message());
      break;
    }
    int waitMs = 1000;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - context::Context::Clock::now());
      // The cast drops fractions, so one is added: with 0.4 ms left the wait is 1 ms instead of a
      // busy loop of zero waits. With 5 s left it is capped at 1000, and past the deadline it is
      // 0.
      waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, waitMs));
    }
    api->multi_poll(m, nullptr, 0, waitMs, nullptr);
  }
  ctx.RemoveOnCancel(wakeHandle);

  CURLcode result = CURLE_OK;
  int pending = 0;
  // The result is copied out here because the message does not survive removing the handle.
  while (CURLMsg* msg = api->multi_info_read(m, &pending))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  api->multi_remove_handle(m, e);

  // The specific errors go first: a refused redirect or a failing sink would otherwise show up
  // only as libcurl's write error.
  if (aborted) return std::unexpected(*aborted);
  if (transfer.ownError) return std::unexpected(*transfer.ownError);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.endedByUs)) {
    // The buffer often holds more detail than the generic text; it starts zeroed, so an empty one
    // means libcurl wrote nothing.
    std::string_view reason = errorBuffer[0] ? errorBuffer : api->easy_strerror(result);
    return std::unexpected(requestError(method, url, reason));
  }
  if (transfer.status == 0) api->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.status);
  return Response{transfer.status};
}

}  // namespace httpclient
