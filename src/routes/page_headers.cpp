/*
 * Builds the security headers for the page and for uploads. For the page, a small text scan, not
 * an HTML parser, finds the policy in the head's meta element, and pagePolicy completes it or
 * falls back to the framing rule alone.
 */
#include "routes/page_headers.hpp"

#include "base/ascii.hpp"
#include "base/image_types.hpp"

namespace palaverly::routes {
namespace {

constexpr std::string_view kNoFraming = "frame-ancestors 'none'";

// The position of `needle` in `text` from `from`, ASCII case ignored.
std::size_t findIgnoringCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // Adding to the position, rather than subtracting the needle's size from the text's, keeps a
  // needle longer than the text from wrapping around; the loop then just does not run.
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (base::equalsIgnoringAsciiCase(text.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

// The content of the page's policy meta element, as written between double quotes.
std::string_view metaPolicy(std::string_view page) {
  // Without a closing head tag this is npos, and substr then takes all the text given.
  const std::size_t headEnd = findIgnoringCase(page, "</head");
  const std::string_view head = page.substr(0, headEnd);
  for (std::size_t at = 0; (at = findIgnoringCase(head, "<meta", at)) != std::string_view::npos; ++at) {
    const std::size_t end = head.find('>', at);
    if (end == std::string_view::npos) break;
    const std::string_view tag = head.substr(at, end - at);
    if (findIgnoringCase(tag, "http-equiv=\"content-security-policy\"") == std::string_view::npos) continue;
    // The leading space keeps an attribute such as data-content from matching; the 10 below is the
    // length of this whole needle.
    const std::size_t start = findIgnoringCase(tag, " content=\"");
    if (start == std::string_view::npos) return {};
    const std::string_view rest = tag.substr(start + 10);
    const std::size_t close = rest.find('"');
    if (close == std::string_view::npos) return {};
    return rest.substr(0, close);
  }
  return {};
}

}  // namespace

std::string pagePolicy(std::string_view pageStart) {
  const std::string_view policy = metaPolicy(pageStart);
  // An entity or a control character would need decoding: such a policy is not taken as it stands.
  const bool plain = !policy.empty() && policy.find_first_of("&<\r\n\t") == std::string_view::npos;
  if (!plain) return std::string(kNoFraming);
  std::string header(policy);
  if (findIgnoringCase(header, "frame-ancestors") != std::string::npos) return header;
  while (!header.empty() && (header.back() == ' ' || header.back() == ';')) header.pop_back();
  // For example, "default-src 'self'; " becomes "default-src 'self'; frame-ancestors 'none'", with
  // no empty directive between.
  return header + "; " + std::string(kNoFraming);
}

void setPageHeaders(net::HttpResponse& response, std::string_view pageStart) {
  response.headers.set("Content-Security-Policy", pagePolicy(pageStart));
  response.headers.set("Referrer-Policy", "same-origin");
}

void setUploadHeaders(net::HttpResponse& response, std::string_view relativePath) {
  response.headers.set("Content-Security-Policy", "default-src 'none'");
  const bool listing = relativePath.empty() || relativePath.ends_with('/');
  if (!listing && !base::imageMediaType(base::fileExtension(relativePath))) {
    response.headers.set("Content-Disposition", "attachment");
  }
}

}  // namespace palaverly::routes
