// Delivery of one crash report, done in a helper process so the tray never
// loads libcurl: the tray's side and the helper's side of the job.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "errors/error.h"
#include "observability/dsn.h"

namespace observability {

// The header lines of an envelope posted to the endpoint.
std::vector<std::string> EnvelopeHeaders(const DSN& dsn);

// Posts the body with the header lines through a helper; gives the answer's
// HTTP status.
std::expected<long, errors::Error> PostInHelper(const context::Context& ctx, const std::string& url,
                                                const std::vector<std::string>& headers,
                                                std::string_view body,
                                                std::chrono::milliseconds timeout);

// The helper's side: reads the request, posts it, answers with the status.
std::string ServeReport(std::string_view request);

}  // namespace observability
