// The engine's UDP endpoint on Linux: port 5004 of the address that
// setEthName names, with the engine's send pool and receive handler.
//
// Two sockets. The unicast socket is bound to our address at 5004 with no
// address reuse: it alone gets unicast for the card, and it sends. On Linux a
// socket bound to a unicast address never sees multicast, and the groups are
// joined by another socket (the route daemon's), so a group socket is bound
// to the wildcard address at 5004 and takes what the host's memberships
// bring in. No other socket of the host can bind our address or the wildcard
// at 5004 while both are open (see bindSockets), so none can take the card's
// unicast; a listener bound to a group address with SO_REUSEADDR still can
// share that group. Each engine in its own network namespace has a port 5004
// of its own; a second engine in the same namespace fails to open, and the
// reason names the kind of socket that holds the port.
//
// Receive: with IP_PKTINFO each datagram tells its destination; only
// datagrams for our address, or for a multicast group on our interface, are
// kept. Each is laid
// out as the engine expects it from a raw socket: a 20-byte IPv4 header, an
// 8-byte UDP header, then the payload. Datagrams of 56 bytes or less in that
// layout are dropped. The receive thread wakes once per burst, not once per
// datagram: it hands on what is queued and, while bursts come in pieces,
// pauses RX_GATHER_NS and hands on what came meanwhile (see receiveLoop), in
// the order each socket got them (groups before unicast within one read).
// Datagrams of one flow that arrive together (a peer's unicast streams sent
// back to back) may come out of the kernel as one coalesced message
// (UDP_GRO); they are handed on one by one all the same.
// The period step also takes what is queued before it reads the rings
// (receivePending), so a receive thread that wakes late loses no frame; the
// two never read at once (handlerMu_).
//
// Send: 1024 slots of SEND_BUF_BYTES, used in turn. The engine writes the UDP
// header at SEND_UDP_OFFSET (ports, length) and the payload after it; send()
// queues the slot and flush() hands the period's batch to the kernel with one
// sendmmsg. A slot is busy from send() until flush() has sent it, so with 1024
// sends outstanding the next buffer is refused. The source is our address
// (IP_PKTINFO per message, IP_MULTICAST_IF for groups), the source port 5004
// (the bound port), and the TOS byte the one given to send(). Datagrams of one
// length queued back to back for one destination (the unicast streams to one
// peer) go down the stack as one UDP_SEGMENT message that the stack cuts into
// the same datagrams; where the stack refuses that, they go one by one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "myAes67Comm/EnginePlatform.h"

struct UdpTransportStats {
  uint64_t sent;             // datagrams the kernel took
  uint64_t sendErrors;       // datagrams refused (slot freed, datagram lost)
  uint64_t sentRuns;         // UDP_SEGMENT messages among what was sent
  uint64_t received;         // datagrams read from the socket
  uint64_t receivedMessages; // messages they came in (fewer when coalesced)
  uint64_t delivered;        // handed to the handler
  uint64_t droppedShort;     // 56 bytes or less as IPv4
  uint64_t droppedForeign;   // for another local address or interface
  uint64_t droppedTruncated; // larger than the receive buffer
  uint64_t wakeups;          // times the receive thread woke for datagrams
  uint64_t pauses;           // and paused after them for the rest of a burst
};

class UdpTransport final : public EngineTransport {
 public:
  // Largest message kept on receive: a coalesced one holds up to 64 KiB of
  // datagrams (and a jumbo frame fits).
  static constexpr int RX_PAYLOAD_MAX = 65535;
  // Messages read per recvmmsg.
  static constexpr int RX_BATCH = 32;
  // After the datagrams that woke it, the receive thread pauses this long and
  // then takes what has queued meanwhile: the longest a datagram waits.
  static constexpr long RX_GATHER_NS = 200'000;
  // Pauses in a row that find nothing before the thread stops pausing (the
  // bursts come whole); it pauses again once woken within RX_GATHER_NS.
  static constexpr int RX_QUIET_PAUSES = 8;
  // Batches read per pass before the thread looks at poll again.
  static constexpr int RX_DRAIN_BATCHES = 4;

