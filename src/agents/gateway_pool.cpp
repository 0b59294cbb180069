#include "agents/gateway_pool.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "agents/event_stream.hpp"
#include "base/ascii.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/metrics.hpp"

namespace palaverly::agents {
namespace {

using base::JsonKind;
using base::JsonView;

constexpr std::string_view kNoTextReply = "[completed, no text reply]";

// One choice of the response as far as we read it: its message's content.
struct Choice {
  std::string content;
};

using Choices = std::vector<Choice>;
// A decoded value, or the short reason it does not decode.
template <class T>
using Decoded = base::Result<T>;

// Members are read in document order: a repeated key overrides what came before, a repeated
// object is merged into the earlier one member by member, and null leaves a value as it was.
base::Result<void> decodeMessage(JsonView message, Choice& choice) {
  if (message.isNull()) return {};
  if (message.kind() != JsonKind::object) return base::failure("message is not an object");
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (!base::jsonKeyMatches(message.memberName(i), "content")) continue;
    JsonView content = message.memberValue(i);
    if (content.isNull()) continue;
    if (content.kind() != JsonKind::string) return base::failure("content is not a string");
    choice.content = std::string(content.string());
  }
  return {};
}

Decoded<Choice> decodeChoice(JsonView value) {
  Choice choice;
  if (value.isNull()) return choice;
  if (value.kind() != JsonKind::object) return base::failure("choice is not an object");
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!base::jsonKeyMatches(value.memberName(i), "message")) continue;
    if (auto decoded = decodeMessage(value.memberValue(i), choice); !decoded) return std::move(decoded).error();
  }
  return choice;
}

Decoded<Choices> decodeChoices(JsonView value) {
  Choices choices;
  if (value.isNull()) return choices;
  if (value.kind() != JsonKind::array) return base::failure("choices is not an array");
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto choice = decodeChoice(value.element(i));
    if (!choice) return std::move(choice).error();
    choices.push_back(std::move(*choice));
  }
  return choices;
}

Decoded<Choices> decodeResponse(std::string_view body) {
  auto document = base::JsonDocument::parse(body, base::JsonExtent::wholeText);
  if (!document) return base::failure("invalid JSON");
  JsonView root = document->root();
  Choices choices;
  if (root.isNull()) return choices;
  if (root.kind() != JsonKind::object) return base::failure("response is not an object");
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!base::jsonKeyMatches(root.memberName(i), "choices")) continue;
    auto decoded = decodeChoices(root.memberValue(i));
    if (!decoded) return std::move(decoded).error();
    // A null "choices" empties the list read so far (unlike null inside a choice, which keeps
    // what was there).
    choices = std::move(*decoded);
  }
  return choices;
}

// A 200 answer whose Content-Type is text/event-stream is read as a stream; anything else, a
// plain JSON body among them, as an ordinary answer.
bool isEventStream(const base::HttpClientResponse& response) {
  if (response.status != 200) return false;
  for (const auto& [name, value] : response.headers) {
    if (!base::equalsIgnoringAsciiCase(name, "Content-Type")) continue;
    std::string_view type = std::string_view(value).substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return base::equalsIgnoringAsciiCase(type, "text/event-stream");
  }
  return false;
}

// What a streamed call has read so far; shared between the body callback and the call.
struct StreamRead {
  EventStreamReader reader;
  base::Result<void> state;  // the reader's first failure
  std::size_t told = 0;      // bytes of text the caller has been told
};

AgentReply replyFromResult(base::HttpClientResult result) {
  if (!result) {
    auto* error = &result.error();
    switch (error->stage) {
      case base::HttpClientFailure::request:
        return base::failure(std::move(error->message));
      case base::HttpClientFailure::exchange:
        return base::failure("http: " + error->message);
      case base::HttpClientFailure::body:
        return base::failure("read body: " + error->message);
    }
  }
  auto& response = *result;
  if (response.status != 200) return base::failure("http " + std::to_string(response.status) + ": " + response.body);
  return decodeGatewayReply(response.body);
}

}  // namespace

