// floor_responder PORT: the least a USB/IP responder can do. Blocking sockets, one thread per
// connection, canned replies of the sizes the keyboard's server sends, nothing else: what the
// machine costs for the same traffic, to measure the real server against.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::uint8_t devlist_reply[12 + 312 + 4];  // the keyboard's list: one device, one HID interface
std::uint8_t import_reply[8 + 312];
const std::uint8_t device_descriptor[18] = {0x12, 0x01, 0x10, 0x01, 0, 0, 0, 0x40, 0,
                                            0,    0,    0,    0,    0, 1, 2, 3,    1};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}

void fill_record(std::uint8_t* record) {
  std::memcpy(record, "/sys/bus/0/0/0", 14);
  std::memcpy(record + 256, "0-0-0", 5);
  record[309] = record[310] = record[311] = 1;  // configuration value and count, one interface
}

// Answers the request at the front of `in`: the bytes it took, 0 when it is not all there, -1 to close.
long answer(int socket, const std::uint8_t* in, std::size_t size) {
  if (size < 8) return 0;
  const std::uint32_t code = std::uint32_t(in[2]) << 8 | in[3];
  if (code == 0x8005) return send(socket, devlist_reply, sizeof devlist_reply, MSG_NOSIGNAL) > 0 ? 8 : -1;
  if (code == 0x8003)
    return size < 40 ? 0 : send(socket, import_reply, sizeof import_reply, MSG_NOSIGNAL) > 0 ? 40 : -1;
  if ((code != 1 && code != 2) || size < 48) return code == 1 || code == 2 ? 0 : -1;
  const bool in_transfer = be32(in + 12) == 1;
  const std::size_t total = 48 + (code == 1 && !in_transfer ? be32(in + 24) : 0);
  if (total > 1024) return -1;  // the loads send no large OUT transfers
  if (size < total) return 0;
  std::uint8_t reply[48 + sizeof device_descriptor] = {};
  std::memcpy(reply, in, 20);
  put_be32(reply, code + 2);  // USBIP_RET_SUBMIT or USBIP_RET_UNLINK
  std::size_t length = 48;
  if (code == 1 && in_transfer && be32(in + 16) == 0) {  // a control IN: the device descriptor
    put_be32(reply + 24, sizeof device_descriptor);
    std::memcpy(reply + 48, device_descriptor, sizeof device_descriptor);
    length += sizeof device_descriptor;
  }
  return send(socket, reply, length, MSG_NOSIGNAL) > 0 ? long(total) : -1;
}

void* serve(void* argument) {
  const int socket = int(reinterpret_cast<std::intptr_t>(argument));
  std::uint8_t in[1024];
  std::size_t held = 0;
  for (ssize_t count; (count = recv(socket, in + held, sizeof in - held, 0)) > 0;) {
    held += std::size_t(count);
    long used;
    while ((used = answer(socket, in, held)) > 0) std::memmove(in, in + used, held -= std::size_t(used));
    if (used < 0) break;
  }
  close(socket);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: floor_responder PORT\n"), 2;
  std::uint8_t* head = devlist_reply;
  head[0] = 0x01, head[1] = 0x11, head[3] = 0x05, head[11] = 1;
  fill_record(devlist_reply + 12);
  devlist_reply[12 + 312] = 3;  // HID
  import_reply[0] = 0x01, import_reply[1] = 0x11, import_reply[3] = 0x03;
  fill_record(import_reply + 8);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(std::atoi(argv[1])));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    return std::perror("floor_responder: bind"), 1;
  }
  pthread_attr_t small_stack;
  pthread_attr_init(&small_stack);
  pthread_attr_setstacksize(&small_stack, 64 * 1024);
  pthread_attr_setdetachstate(&small_stack, PTHREAD_CREATE_DETACHED);
  for (;;) {
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pthread_t thread;
    if (pthread_create(&thread, &small_stack, serve, reinterpret_cast<void*>(std::intptr_t(socket))) != 0)
      close(socket);
  }
}
