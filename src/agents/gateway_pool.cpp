#include "agents/gateway_pool.hpp"

#include <optional>
#include <variant>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace palaverly::agents {
namespace {

using base::JsonKind;
using base::JsonView;

constexpr std::string_view kNoTextReply = "[completed, no text reply]";

AgentReply failure(std::string message) { return AgentReply{{}, std::move(message)}; }

// One choice of the response as far as we read it: its message's content.
struct Choice {
  std::string content;
};

using Choices = std::vector<Choice>;
// A decoded value, or the short reason it does not decode.
template <class T>
using Decoded = std::variant<T, std::string>;

// Members are read in document order: a repeated key overrides what came before, a repeated
// object is merged into the earlier one member by member, and null leaves a value as it was.
std::optional<std::string> decodeMessage(JsonView message, Choice& choice) {
  if (message.isNull()) return std::nullopt;
  if (message.kind() != JsonKind::object) return "message is not an object";
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (!base::jsonKeyMatches(message.memberName(i), "content")) continue;
    JsonView content = message.memberValue(i);
    if (content.isNull()) continue;
    if (content.kind() != JsonKind::string) return "content is not a string";
    choice.content = std::string(content.string());
  }
  return std::nullopt;
}

Decoded<Choice> decodeChoice(JsonView value) {
  Choice choice;
  if (value.isNull()) return choice;
  if (value.kind() != JsonKind::object) return "choice is not an object";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!base::jsonKeyMatches(value.memberName(i), "message")) continue;
    if (auto reason = decodeMessage(value.memberValue(i), choice)) return *reason;
  }
  return choice;
}

Decoded<Choices> decodeChoices(JsonView value) {
  Choices choices;
  if (value.isNull()) return choices;
  if (value.kind() != JsonKind::array) return "choices is not an array";
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto choice = decodeChoice(value.element(i));
    if (auto* reason = std::get_if<std::string>(&choice)) return std::move(*reason);
    choices.push_back(std::move(std::get<Choice>(choice)));
  }
  return choices;
}

Decoded<Choices> decodeResponse(std::string_view body) {
  auto document = base::JsonDocument::parse(body, base::JsonExtent::wholeText);
  if (!document) return "invalid JSON";
  JsonView root = document->root();
  Choices choices;
  if (root.isNull()) return choices;
  if (root.kind() != JsonKind::object) return "response is not an object";
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!base::jsonKeyMatches(root.memberName(i), "choices")) continue;
    auto decoded = decodeChoices(root.memberValue(i));
    if (auto* reason = std::get_if<std::string>(&decoded)) return std::move(*reason);
    // A null "choices" empties the list read so far (unlike null inside a choice, which keeps
    // what was there).
    choices = std::move(std::get<Choices>(decoded));
  }
  return choices;
}

AgentReply replyFromResult(base::HttpClientResult result) {
  if (!result) {
    auto* error = &result.error();
    switch (error->stage) {
      case base::HttpClientFailure::request:
        return failure(std::move(error->message));
      case base::HttpClientFailure::exchange:
        return failure("http: " + error->message);
      case base::HttpClientFailure::body:
        return failure("read body: " + error->message);
    }
  }
  auto& response = *result;
  if (response.status != 200) return failure("http " + std::to_string(response.status) + ": " + response.body);
  return decodeGatewayReply(response.body);
}

}  // namespace

AgentReply decodeGatewayReply(std::string_view body) {
  auto decoded = decodeResponse(body);
  if (auto* reason = std::get_if<std::string>(&decoded)) return failure("parse: " + *reason);
  const auto& choices = std::get<Choices>(decoded);
  if (choices.empty() || choices.front().content.empty()) return AgentReply{std::string(kNoTextReply), std::nullopt};
  return AgentReply{choices.front().content, std::nullopt};
}

GatewayPool::GatewayPool(base::HttpFetch fetch, std::chrono::milliseconds timeout)
    : fetch_(std::move(fetch)), timeout_(timeout) {}

void GatewayPool::registerGateway(const std::string& host, GatewayConfig cfg) {
  auto entry = std::make_shared<const GatewayConfig>(std::move(cfg));
  std::lock_guard lock(mu_);
  gateways_[host] = std::move(entry);
}

std::shared_ptr<const GatewayConfig> GatewayPool::get(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto found = gateways_.find(host);
  return found == gateways_.end() ? nullptr : found->second;
}

boost::asio::awaitable<AgentReply> GatewayPool::callAgent(std::string host, std::string agentId, std::string message,
                                                          std::string session, std::string imageDataUrl) const {
  auto cfg = get(host);
  if (!cfg) co_return failure("no gateway configured for host " + host);

  base::HttpClientRequest request;
  request.method = "POST";
  request.url = cfg->url + "/v1/chat/completions";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg->token}};
  request.body = gatewayRequestBody(agentId, message, session, imageDataUrl);
  // The image is in the body now; thousands of calls may wait at once, so its copy goes.
  std::string().swap(imageDataUrl);
  std::string().swap(message);

  auto result = co_await fetch_(std::move(request), timeout_);
  co_return replyFromResult(std::move(result));
}

std::string gatewayRequestBody(std::string_view agentId, std::string_view prompt, std::string_view session,
                               std::string_view imageDataUrl) {
  std::string body;
  body.reserve(agentId.size() + prompt.size() + session.size() + imageDataUrl.size() + 192);
  body += R"({"messages":[{"content":)";
  if (imageDataUrl.empty()) {
    base::appendJsonString(body, prompt);
  } else {
    body += R"([{"text":)";
    base::appendJsonString(body, prompt);
    body += R"(,"type":"text"},{"image_url":{"url":)";
    base::appendJsonString(body, imageDataUrl);
    body += R"(},"type":"image_url"}])";
  }
  body += R"(,"role":"user"}],"model":)";
  base::appendJsonString(body, "openclaw:" + std::string(agentId));
  body += R"(,"user":)";
  base::appendJsonString(body, session);
  body += '}';
  return body;
}

}  // namespace palaverly::agents
