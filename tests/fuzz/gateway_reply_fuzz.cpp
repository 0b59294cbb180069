// The body of a gateway's answer.
#include "agents/gateway_pool.hpp"
#include "fuzz_check.hpp"

using palaverly::fuzz::check;

// Hands the raw input to the decoder as a reply body; a refusal passes, but a decoded reply must
// hold something.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = palaverly::agents::decodeGatewayReply(palaverly::fuzz::asText(data, size));
  check(!reply || !reply->empty(), "a reply with neither text nor error");
  return 0;
}
