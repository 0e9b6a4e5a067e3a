#pragma once
// The ELF class, byte order and machine this test program was built for,
// read from its own header, and a machine that is not its own: what an
// update package must match to run here.
#include <cstdint>
#include <fstream>

namespace vr::testing {

struct OwnElf {
  uint8_t elf_class = 0;   // 1: 32-bit, 2: 64-bit
  uint8_t byte_order = 0;  // 1: least significant byte first, 2: most
  uint16_t machine = 0;

  // A machine other than this one: aarch64, or x86-64 on aarch64.
  uint16_t other_machine() const { return machine == 0xB7 ? 0x3E : 0xB7; }
};

inline OwnElf own_elf() {
  char head[20] = {};
  std::ifstream("/proc/self/exe", std::ios::binary).read(head, sizeof head);
  OwnElf own;
  own.elf_class = static_cast<uint8_t>(head[4]);
  own.byte_order = static_cast<uint8_t>(head[5]);
  const auto lo = static_cast<unsigned char>(head[own.byte_order == 1 ? 18 : 19]);
  const auto hi = static_cast<unsigned char>(head[own.byte_order == 1 ? 19 : 18]);
  own.machine = static_cast<uint16_t>(lo | hi << 8);
  return own;
}

}  // namespace vr::testing
