// Arbitrary serial rates through the kernel's termios2 interface. Kept apart
// from <termios.h>, whose struct termios clashes with the kernel's.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstdint>

#include "comm/serial/custom_baud.hpp"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace orv_bg::comm::serial::worker {

bool set_custom_baud(int fd, std::uint32_t baud) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace orv_bg::comm::serial::worker
