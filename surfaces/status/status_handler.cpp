#include "surfaces/status/status_handler.hpp"

#include <sstream>
#include <string_view>

#include <boost/beast/http/write.hpp>

namespace lofthaven {

namespace http = boost::beast::http;

namespace {

constexpr unsigned HTTP_1_0 = 10;

StatusResponse empty_response(http::status status) {
  StatusResponse response{status, HTTP_1_0};
  return response;
}

}  // namespace

void StatusHandler::cors(StatusResponse& response) {
  response.insert(http::field::access_control_allow_origin, "*");
  response.insert(http::field::cache_control, "no-store");
}

StatusResponse StatusHandler::handle(const StatusRequest& request) const {
  if (request.method() == http::verb::options) {
    auto response = empty_response(http::status::no_content);
    cors(response);
    response.insert(http::field::access_control_allow_methods, "GET, OPTIONS");
    response.insert(http::field::access_control_allow_headers, "*");
    return response;
  }
  if (request.method() != http::verb::get) {
    return standard_error(http::status::not_implemented, request.method() == http::verb::head);
  }

  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  std::string body;
  if (path == "/" || path == "/status") {
    body = status_json(record_->snapshot());
  } else if (path == "/shots") {
    body = shots_json(record_->shots_newest_first());
  } else if (path == "/simulator") {
    body = simulator_json(record_->simulator());
  } else {
    auto response = empty_response(http::status::not_found);
    cors(response);
    return response;
  }

  auto response = empty_response(http::status::ok);
  response.body() = std::move(body);
  response.insert(http::field::content_type, "application/json");
  response.insert(http::field::content_length, std::to_string(response.body().size()));
  cors(response);
  return response;
}

StatusResponse standard_error(http::status status, bool head_request) {
  auto response = empty_response(status);
  std::string body = std::to_string(static_cast<unsigned>(status));
  body += ' ';
  body += http::obsolete_reason(status);
  body += '\n';
  response.insert(http::field::content_type, "text/plain; charset=utf-8");
  response.insert(http::field::content_length, std::to_string(body.size()));
  if (!head_request) {
    response.body() = std::move(body);
  }
  return response;
}

std::string wire_bytes(const StatusResponse& response) {
  std::ostringstream out;
  out << response;
  return std::move(out).str();
}

}  // namespace lofthaven
