// NFLOG over libmnl: the socket, the group's configuration and the walk
// over the kernel's message batches. libmnl frames and checks the netlink
// messages and attributes; what is NFLOG's own (the packet message and its
// attributes) is read here.
#include "platform/linux/nflog.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/internal/stop_wakeup.h"
#include "platform/posix/helpers.h"

namespace varnholt::platform {

namespace {

constexpr std::uint16_t kPacketMessage = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;
constexpr std::uint16_t kConfigMessage = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
// Room for a configuration message and its answer (libmnl's own size
// depends on the page size, known only at run time).
constexpr std::size_t kSmallBuffer = 8192;

mnl_socket* AsSocket(void* p) { return static_cast<mnl_socket*>(p); }

struct PacketAttributes {
  const nlattr* payload = nullptr;
  const nlattr* sequence = nullptr;
};

int OnAttribute(const nlattr* attribute, void* data) {
  auto* found = static_cast<PacketAttributes*>(data);
  switch (mnl_attr_get_type(attribute)) {
    case NFULA_PAYLOAD:
      found->payload = attribute;
      break;
    case NFULA_SEQ:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) found->sequence = attribute;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

struct WalkState {
  const PacketCallback* on_packet = nullptr;
  NflogBatch batch;
};

int OnMessage(const nlmsghdr* message, void* data) {
  auto* state = static_cast<WalkState*>(data);
  if (message->nlmsg_type != kPacketMessage) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(message) < sizeof(nfgenmsg)) {
    ++state->batch.malformed;
    return MNL_CB_OK;
  }
  PacketAttributes found;
  if (mnl_attr_parse(message, sizeof(nfgenmsg), OnAttribute, &found) != MNL_CB_OK ||
      found.payload == nullptr) {
    ++state->batch.malformed;
    return MNL_CB_OK;
  }
  LoggedPacket packet;
  packet.payload = {static_cast<const std::uint8_t*>(mnl_attr_get_payload(found.payload)),
                    mnl_attr_get_payload_len(found.payload)};
  if (found.sequence != nullptr) {
    packet.sequence = ntohl(mnl_attr_get_u32(found.sequence));
    packet.has_sequence = true;
  }
  ++state->batch.packets;
  (*state->on_packet)(packet);
  return MNL_CB_OK;
}

// A configuration message for the group, acknowledged by the kernel.
nlmsghdr* StartConfig(char* buffer, std::uint8_t family, std::uint16_t group) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer);
  message->nlmsg_type = kConfigMessage;
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
  header->nfgen_family = family;
  header->version = NFNETLINK_V0;
  header->res_id = htons(group);
  return message;
}

// Sends message and reads the kernel's answer; errno-style code, 0 for
// success.
int SendAndAwaitAck(mnl_socket* socket, const nlmsghdr* message) {
  if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) return errno;
  alignas(nlmsghdr) char answer[kSmallBuffer];
  ssize_t n = mnl_socket_recvfrom(socket, answer, sizeof answer);
  if (n < 0) return errno;
  if (mnl_cb_run(answer, static_cast<std::size_t>(n), 0, 0, nullptr, nullptr) < 0) return errno;
  return 0;
}

// Whether the process holds CAP_NET_ADMIN now: the kernel answers EPERM
// both without it and when another socket has the group bound.
bool HoldsNetAdmin() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  unsigned long long effective = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
  }
  std::fclose(status);
  constexpr unsigned kNetAdmin = 12;
  return found && ((effective >> kNetAdmin) & 1u) != 0;
}

}  // namespace

NflogBatch ParseNflogMessages(std::span<const std::uint8_t> data, const PacketCallback& on_packet) {
  WalkState state;
  state.on_packet = &on_packet;
  // Walked message by message, so that one that cannot be read (an error
  // report, a length that runs past the buffer) costs only itself or the
  // rest, never the packets before it.
  const auto* bytes = reinterpret_cast<const char*>(data.data());
  auto left = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
  const auto* message = reinterpret_cast<const nlmsghdr*>(bytes);
  while (left > 0) {
    // libmnl compares the message's length as a signed int: one of 2 GiB
    // or more would pass its check and step far outside the buffer.
    if (static_cast<std::size_t>(left) < sizeof(nlmsghdr) ||
        message->nlmsg_len > static_cast<std::uint32_t>(left) || !mnl_nlmsg_ok(message, left)) {
      ++state.batch.malformed;
      break;
    }
    if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_OVERRUN) {
      ++state.batch.malformed;
    } else if (message->nlmsg_type >= NLMSG_MIN_TYPE) {
      OnMessage(message, &state);
    }
    message = mnl_nlmsg_next(message, &left);
  }
  return state.batch;
}

