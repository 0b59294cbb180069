// What the agent command-line tool prints.
#include <string>

#include "agents/tool_invocation.hpp"
#include "base/json_reader.hpp"
#include "fuzz_check.hpp"

using palaverly::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = palaverly::fuzz::asText(data, size);
  const std::string reply = palaverly::agents::replyFromToolOutput(output);
  // Output that is not the tool's record shows one line, cut short.
  if (!palaverly::base::JsonDocument::parse(output, palaverly::base::JsonExtent::wholeText)) {
    check(reply.size() <= 203, "a stray line was not cut");
    check(reply.find('\n') == std::string::npos, "more than one stray line was shown");
  }
  return 0;
}
