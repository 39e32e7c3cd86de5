// Envelope reading: never crashes; what reads back writes and reads again
// to the same envelope.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ws/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = zd::ws::decode(text);
  if (!envelope) return 0;
  (void)zd::ws::diag(*envelope);
  auto again = zd::ws::decode(zd::ws::encode(*envelope));
  if (!again || zd::ws::encode(*again) != zd::ws::encode(*envelope)) std::abort();
  return 0;
}
