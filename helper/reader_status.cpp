/*
 * Turns the state of the PC/SC readers into text. The caller's CardService supplies four calls,
 * which inspect_readers makes in a fixed order: establish, list twice, query each named reader,
 * release. The system version wraps the winscard functions and converts their types at the
 * boundary, so the formatting code sees only standard types.
 */
#include "helper/reader_status.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>

namespace qx::helper {
namespace {

constexpr std::uint32_t kMaxListLength = 65536;

}  // namespace

// Several bits can be set at once, so the order decides. A mute card is also reported as present:
// MUTE | PRESENT must give "Card unresponsive", not "Card present".
std::string describe_reader_state(std::uint32_t state) {
  if (state & (SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE))
    return "Reader disconnected";
  if (state & SCARD_STATE_MUTE) return "Card unresponsive";
  if (state & SCARD_STATE_PRESENT) return "Card present";
  if (state & SCARD_STATE_EMPTY) return "Ready for a card";
  return "Status unavailable";
}

CardService system_card_service() {
  CardService service;
  service.establish = [](std::intptr_t* context) {
    SCARDCONTEXT handle = 0;
    const LONG code = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &handle);
    *context = static_cast<std::intptr_t>(handle);
    return static_cast<long>(code);
  };
  service.list_readers = [](std::intptr_t context, char* buffer, std::uint32_t* length) {
    // DWORD need not be 32 bits wide, so the call gets a local of its own type rather than a cast
    // pointer.
    DWORD size = *length;
    const LONG code = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer, &size);
    *length = static_cast<std::uint32_t>(size);
    return static_cast<long>(code);
  };
  service.reader_state = [](std::intptr_t context, const std::string& reader,
                            std::uint32_t* state) {
    SCARD_READERSTATE record{};
    record.szReader = reader.c_str();
    // UNAWARE with a timeout of 0 makes the call report the current state at once instead of
    // waiting for a change.
    record.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG code = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), 0, &record, 1);
    *state = static_cast<std::uint32_t>(record.dwEventState);
    return static_cast<long>(code);
  };
  service.release = [](std::intptr_t context) {
    SCardReleaseContext(static_cast<SCARDCONTEXT>(context));
  };
  return service;
}

std::string inspect_readers(const CardService& service) {
  std::intptr_t context = 0;
  if (service.establish(&context) != SCARD_S_SUCCESS) return kNoCardService;
  // Once the context is established, each return goes through here so that it is released.
  const auto finish = [&](std::string text) {
    service.release(context);
    return text;
  };
  // The first call, without a buffer, only asks for the size. An empty list may still count its
  // final NUL, hence length <= 1.
  std::uint32_t length = 0;
  const long listed = service.list_readers(context, nullptr, &length);
  if (static_cast<LONG>(listed) == SCARD_E_NO_READERS_AVAILABLE ||
      (listed == SCARD_S_SUCCESS && length <= 1))
    return finish(kNoReaders);
  if (listed != SCARD_S_SUCCESS || length > kMaxListLength) return finish(kReaderListUnavailable);
  std::string buffer(length, '\0');
  std::uint32_t filled = length;
  if (service.list_readers(context, buffer.data(), &filled) != SCARD_S_SUCCESS)
    return finish(kReaderListChanged);
  // The list may have shrunk between the two calls; drop the unused tail.
  buffer.resize(std::min(filled, length));
  std::string text;
  std::size_t start = 0;
  // Names are NUL-separated with an extra NUL at the end: "A\0B\0\0" yields A at 0, B at 2 and an
  // empty name at 4, which is skipped.
  while (start < buffer.size()) {
    std::size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    const std::string name = buffer.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    std::uint32_t state = 0;
    const bool read = service.reader_state(context, name, &state) == SCARD_S_SUCCESS;
    if (!text.empty()) text += "\r\n";
    text += name + " \u2014 " + (read ? describe_reader_state(state) : kReaderUnavailable);
  }
  return finish(text);
}

}  // namespace qx::helper
