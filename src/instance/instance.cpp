/*
 * Fetches a server's instance metadata, reads it into InstanceInfo and writes it back out as the
 * preview's reply JSON. fetch_instance asks the server, turns a rejected status into NotAServer
 * and any other transport failure into Unreachable, then hands the body to parse_instance.
 * parse_instance checks the body against a strict schema, then cleans each field before it reaches
 * InstanceInfo. to_reply_json is the last step and only serialises what parse_instance kept.
 */
#include "instance/instance.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "instance/markdown.hpp"
#include "instance/strict_json.hpp"
#include "net/http.hpp"
#include "url/url.hpp"

namespace varnel::instance {
namespace {

struct InstanceBody {
  std::string title;
  std::optional<std::string> short_description;
  std::optional<std::string> thumbnail;
};

bool is_http_url(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://");
}

}  // namespace

std::optional<InstanceInfo> parse_instance(std::string_view origin, std::string_view body) {
  InstanceBody read;
  strict_json::Object schema;
  schema.required_string("title", read.title)
      .string_or_null("short_description", read.short_description)
      .string_or_null("thumbnail", read.thumbnail);
  // A body that breaks the schema, for example one without a string title, is refused as a whole,
  // so partly filled fields in read are never used.
  if (!strict_json::read(body, std::move(schema))) {
    return std::nullopt;
  }
  InstanceInfo info;
  info.origin = origin;
  info.title = std::move(read.title);
  info.description = flatten_markdown(read.short_description.value_or(""));
  // A thumbnail with any other scheme is dropped and image stays empty.
  if (read.thumbnail && is_http_url(*read.thumbnail)) {
    info.image = std::move(read.thumbnail);
  }
  return info;
}

InstanceResult fetch_instance(std::string_view origin) {
  std::string url(origin);
  url += "/api/v1/instance";
  net::GetResult result =
      net::get(net::GetRequest{std::move(url), {200, 200}, std::nullopt, net::kMaxJsonBodyBytes});
  if (std::holds_alternative<net::RejectedStatus>(result)) {
    return InstanceError::NotAServer;
  }
  auto* response = std::get_if<net::Response>(&result);
  if (response == nullptr) {
    return InstanceError::Unreachable;
  }
  // The client completes only http and https exchanges, so this parses.
  const auto final_url = url::parse(response->final_url);
  if (!final_url) {
    return InstanceError::Unreachable;
  }
  // The origin of the final URL after redirects is used, not the origin that was asked.
  auto info = parse_instance(final_url->origin(), response->body);
  if (!info) {
    return InstanceError::NotAServer;
  }
  return *std::move(info);
}

std::string to_reply_json(const InstanceInfo& info) {
  nlohmann::ordered_json reply;
  reply["origin"] = info.origin;
  reply["title"] = info.title;
  reply["description"] = info.description;
  reply["image"] = info.image ? nlohmann::ordered_json(*info.image) : nullptr;
  // Indent -1 gives compact output; the replace handler writes invalid UTF-8 as U+FFFD instead of
  // throwing.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varnel::instance
