// The relay's readers of page and remote text: the query read as form data, the percent
// decoder, and the resolution of a remote's Location against the target. Input: a base URL on
// the first line, the rest is the Location and, as a whole, a query string.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/main/common/text.h"
#include "proxy/main/fetch/fetch_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // A form value is the decoding of some piece of the query: never longer than the query.
  const std::string url = vesk::formValue(input, "url");
  if (url.size() > input.size()) {
    std::abort();
  }
  // Decoding never grows a text, with "+" read either way.
  for (const bool plus : {false, true}) {
    if (const auto decoded = vesk::percentDecode(input, plus); decoded && decoded->size() > input.size()) {
      std::abort();
    }
  }

  const std::size_t lineEnd = input.find('\n');
  if (lineEnd == std::string_view::npos) {
    return 0;
  }
  const auto base = boost::urls::parse_absolute_uri(input.substr(0, lineEnd));
  if (!base) {
    return 0;
  }
  // What comes out of the resolution is itself a URL with a scheme, which the policy then reads.
  if (const auto resolved = vesk::resolveLocation(boost::urls::url(*base), input.substr(lineEnd + 1))) {
    if (!boost::urls::parse_uri(resolved->buffer()) || !resolved->has_scheme()) {
      std::abort();
    }
  }
  return 0;
}
