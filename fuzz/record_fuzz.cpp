// Settings records: any file content reads as a record or as nothing; a
// record read writes back to text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/commands.hpp"

namespace {

template <class R>
void round_trip(std::string_view text) {
  auto record = zd::data::parse_record<R>(text);
  if (!record) return;
  (void)zd::data::diag(*record);
  const std::string written = zd::data::record_text(*record);
  auto again = zd::data::parse_record<R>(written);
  if (!again || zd::data::record_text(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<zd::data::App>(text);
  round_trip<zd::data::AppVars>(text);
  round_trip<zd::data::SetGamma>(text);
  round_trip<zd::data::XinputTransform>(text);
  round_trip<zd::data::XrandrRotation>(text);
  return 0;
}