Result<NflogSocket> NflogSocket::Open(const NflogSettings& settings, NflogFailure& kind) {
  kind = NflogFailure::kOther;
  const std::string group = "NFLOG group " + std::to_string(settings.group);
  NflogSocket owner;
  owner.socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (owner.socket_ == nullptr) {
    int error = errno;
    kind = error == EPROTONOSUPPORT ? NflogFailure::kUnsupported : NflogFailure::kOther;
    return PosixError("cannot open a netfilter netlink socket", error);
  }
  mnl_socket* socket = AsSocket(owner.socket_);
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    return PosixError("cannot bind a netlink socket", errno);
  }
  // The socket must hold a flood's bursts while records are written:
  // beyond the system's limit where the capability allows it.
  int size = settings.receive_buffer;
  int fd = mnl_socket_get_fd(socket);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  alignas(nlmsghdr) char buffer[kSmallBuffer];
  // Both families' packets come to this logger: kernels before 3.17 hand
  // a family to NFLOG only once it is bound; later ones take the command
  // and do nothing. Its answer is read and let go either way: what counts
  // is the group's bind below.
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    nlmsghdr* pf = StartConfig(buffer, family, 0);
    nfulnl_msg_config_cmd pf_bind{};
    pf_bind.command = NFULNL_CFG_CMD_PF_BIND;
    mnl_attr_put(pf, NFULA_CFG_CMD, sizeof pf_bind, &pf_bind);
    static_cast<void>(SendAndAwaitAck(socket, pf));
  }
  nlmsghdr* message = StartConfig(buffer, AF_UNSPEC, settings.group);
  nfulnl_msg_config_cmd bind{};
  bind.command = NFULNL_CFG_CMD_BIND;
  mnl_attr_put(message, NFULA_CFG_CMD, sizeof bind, &bind);
  if (int error = SendAndAwaitAck(socket, message); error != 0) {
    if ((error == EPERM || error == EACCES) && HoldsNetAdmin()) {
      return Failure{"cannot bind " + group + ": another program reads it"};
    }
    if (error == EPERM || error == EACCES) {
      kind = NflogFailure::kNotPermitted;
    } else if (error == ENOENT || error == EOPNOTSUPP || error == EPROTONOSUPPORT) {
      kind = NflogFailure::kUnsupported;
    }
    return PosixError("cannot bind " + group, error);
  }
  owner.group_ = settings.group;

  message = StartConfig(buffer, AF_UNSPEC, settings.group);
  nfulnl_msg_config_mode mode{};
  mode.copy_range = htonl(settings.copy_range);
  mode.copy_mode = NFULNL_COPY_PACKET;
  mnl_attr_put(message, NFULA_CFG_MODE, sizeof mode, &mode);
  mnl_attr_put_u32(message, NFULA_CFG_QTHRESH, htonl(settings.queue_threshold));
  mnl_attr_put_u32(message, NFULA_CFG_TIMEOUT, htonl(settings.flush_centiseconds));
  mnl_attr_put_u32(message, NFULA_CFG_NLBUFSIZ, htonl(settings.kernel_buffer));
  // Sequence numbers tell how many packets were lost when the socket ran
  // full: the gap between two that arrived.
  mnl_attr_put_u16(message, NFULA_CFG_FLAGS, htons(NFULNL_CFG_F_SEQ));
  if (int error = SendAndAwaitAck(socket, message); error != 0) {
    return PosixError("cannot configure " + group, error);
  }
  kind = NflogFailure::kNone;
  // Room for the largest batch the kernel builds, and some.
  owner.buffer_.resize(std::max<std::size_t>(settings.kernel_buffer * 2u, kSmallBuffer));
  return owner;
}

NflogSocket::NflogSocket(NflogSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)),
      group_(other.group_),
      buffer_(std::move(other.buffer_)) {}

NflogSocket& NflogSocket::operator=(NflogSocket&& other) noexcept {
  if (this != &other) {
    Release();
    socket_ = std::exchange(other.socket_, nullptr);
    group_ = other.group_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

NflogSocket::~NflogSocket() { Release(); }

void NflogSocket::Release() {
  if (socket_ == nullptr) return;
  // Closing the socket unbinds the group in the kernel as well; the
  // explicit unbind only says so at once.
  alignas(nlmsghdr) char buffer[kSmallBuffer];
  nlmsghdr* message = StartConfig(buffer, AF_UNSPEC, group_);
  message->nlmsg_flags = NLM_F_REQUEST;
  nfulnl_msg_config_cmd unbind{};
  unbind.command = NFULNL_CFG_CMD_UNBIND;
  mnl_attr_put(message, NFULA_CFG_CMD, sizeof unbind, &unbind);
  mnl_socket_sendto(AsSocket(socket_), message, message->nlmsg_len);
  mnl_socket_close(AsSocket(socket_));
  socket_ = nullptr;
}

Result<NflogReceive> NflogSocket::Receive(int timeout_ms, const PacketCallback& on_packet,
                                          bool end_on_stop) {
  NflogReceive outcome;
  if (socket_ == nullptr) return Failure{"not open"};
  int fd = mnl_socket_get_fd(AsSocket(socket_));
  pollfd waits[2] = {{fd, POLLIN, 0}, {static_cast<int>(StopWakeup()), POLLIN, 0}};
  int ready = ::poll(waits, end_on_stop && waits[1].fd >= 0 ? 2 : 1, timeout_ms);
  if (ready < 0 && errno != EINTR) return PosixError("cannot wait", errno);
  if (ready <= 0 || (waits[0].revents & POLLIN) == 0) {
    outcome.timed_out = true;
    return outcome;
  }
  ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == ENOBUFS) {
      outcome.overrun = true;
      return outcome;
    }
    if (errno == EAGAIN || errno == EINTR) {
      outcome.timed_out = true;
      return outcome;
    }
    return PosixError("cannot read NFLOG messages", errno);
  }
  outcome.batch = ParseNflogMessages({buffer_.data(), static_cast<std::size_t>(n)}, on_packet);
  return outcome;
}

}  // namespace varnholt::platform
