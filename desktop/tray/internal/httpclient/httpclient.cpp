#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace httpclient {

namespace {

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The answers that the transfer follows when they carry a Location.
bool isFollowedRedirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// What the write callback learns while the body arrives.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  long status = 0;         // of the final answer, once its headers are in
  bool blockHasLocation = false;
  bool endedByUs = false;  // status outside 2xx, or the sink asked to stop
  std::optional<errors::Error> sinkError;
};

// At the end of each header block: a final answer outside 2xx ends the
// transfer before any of its body is read.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) t->blockHasLocation = true;
  if (line != "\r\n" && line != "\n") return length;
  const bool hasLocation = std::exchange(t->blockHasLocation, false);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim answer; the real one follows
  if (hasLocation && isFollowedRedirect(status)) return length;
  t->status = status;
  if (isSuccess(status)) return length;
  t->endedByUs = true;
  return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  auto flow = (*t->sink)(std::string_view(data, length));
  if (!flow) {
    t->sinkError = flow.error();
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

Client::Client(Options options) : options_(std::move(options)) { globalInit(); }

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
  const BodySink ignore = [](std::string_view) -> std::expected<Flow, errors::Error> {
    return Flow::Stop;
  };
  return send(ctx, "POST", url, headers, &body, ignore);
}

std::expected<Response, errors::Error> Client::send(const context::Context& ctx,
                                                    const char* method, const std::string& url,
                                                    const std::vector<std::string>& headers,
                                                    const std::string_view* body,
                                                    const BodySink& sink) const {
  // A URL that doesn't parse is refused before anything is sent.
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return std::unexpected(errors::Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(uc))));

  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(requestError(method, url, "out of memory"));

  std::unique_ptr<curl_slist, SlistFree> headerList;
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(headerList.get(), h.c_str());
    if (next == nullptr) return std::unexpected(requestError(method, url, "out of memory"));
    headerList.release();
    headerList.reset(next);
  }

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.sink = &sink;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.MaxRedirects);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  if (!options_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.CAFile.c_str());

  curl_multi_add_handle(multi.get(), e);
  // A cancel from another thread wakes the wait below at once.
  CURLM* m = multi.get();
  const int wakeHandle = ctx.OnCancel([m] { curl_multi_wakeup(m); });

  std::optional<errors::Error> aborted;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      aborted = requestError(method, url, curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (auto err = ctx.Err()) {
      aborted = requestError(method, url, err->Message());
      break;
    }
    int waitMs = 1000;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - context::Context::Clock::now());
      waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, waitMs));
    }
    curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
  }
  ctx.RemoveOnCancel(wakeHandle);

  CURLcode result = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &pending))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  curl_multi_remove_handle(m, e);

  if (aborted) return std::unexpected(*aborted);
  if (transfer.sinkError) return std::unexpected(*transfer.sinkError);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.endedByUs)) {
    std::string_view reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
    return std::unexpected(requestError(method, url, reason));
  }
  if (transfer.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.status);
  return Response{transfer.status};
}

}  // namespace httpclient
