/*
 * Turns one message for an agent into a prompt and gets the reply by one of two roads. The agent's
 * host decides: with a gateway registered, the prompt goes there along with image, context and
 * streaming callback; otherwise the command-line tool gets the prompt alone. The prompt's form
 * depends on whether the message is direct or from a group. An uploaded image is read from disk
 * and inlined as a data URL before the request is made.
 */
#include "agents/invocation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/tool_invocation.hpp"
#include "base/base64.hpp"
#include "base/image_types.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"

namespace palaverly::agents {
namespace {

// The session name sent on the gateway road: one conversation for every agent and call.
constexpr std::string_view kSession = "main";

// Every stored upload has an image extension; anything else is sent as PNG.
std::string_view mediaTypeOf(std::string_view name) {
  return base::imageMediaType(base::fileExtension(name)).value_or("image/png");
}

// A regular file read whole.
base::Result<std::string> readWholeFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check for a regular
  // file can only come after the open.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::failure("cannot open " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return base::failure("not a regular file: " + path);
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  // Reads at most the size fstat gave: a file that grows meanwhile is cut there, and one that
  // shrinks ends the loop early, after which the buffer is trimmed to the bytes read.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::string directPrompt(std::string_view from, std::string_view message) {
  std::string prompt = "[palaverly from ";
  prompt += from;
  prompt += " \u2014 reply inline, do not use the message tool]\n";
  prompt += message;
  return prompt;
}

std::string groupPrompt(std::string_view systemPrompt, std::string_view from, std::string_view message) {
  std::string prompt(systemPrompt);
  prompt += "\n\n[group message from ";
  prompt += from;
  prompt += "]\n";
  prompt += message;
  return prompt;
}

std::string imageUrlToBase64(std::string_view imageUrl, const std::string& uploadsDir) {
  while (!imageUrl.empty() && imageUrl.back() == '/') imageUrl.remove_suffix(1);
  if (imageUrl.empty()) return {};
  // Only the last path segment is used, so "/uploads/cat.png" gives "cat.png"; without a slash,
  // rfind's npos plus 1 wraps to 0 and the whole string is the name.
  std::string_view name = imageUrl.substr(imageUrl.rfind('/') + 1);
  if (name == "." || name == "..") return {};
  auto bytes = readWholeFile(uploadsDir + "/" + std::string(name));
  // An unreadable image becomes an empty string, which the request body treats as no image, so the
  // prompt still goes out as text.
  if (!bytes) return {};
  return "data:" + std::string(mediaTypeOf(name)) + ";base64," + base::encodeBase64(*bytes);
}

std::string promptFor(const InvocationSettings& settings, const AgentConfig& cfg, std::string_view from,
                      std::string_view message, bool direct) {
  if (!direct) return groupPrompt(agentSystemPrompt(settings.systemPrompt, cfg), from, message);
  // The direct form carries no system prompt, so an agent's own instructions head it.
  if (cfg.instructions.empty()) return directPrompt(from, message);
  return cfg.instructions + "\n\n" + directPrompt(from, message);
}

// `settings` is a reference used inside a coroutine, so it must outlive the awaited call; the
// other arguments are taken by value and live in the frame.
boost::asio::awaitable<AgentReply> callAgent(const InvocationSettings& settings, AgentConfig cfg, std::string message,
                                             std::string from, bool direct, std::string imageUrl,
                                             std::function<void(std::string_view)> onText,
                                             std::vector<ContextMessage> context) {
  std::string prompt = promptFor(settings, cfg, from, message, direct);
  if (settings.gatewayPool.get(cfg.host)) {
    std::string image = imageUrl.empty() ? std::string() : imageUrlToBase64(imageUrl, settings.uploadsDir);
    // A null callback also keeps "stream" out of the request, so an agent not set to stream is
    // asked for an ordinary answer.
    GatewayCall call{cfg.model, cfg.streams ? std::move(onText) : nullptr, std::move(context)};
    AgentReply reply = co_await settings.gatewayPool.callAgent(cfg.host, cfg.agent, std::move(prompt),
                                                                std::string(kSession), std::move(image),
                                                                std::move(call));
    co_return reply;
  }
  AgentReply reply = co_await runAgentTool(settings.toolPath, cfg.agent, std::move(prompt));
  co_return reply;
}

}  // namespace palaverly::agents
