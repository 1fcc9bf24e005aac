// The state of the contactless (PC/SC) card readers, as one text for the settings dialog:
// one line per reader ("<name> — <status>"), or one sentence when the smart-card service or
// its reader list cannot be read. Without the pcscd service there are no readers to ask.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx::helper {

inline constexpr char kNoCardService[] =
    "Windows smart card service unavailable. Connect a reader and check again.";
inline constexpr char kNoReaders[] = "No PC/SC readers detected.";
inline constexpr char kReaderListUnavailable[] = "Reader list unavailable. Check again.";
inline constexpr char kReaderListChanged[] = "Reader list changed. Check again.";
inline constexpr char kReaderUnavailable[] = "Reader unavailable. Check again.";

// The status words for one reader's event state.
std::string describe_reader_state(std::uint32_t event_state);

// The PC/SC calls the check makes, so that a test can play the service.
struct CardService {
  // Result codes are PC/SC's (0 for success).
  std::function<long(std::intptr_t* context)> establish;
  std::function<long(std::intptr_t context, char* buffer, std::uint32_t* length)> list_readers;
  std::function<long(std::intptr_t context, const std::string& reader, std::uint32_t* state)>
      reader_state;
  std::function<void(std::intptr_t context)> release;
};

// The system's pcsc-lite.
CardService system_card_service();

std::string inspect_readers(const CardService& service);

}  // namespace qx::helper
