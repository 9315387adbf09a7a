#include "platform/console_stream.h"

#include <windows.h>

namespace platform {
namespace {

// Bytes as they are: no translation of line ends.
void WriteAll(DWORD stream, std::string_view bytes) {
  HANDLE handle = ::GetStdHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) ||
        put == 0) {
      return;  // see the header: console output is never a reason to stop
    }
    bytes.remove_prefix(put);
  }
}

}  // namespace

void WriteToConsole(std::string_view bytes) { WriteAll(STD_OUTPUT_HANDLE, bytes); }

void WriteToErrorStream(std::string_view bytes) { WriteAll(STD_ERROR_HANDLE, bytes); }

}  // namespace platform