AgentReply decodeGatewayReply(std::string_view body) {
  auto decoded = decodeResponse(body);
  if (!decoded) return base::failure("parse: " + decoded.error().message);
  const Choices& choices = *decoded;
  if (choices.empty() || choices.front().content.empty()) return std::string(kNoTextReply);
  return choices.front().content;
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
  // Not a coroutine itself: the arguments go straight into the one frame.
  return callAgent(std::move(host), std::move(agentId), std::move(message), std::move(session),
                   std::move(imageDataUrl), GatewayCall{});
}

boost::asio::awaitable<AgentReply> GatewayPool::callAgent(std::string host, std::string agentId, std::string message,
                                                          std::string session, std::string imageDataUrl,
                                                          GatewayCall call) const {
  auto cfg = get(host);
  if (!cfg) co_return base::failure("no gateway configured for host " + host);

  base::HttpClientRequest request;
  request.method = "POST";
  request.url = cfg->url + "/v1/chat/completions";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg->token}};
  request.body = gatewayRequestBody(agentId, message, session, imageDataUrl,
                                    {call.model, static_cast<bool>(call.onText), call.context});
  std::vector<ContextMessage>().swap(call.context);
  // The image is in the body now; thousands of calls may wait at once, so its copy goes.
  std::string().swap(imageDataUrl);
  std::string().swap(message);

  std::shared_ptr<StreamRead> stream;
  if (call.onText) {
    stream = std::make_shared<StreamRead>();
    request.onBody = [stream, onText = std::move(call.onText)](const base::HttpClientResponse& head,
                                                               std::string_view piece) {
      if (!isEventStream(head)) return true;
      stream->state = stream->reader.feed(piece);
      if (!stream->state) return false;
      const std::string_view shown = stream->reader.wholeCharacters();
      if (shown.size() > stream->told) {
        stream->told = shown.size();
        onText(shown);
      }
      // What follows the end is not read: a server may keep the connection open.
      return !stream->reader.done();
    };
  }

  const auto started = std::chrono::steady_clock::now();
  auto result = co_await fetch_(std::move(request), timeout_);
  base::metrics().gatewayCallSeconds.observe(
      host, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (!stream || !result || !isEventStream(*result)) co_return replyFromResult(std::move(result));
  // The body has ended (or the stream did, or failed): the last event counts without its empty
  // line, and a stream without [DONE] is the text it brought, since the body itself ended
  // whole (a body cut short fails in the client).
  if (stream->state) stream->state = stream->reader.finish();
  if (!stream->state) co_return base::failure("stream: " + stream->state.error().message);
  if (stream->reader.text().empty()) co_return std::string(kNoTextReply);
  co_return stream->reader.wholeText();
}

std::string gatewayRequestBody(std::string_view agentId, std::string_view prompt, std::string_view session,
                               std::string_view imageDataUrl, GatewayRequestOptions options) {
  std::string body;
  std::size_t contextBytes = 0;
  for (const ContextMessage& earlier : options.context) contextBytes += earlier.content.size() + 40;
  body.reserve(agentId.size() + options.model.size() + prompt.size() + session.size() + imageDataUrl.size() +
               contextBytes + 208);
  body += R"({"messages":[)";
  for (const ContextMessage& earlier : options.context) {
    body += R"({"content":)";
    base::appendJsonString(body, earlier.content);
    body += R"(,"role":)";
    base::appendJsonString(body, earlier.role);
    body += "},";
  }
  body += R"({"content":)";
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
  if (options.model.empty()) {
    base::appendJsonString(body, "openclaw:" + std::string(agentId));
  } else {
    base::appendJsonString(body, options.model);
  }
  if (options.stream) body += R"(,"stream":true)";
  body += R"(,"user":)";
  base::appendJsonString(body, session);
  body += '}';
  return body;
}

}  // namespace palaverly::agents
