#pragma once

// Who may import the keyboard, as tables that the session's tests run request by request and the
// connection's tests run over the wire: one set of rows, so the two cannot drift apart.

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/wire_bytes.hpp"

namespace device_service::testing {

inline const Bytes keyboard_bus_id = text_bytes("0-0-0");

// Bus ids: the name ends at the first zero byte and must then match exactly.
struct BusIdCase {
  std::string name;
  Bytes busid;
  bool imported;
};

inline void PrintTo(const BusIdCase& row, std::ostream* out) {
  *out << row.name;
}

inline std::vector<BusIdCase> bus_id_cases() {
  return {
      {"NameThenZeros", keyboard_bus_id, true},
      {"BytesAfterTheFirstZeroAreIgnored", concat({keyboard_bus_id, zeros(1), text_bytes("xyz")}), true},
      {"TrailingBlank", text_bytes("0-0-0 "), false},
      {"NoZeroInAllThirtyTwoBytes", concat({keyboard_bus_id, Bytes(27, 'x')}), false},
      {"Prefix", text_bytes("0-0-"), false},
      {"AnotherName", text_bytes("0-0-1"), false},
      {"Empty", {}, false},
  };
}

// Who holds the keyboard: two clients, A and B, each step one request or the end of one client.
// A client that ends comes back as a new one, holding nothing.
enum class ClaimAct { list, import, end };

struct ClaimStep {
  std::size_t by;  // 0 is A, 1 is B
  ClaimAct act;
  bool keyboard = false;  // a list offers the keyboard; an import gets it
  Bytes busid{};          // what an import names
};

inline constexpr std::size_t A = 0;
inline constexpr std::size_t B = 1;

inline ClaimStep lists(std::size_t by, bool offers_keyboard) {
  return {by, ClaimAct::list, offers_keyboard};
}
inline ClaimStep imports(std::size_t by, bool gets_keyboard, Bytes busid = keyboard_bus_id) {
  return {by, ClaimAct::import, gets_keyboard, std::move(busid)};
}
inline ClaimStep ends(std::size_t by) {
  return {by, ClaimAct::end};
}

struct ClaimCase {
  std::string name;
  std::vector<ClaimStep> steps;
};

inline void PrintTo(const ClaimCase& row, std::ostream* out) {
  *out << row.name;
}

inline std::vector<ClaimCase> claim_cases() {
  return {
      {"ListImportListAgain", {lists(A, true), imports(A, true), lists(A, false)}},
      {"ImportedElsewhereIsNeitherListedNorImportableUntilItsHolderEnds",
       {imports(A, true), lists(B, false), imports(B, false), ends(A), lists(B, true), imports(B, true),
        lists(A, false)}},
      {"ReimportByTheSameClientSucceeds", {imports(A, true), imports(A, true), lists(A, false), imports(B, false)}},
      // A client holds one device at a time: the one it held goes back before it asks again.
      {"FailedImportStillGivesBackTheDeviceHeldBefore",
       {imports(A, true), imports(A, false, text_bytes("0-0-1")), lists(B, true), imports(B, true)}},
      {"EndingAClientThatHoldsNothingChangesNothing",
       {imports(A, true), ends(B), lists(B, false), ends(A), ends(A), lists(B, true)}},
      {"EndedClientCanImportAgain", {imports(A, true), ends(A), imports(A, true), imports(B, false)}},
  };
}

}  // namespace device_service::testing
