// floor_responder [--epoll [--hold]] [--devices N] PORT: the least a USB/IP responder can do.
// Canned replies of the sizes the keyboard's server sends, nothing else: what the machine costs for
// the same traffic, to measure the real server against. By default blocking sockets and one thread per
// connection; with --epoll one thread serves every connection from one level-triggered epoll set,
// the best simple design for many connections. With --hold it holds every interrupt IN poll a host
// queues (up to 32), as a keyboard with nothing to say NAKs them, until the chord comes or the host
// unlinks one (then it completes that one empty); other requests are answered meanwhile. Every five
// seconds each connection is owed the chord's four 8-byte reports (press, key-up, release, key-up),
// which complete the held polls at once, oldest first. That is the least a server can spend on an
// attached host that types only the chord. With --devices N the device list offers N keyboards,
// 0-0-0 to 0-0-(N-1), as a server of N keyboards lists them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t listed_device_size = 312 + 4;  // a device record and its one HID interface
std::uint8_t* devlist_reply = nullptr;
std::size_t devlist_size = 0;
std::uint8_t import_reply[8 + 312];
const std::uint8_t device_descriptor[18] = {0x12, 0x01, 0x10, 0x01, 0, 0, 0, 0x40, 0,
                                            0,    0,    0,    0,    0, 1, 2, 3,    1};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}

void fill_record(std::uint8_t* record, unsigned index) {
  std::snprintf(reinterpret_cast<char*>(record), 256, "/sys/bus/0/0/%u", index);
  std::snprintf(reinterpret_cast<char*>(record + 256), 32, "0-0-%u", index);
  put_be32(record + 292, index);  // the device number
  record[309] = record[310] = record[311] = 1;  // configuration value and count, one interface
}

bool holding = false;  // false: every poll is answered at once, empty
constexpr std::int64_t chord_every_ns = 5'000'000'000;
constexpr int chord_reports = 4;
const std::uint8_t press[8] = {0x04, 0, 0x35, 0, 0, 0, 0, 0};
const std::uint8_t all_up[8] = {};

std::int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr int most_polls_held = 32;

// The bytes of one connection not yet answered, and the polls it holds, oldest first.
struct Pending {
  std::uint8_t in[1024];
  std::size_t held = 0;
  std::uint8_t polls[most_polls_held][20];  // the held polls' headers, copied into their completions
  int polls_held = 0;
  int reports_owed = 0;  // of the latest chord; the first is the press
};

// A long device list may not fit the send buffer at once, and an epoll socket does not block.
bool send_all(int socket, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(socket, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) {
      pollfd writable{socket, POLLOUT, 0};
      poll(&writable, 1, 1000);
      continue;
    }
    if (sent <= 0) return false;
    bytes += sent, size -= std::size_t(sent);
  }
  return true;
}

// Completes a poll from its header with the next report owed, or empty when none is or `empty`.
bool complete_poll(int socket, const std::uint8_t* header, Pending& pending, bool empty = false) {
  std::uint8_t reply[48 + 8] = {};
  std::memcpy(reply, header, 20);
  put_be32(reply, 3);  // USBIP_RET_SUBMIT
  std::size_t length = 48;
  if (pending.reports_owed > 0 && !empty) {
    std::memcpy(reply + 48, pending.reports_owed == chord_reports ? press : all_up, 8);
    put_be32(reply + 24, 8);
    length += 8;
    --pending.reports_owed;
  }
  return send(socket, reply, length, MSG_NOSIGNAL) > 0;
}

// Completes the held poll at `index` and lets the later ones move up.
bool complete_held(int socket, Pending& pending, int index, bool empty = false) {
  const bool sent = complete_poll(socket, pending.polls[index], pending, empty);
  std::memmove(pending.polls[index], pending.polls[index + 1], std::size_t(pending.polls_held - index - 1) * 20);
  --pending.polls_held;
  return sent;
}

