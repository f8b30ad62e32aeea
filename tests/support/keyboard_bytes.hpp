#pragma once

// The program's keyboard as a host reads it, byte for byte: the descriptors its device, its HID
// interface and the service answer with.

#include "device_service/protocol/byte_order.hpp"
#include "support/hex.hpp"

namespace device_service::test_support::keyboard_bytes {

inline const Bytes device_descriptor = "12 01 00 00 00 00 00 40 00 00 00 00 00 00 02 03 04 01"_hex;

// Configuration, interface, HID and endpoint descriptors, as GET_DESCRIPTOR(configuration) answers.
inline const Bytes configuration_descriptor =
    "09 02 22 00 01 01 01 80 32"
    " 09 04 00 00 01 03 00 00 05"
    " 09 21 11 01 00 01 22 2D 00"
    " 07 05 81 03 08 00 0A"_hex;

// The HID descriptor of the interface, the third of the configuration's.
inline const Bytes hid_descriptor = "09 21 11 01 00 01 22 2D 00"_hex;

// A boot keyboard: eight modifier bits, a reserved byte, six key usages.
inline const Bytes report_descriptor =
    "05 01 09 06 A1 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01"
    " 95 06 75 08 15 00 25 65 05 07 19 00 29 65 81 00 C0"_hex;

inline const Bytes device_qualifier_descriptor = "0A 06 00 00 00 00 00 40 01 00"_hex;

inline const Bytes bos_descriptor = "05 0F 05 00 00"_hex;

}  // namespace device_service::test_support::keyboard_bytes