  UdpTransport();
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  // Closes any earlier sockets, then opens on the dotted IPv4 address text (an
  // address of this host) at port 5004. Any failure leaves no socket; why is
  // in lastError(): "10.1.2.3 is not an address of this host", "port 5004 is
  // in use by a UDP socket bound to 0.0.0.0 (every address) with
  // SO_REUSEADDR, user 0, pid 42 SonvexAudio", ... Context: control request,
  // while the engine is stopped.
  bool open(const char* addrText) override;
  bool isOpen() const override;
  // The address text of the last successful open (first 127 characters), or
  // empty. Context: control request.
  const char* boundName() const override;
  // From here on the receive thread calls handler with each datagram.
  // Context: control request.
  void receiveOn(RxHandler handler, void* ctx) override;
  // Returns once the handler is not running and will not be called again.
  // Context: control request.
  void receiveOff() override;
  // Buffer of the slot at the next index, or nullptr when that slot is busy
  // or no socket is open. Context: period step.
  uint8_t* nextFreeSendBuffer() override;
  // Queues a pool buffer for dstIp (host order) at the port and length of its
  // UDP header; tos is the IPv4 TOS byte (dscp x 4). Buffers that are not a
  // pool slot's, or whose UDP length does not fit the slot, are not sent.
  // Context: period step.
  void send(uint8_t* buffer, uint32_t dstIp, uint8_t tos) override;
  // Sends what send() queued, in order, and frees those slots. Never waits.
  // Context: period step.
  void flush() override;
  // Reads both sockets until empty (at most RX_DRAIN_BATCHES batches each)
  // and hands the datagrams on, unless the receive thread is reading them.
  // On a busy machine the receive thread's wake-up can wait milliseconds
  // (its CPU stays in a task's kernel code, the kernel does not preempt),
  // while the datagrams are already queued: the senders' stack delivered
  // them. Context: period step, before the capture fill.
  void receivePending() override;
  // Ends the receive thread, closes the socket, clears the handler.
  // Context: control request or unload.
  void close() override;

  // Whether the next open() may send same-destination runs as UDP_SEGMENT
  // messages (default yes). The wire is the same either way, but a capture
  // taken on a virtual link inside the host (veth, loopback) sees each run as
  // one large packet, as it sees TCP segmentation offload; a test that
  // decodes such a capture turns runs off. Context: control request, before
  // open.
  void setSendRuns(bool on) { runsWanted_ = on; }
  // Whether the next open() asks the kernel to coalesce datagrams of one
  // flow that arrive together (UDP_GRO; default yes): the 64 unicast streams
  // from one peer then cost one message instead of 64. The handler sees the
  // same datagrams either way. Context: control request, before open.
  void setReceiveCoalescing(bool on) { coalesceWanted_ = on; }
  // Whether the open socket coalesces.
  bool receiveCoalescing() const { return coalescing_; }

  UdpTransportStats stats() const;
  const char* lastError() const override { return error_; }
  // Our address, host order (0 when closed).
  uint32_t address() const { return addrHost_; }

 private:
  struct SendMsg;
  struct MsgCtl;
  struct RxSlot;
  void fail(const char* what, int err);
  int buildMessages(int from, int singleUntil);
  void receiveLoop();
  int readBatch(int fd, mmsghdr* hdrs);
  int readBatchHeld(int fd, mmsghdr* hdrs);
  void closeSockets();
  void lockBuffers();
  bool setReceiveOptions(int fd);
  bool bindSockets(in_addr addr);
  bool drain(mmsghdr* hdrs, int* got, bool groups, bool unicast);
  int deliver(RxSlot& slot, const msghdr& hdr, size_t msgLen);

  int fd_ = -1;       // our address at 5004: unicast in, everything out
  int groupFd_ = -1;  // the wildcard at 5004: the groups the host joined
  int wakeFd_ = -1;  // eventfd that ends the receive thread
  uint32_t addrHost_ = 0;
  in_addr addrNet_{};
  int ifIndex_ = 0;
  char name_[128] = {};
  char error_[256] = {};

  // Send side: period step only.
  std::unique_ptr<uint8_t[]> pool_;  // SEND_POOL_SLOTS * SEND_BUF_BYTES, zeroed
  std::unique_ptr<bool[]> busy_;
  std::unique_ptr<SendMsg[]> queue_;
  std::unique_ptr<iovec[]> iov_;      // payload of each queued datagram
  std::unique_ptr<mmsghdr[]> mmsg_;   // the messages flush() hands over
  std::unique_ptr<MsgCtl[]> ctl_;     // their control data
  std::unique_ptr<int[]> msgFirst_;   // first queued datagram of each message
  std::unique_ptr<int[]> msgCount_;   // and how many it carries
  int mtu_ = 0;                       // of our interface; 0: unknown, no runs
  bool gso_ = false;                  // runs as UDP_SEGMENT messages
  bool runsWanted_ = true;
  bool coalesceWanted_ = true;
  bool coalescing_ = false;
  int queued_ = 0;
  int next_ = 0;
  bool buffersLocked_ = false;  // control request only

  // Receive side.
  std::thread rxThread_;
  std::unique_ptr<RxSlot[]> rx_;
  // Held while a thread reads the sockets into rx_ and runs the handler: the
  // receive thread, or the period step in receivePending.
  std::mutex handlerMu_;
  mmsghdr pendingHdrs_[RX_BATCH] = {};  // receivePending's, under handlerMu_
  RxHandler handler_ = nullptr;
  void* handlerCtx_ = nullptr;

  std::atomic<uint64_t> sent_{0}, sendErrors_{0}, sentRuns_{0}, received_{0}, receivedMessages_{0}, delivered_{0},
      droppedShort_{0}, droppedForeign_{0}, droppedTruncated_{0}, wakeups_{0}, pauses_{0};
};