// Answers the request at the front of `in`: the bytes it took, 0 when it is not all there, -1 to close.
long answer(int socket, Pending& pending) {
  const std::uint8_t* in = pending.in;
  const std::size_t size = pending.held;
  if (size < 8) return 0;
  const std::uint32_t code = std::uint32_t(in[2]) << 8 | in[3];
  if (code == 0x8005) return send_all(socket, devlist_reply, devlist_size) ? 8 : -1;
  if (code == 0x8003)
    return size < 40 ? 0 : send(socket, import_reply, sizeof import_reply, MSG_NOSIGNAL) > 0 ? 40 : -1;
  if ((code != 1 && code != 2) || size < 48) return code == 1 || code == 2 ? 0 : -1;
  const bool in_transfer = be32(in + 12) == 1;
  const std::size_t total = 48 + (code == 1 && !in_transfer ? be32(in + 24) : 0);
  if (total > 1024) return -1;  // the loads send no large OUT transfers
  if (size < total) return 0;
  if (holding && code == 1 && in_transfer && be32(in + 16) != 0) {  // an interrupt IN poll
    if (pending.reports_owed > 0 && pending.polls_held == 0)
      return complete_poll(socket, in, pending) ? long(total) : -1;
    if (pending.polls_held == most_polls_held && !complete_held(socket, pending, 0, true)) return -1;
    std::memcpy(pending.polls[pending.polls_held++], in, 20);
    return long(total);
  }
  if (holding && code == 2) {  // an unlink of a held poll completes it empty first
    for (int i = 0; i < pending.polls_held; ++i) {
      if (be32(pending.polls[i] + 4) != be32(in + 20)) continue;
      if (!complete_held(socket, pending, i, true)) return -1;
      break;
    }
  }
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

// Answers what one read brought; false when the connection is to be closed.
bool received(int socket, Pending& pending, ssize_t count) {
  if (count <= 0) return false;
  pending.held += std::size_t(count);
  long used;
  while ((used = answer(socket, pending)) > 0)
    std::memmove(pending.in, pending.in + used, pending.held -= std::size_t(used));
  return used >= 0 && pending.held < sizeof pending.in;
}

void* serve(void* argument) {
  const int socket = int(reinterpret_cast<std::intptr_t>(argument));
  Pending pending;
  while (received(socket, pending,
                  recv(socket, pending.in + pending.held, sizeof pending.in - pending.held, 0))) {
  }
  close(socket);
  return nullptr;
}

Pending* pending_of[1 << 16];  // by descriptor; the loads open at most ten thousand

// How long to wait for readiness: until the next chord when polls are held, else for ever (null).
const timespec* wait_time(timespec& room, std::int64_t next_chord_ns) {
  if (!holding) return nullptr;
  const std::int64_t left = std::max<std::int64_t>(next_chord_ns - now_ns(), 0);
  room.tv_sec = time_t(left / 1'000'000'000);
  room.tv_nsec = long(left % 1'000'000'000);
  return &room;
}

// Owes every connection the chord's reports and completes each held poll with the press; a
// connection whose write fails is left for its next read to close.
void type_chord() {
  for (int socket = 0; socket < (1 << 16); ++socket) {
    Pending* pending = pending_of[socket];
    if (pending == nullptr) continue;
    pending->reports_owed = chord_reports;
    while (pending->polls_held > 0 && pending->reports_owed > 0) complete_held(socket, *pending, 0);
  }
}

// One wait for readiness, one read and the writes its requests need, per wake-up; a held poll's
// time is the wait's timeout, so it costs no timer of its own.
[[noreturn]] void serve_all_with_epoll(int listener) {
  const int set = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the listener
  epoll_ctl(set, EPOLL_CTL_ADD, listener, &event);
  const int on = 1;
  epoll_event ready[256];
  timespec room{};
  std::int64_t next_chord_ns = now_ns();  // the first chord comes at once, as the keyboard's does
  for (;;) {
    const int count = epoll_pwait2(set, ready, 256, wait_time(room, next_chord_ns), nullptr);
    if (holding && now_ns() >= next_chord_ns) {
      type_chord();
      next_chord_ns += chord_every_ns;
    }
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.ptr == nullptr) {
        const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) continue;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        event.events = EPOLLIN;
        event.data.u64 = std::uint64_t(socket) << 32 | 1;
        epoll_ctl(set, EPOLL_CTL_ADD, socket, &event);
        continue;
      }
      const int socket = int(ready[i].data.u64 >> 32);
      if (socket >= (1 << 16)) {
        close(socket);
        continue;
      }
      Pending*& pending = pending_of[socket];
      if (pending == nullptr) pending = new Pending;
      if (!received(socket, *pending,
                    recv(socket, pending->in + pending->held, sizeof pending->in - pending->held, 0))) {
        delete pending;
        pending = nullptr;
        close(socket);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool with_epoll = false;
  unsigned devices = 1;
  int next = 1;
  for (; next < argc - 1; ++next) {
    if (std::strcmp(argv[next], "--epoll") == 0) {
      with_epoll = true;
    } else if (std::strcmp(argv[next], "--hold") == 0) {
      holding = true;
    } else if (std::strcmp(argv[next], "--devices") == 0 && next + 1 < argc - 1) {
      devices = unsigned(std::strtoul(argv[++next], nullptr, 10));
    } else {
      break;
    }
  }
  if (next != argc - 1 || (holding && !with_epoll) || devices < 1 || devices > 1024)
    return std::fprintf(stderr, "usage: floor_responder [--epoll [--hold]] [--devices 1..1024] PORT\n"), 2;
  devlist_size = 12 + devices * listed_device_size;
  devlist_reply = static_cast<std::uint8_t*>(std::calloc(devlist_size, 1));
  devlist_reply[0] = 0x01, devlist_reply[1] = 0x11, devlist_reply[3] = 0x05;
  put_be32(devlist_reply + 8, devices);
  for (unsigned index = 0; index < devices; ++index) {
    std::uint8_t* listed = devlist_reply + 12 + index * listed_device_size;
    fill_record(listed, index);
    listed[312] = 3;  // HID
  }
  import_reply[0] = 0x01, import_reply[1] = 0x11, import_reply[3] = 0x03;
  fill_record(import_reply + 8, 0);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(std::atoi(argv[argc - 1])));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    return std::perror("floor_responder: bind"), 1;
  }
  if (with_epoll) serve_all_with_epoll(listener);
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
