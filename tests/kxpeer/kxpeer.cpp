// The KX test peer: sockets and threads of its own, libtirpc for records and rpcgen routines for
// the wire types.
#include "kxpeer.h"

#include "kxp_wire.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

namespace kxpeer {
namespace {

// Runs both sides of a KX conversation over TCP: two loopback listeners log and answer incoming
// calls, while a separate client connection sends calls and reads back raw records. Each accepted
// connection gets a thread that takes one record at a time, decodes its header and argument and
// appends a Received_Call to a shared log; the file side also replies, bending the reply when a
// fault is set. m_lock guards the log, files, handles, fault settings and accepted descriptors,
// and m_changed wakes tests waiting for calls. Io hands a socket to the xdrrec callbacks together
// with the stop eventfd, so a blocked read ends when the peer is destroyed.
struct Io {
  int fd;
  int stop_fd;
};

// Waits until fd is readable; false when the peer is stopping or the time ran out.
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
  // The stop descriptor is polled beside the socket, so a wait without a timeout (-1) can still be
  // ended by the destructor.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, timeout_ms);
    // A signal restarts the wait with the full timeout_ms.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Stopping wins over pending data. A hang-up or error on fd, by contrast, counts as readable,
    // and the recv that follows reports it.
    if (p[1].revents != 0) return false;
    return true;
  }
}

// Waits without a time limit. End of stream (recv returning 0) becomes -1 as well, which is how
// xdrrec learns that a read failed; the decode then fails and the serving loop ends.
int read_callback(void* handle, void* buffer, int length) {
  auto* io = static_cast<Io*>(handle);
  if (!wait_readable(io->fd, io->stop_fd, -1)) return -1;
  ssize_t n = recv(io->fd, buffer, static_cast<size_t>(length), 0);
  return n <= 0 ? -1 : static_cast<int>(n);
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a connection closed by the
// other side into an error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// xdrrec takes a result other than length as failure, so a write is reported as complete or as -1,
// with no partial counts.
int write_callback(void* handle, void* buffer, int length) {
  auto* io = static_cast<Io*>(handle);
  return write_all(io->fd, buffer, static_cast<size_t>(length)) ? length : -1;
}

// The timeout applies to each wait for more bytes, not to the whole read, so data that trickles in
// can take longer than timeout_ms. On false, the bytes that did arrive are already in buffer.
bool read_exact(int fd, int stop_fd, void* buffer, size_t length, int timeout_ms) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    if (!wait_readable(fd, stop_fd, timeout_ms)) return false;
    ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the record marks of hand-made frames, most significant byte first: 0x80000005 becomes 80
// 00 00 05.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Header words of an XRPC message, written with xdr_u_int.
bool xdr_call_header(XDR* x, uint32_t* xid, uint32_t* type, uint32_t* call_id, uint32_t* hash) {
  if (!xdr_u_int(x, xid) || !xdr_u_int(x, type)) return false;
  // The type decides how many words follow. Type 1 and types above 3 leave call_id and hash
  // untouched yet return true, so callers must reject those types themselves.
  if (*type == 0) return xdr_u_int(x, call_id);
  if (*type == 2) return xdr_u_int(x, call_id) && xdr_u_int(x, hash);
  if (*type == 3) {
    // The extra word of type 3 is read to bring the stream to the argument, then dropped.
    uint32_t tick = 0;
    return xdr_u_int(x, call_id) && xdr_u_int(x, hash) && xdr_u_int(x, &tick);
  }
  return true;
}

// The message in memory, for framings that xdrrec does not make.
std::vector<uint8_t> encode_memory(uint32_t xid, uint32_t type, uint32_t code, uint32_t hash, xdrproc_t proc,
                                   void* value) {
  // xdr_sizeof runs proc in a counting mode, so the buffer can be sized before encoding. The 16
  // covers four header words, although just type 2 uses the fourth.
  u_long body = proc != nullptr ? xdr_sizeof(proc, value) : 0;
  std::vector<uint8_t> out(16 + body);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
  bool ok = xdr_u_int(&x, &xid) && xdr_u_int(&x, &type) && xdr_u_int(&x, &code);
  if (ok && type == 2) ok = xdr_u_int(&x, &hash);
  if (ok && proc != nullptr) ok = proc(&x, value);
  // Trims the vector to what was written: a reply with an 8-byte body reserves 24 bytes and keeps
  // 12 + 8 = 20. A failed encode gives an empty vector, which send_reply takes as the error sign.
  out.resize(ok ? xdr_getpos(&x) : 0);
  xdr_destroy(&x);
  return out;
}

// An empty fragment, then one fragment per byte, the last one marked.
std::vector<uint8_t> tiny_frames(const std::vector<uint8_t>& data) {
  // The bytes AB CD become 00000000, then 00000001 AB, then 80000001 CD: 14 bytes in all. A reader
  // has to skip the empty fragment and join the others.
  std::vector<uint8_t> out;
  put_be32(out, 0);
  for (size_t i = 0; i < data.size(); ++i) {
    // The top bit marks the last fragment of a record, and the low 31 bits hold the fragment's
    // length, here 1.
    put_be32(out, (i + 1 == data.size() ? 0x80000000u : 0u) | 1u);
    out.push_back(data[i]);
  }
  return out;
}

// Makes no copy: the result points into s. The string must outlive the encoding, and the pointer
// must not be written through or given to xdr_free.
char* dup(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Building a std::string from a null pointer is undefined, so a null is logged as "(null)".
std::string text(const char* s) { return s == nullptr ? std::string("(null)") : std::string(s); }

std::string user_text(const kxp_KX_User& u) {
  return "unit=" + std::to_string(u.unit_id) + " user=" + text(u.name);
}

// For a family other than 4 the address union stays zeroed, and just the family and port are
// filled in.
kxp_t_ip_endpoint wire_endpoint(const Endpoint& in) {
  kxp_t_ip_endpoint e{};
  e.address.family = in.family;
  if (in.family == 4) e.address.kxp_t_ip_address_u.ipv4 = in.ipv4;
  e.port = in.port;
  return e;
}

// Indexed by the low byte of the call id. Members count from 1, so slot 0 is a filler; the lookups
// test member < 9, which must change along with the number of entries.
const char* const server_members[] = {"",        "wakeUp",     "respondToGreeting", "userRegistered", "userUnavailable",
                                      "updateVoiceMailInfo", "requestVoiceData", "logMessage", "ping"};
const char* const file_members[] = {"",          "open",       "close",      "open_async", "close_async",
                                    "recv_block", "recv_block_size", "send_block", "get_length"};

}  // namespace

// The order matters: the threads poll m_stop_fd and read their Listener as soon as they start, so
// the eventfd and both sockets have to exist first. A listener that could not be set up has fd -1,
// and its thread returns at once.
Peer::Peer(uint16_t server_port, uint16_t file_port) {
  m_stop_fd = eventfd(0, EFD_CLOEXEC);
  listen_on(m_server, server_port);
  listen_on(m_file, file_port);
  m_server.thread = std::thread(&Peer::accept_loop, this, &m_server, false);
  m_file.thread = std::thread(&Peer::accept_loop, this, &m_file, true);
}

// Nothing reads the eventfd, so after this one write it stays readable and wakes each thread that
// polls it. The accept threads are joined before the workers are collected, so no new worker can
// appear afterwards. Descriptors are closed last, because the threads still poll them until
// joined.
Peer::~Peer() {
  uint64_t one = 1;
  (void)!write(m_stop_fd, &one, sizeof one);
  disconnect();
  if (m_server.thread.joinable()) m_server.thread.join();
  if (m_file.thread.joinable()) m_file.thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The threads are moved out under the lock but joined without it: a finishing worker calls
    // forget, which needs m_lock, and joining it with the lock held would deadlock.
    workers.swap(m_workers);
  }
  for (auto& t : workers) t.join();
  if (m_server.fd >= 0) close(m_server.fd);
  if (m_file.fd >= 0) close(m_file.fd);
  close(m_stop_fd);
}

// On failure fd becomes -1 and port keeps its earlier value. Binding to the loopback address keeps
// the peer reachable from this machine alone.
void Peer::listen_on(Listener& l, uint16_t port) {
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 16) != 0) {
    close(l.fd);
    l.fd = -1;
    return;
  }
  // Port 0 asks the system for a free port, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof a;
  getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
}

void Peer::accept_loop(Listener* l, bool file_endpoint) {
  if (l->fd < 0) return;
  while (wait_readable(l->fd, m_stop_fd, -1)) {
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Replies go out at once: a reply's last segment is not held back for the caller's ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the descriptor is listed and the worker stored. A worker whose connection ends at
    // once then waits in forget until its descriptor is in m_accepted, instead of leaving a stale
    // entry behind.
    std::lock_guard<std::mutex> g(m_lock);
    (file_endpoint ? m_file_connections : m_server_connections)++;
    m_accepted.push_back(fd);
    m_workers.emplace_back(file_endpoint ? &Peer::serve_file_connection : &Peer::serve_server_connection, this, fd);
    m_changed.notify_all();
  }
}

// Unlisting and closing happen under one lock, so hang_up cannot shut down a descriptor number
// that the system has already given to something else.
void Peer::forget(int fd) {
  std::lock_guard<std::mutex> g(m_lock);
  m_accepted.erase(std::remove(m_accepted.begin(), m_accepted.end(), fd), m_accepted.end());
  close(fd);
}

void Peer::hang_up() {
  std::lock_guard<std::mutex> g(m_lock);
  // The serving threads see the end of their connection and close the descriptors.
  for (int fd : m_accepted) shutdown(fd, SHUT_RDWR);
}

// The entry must be complete when passed in, since a thread in wait_calls may wake and read it
// immediately.
void Peer::record(Received_Call call) {
  std::lock_guard<std::mutex> g(m_lock);
  m_calls.push_back(std::move(call));
  m_changed.notify_all();
}

// Logs calls without answering them. It runs until the stream ends, the peer stops, or a header is
// unreadable or carries type 1 or a type above 3.
void Peer::serve_server_connection(int fd) {
  Io io{fd, m_stop_fd};
  XDR in;
  xdrrec_create(&in, 0, 0, &io, read_callback, write_callback);
  in.x_op = XDR_DECODE;
  for (;;) {
    // Needed before each record, the first included. It also skips whatever the last decode left
    // unread, so an undecodable argument does not spoil the next call.
    if (!xdrrec_skiprecord(&in)) break;
    Received_Call c;
    if (!xdr_call_header(&in, &c.xid, &c.type, &c.call_id, &c.hash) || c.type == 1 || c.type > 3) break;
    uint32_t member = c.call_id & 0xFF;
    // Members past the table still get a name: a low byte of 12 is logged as "member12".
    c.member = member < 9 ? server_members[member] : "member" + std::to_string(member);
    std::ostringstream d;
    bool ok = true;
    switch (member) {
      case 2: {
        kxp_KX_GreetingResponse a{};
        ok = xdr_kxp_KX_GreetingResponse(&in, &a);
        d << "unit=" << a.unit_id << " status=" << a.status;
        break;
      }
      case 3: {
        kxp_KX_User a{};
        ok = xdr_kxp_KX_User(&in, &a);
        if (ok) d << user_text(a);
        // Frees the strings that the decoder allocated. It is run after a failed decode too, which
        // works because the struct started out zeroed and pointers not reached are null.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_KX_User), &a);
        break;
      }
      case 4: {
        kxp_KX_UnavailableUser a{};
        ok = xdr_kxp_KX_UnavailableUser(&in, &a);
        if (ok) d << user_text(a.user) << " reason=" << a.reason;
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UnavailableUser), &a);
        break;
      }
      case 5: {
        kxp_KX_UserMailInfo a{};
        ok = xdr_kxp_KX_UserMailInfo(&in, &a);
        if (ok) {
          d << user_text(a.user) << " count=" << a.vm_info.vm_info_len;
          for (u_int i = 0; i < a.vm_info.vm_info_len; ++i) {
            const auto& e = a.vm_info.vm_info_val[i];
            d << " " << e.mail_id << ":" << e.sequence << ":" << e.state << ":" << (e.user_data ? 1 : 0);
          }
        }
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo), &a);
        break;
      }
      case 6: {
        kxp_KX_VoiceDataRequest a{};
        ok = xdr_kxp_KX_VoiceDataRequest(&in, &a);
        if (ok) d << user_text(a.user) << " mail=" << a.mail_id;
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_KX_VoiceDataRequest), &a);
        break;
      }
      case 7: {
        kxp_KX_LogMessage a{};
        ok = xdr_kxp_KX_LogMessage(&in, &a);
        if (ok) d << "event=" << a.event_id << " text=" << text(a.text);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_KX_LogMessage), &a);
        break;
      }
      default:
        break;
    }
    // A call whose argument cannot be decoded is still logged, so a test can see that it arrived.
    // Members without a case are logged with an empty detail.
    if (!ok) d << "undecodable";
    c.detail = d.str();
    record(std::move(c));
  }
  xdr_destroy(&in);
  forget(fd);
}

void Peer::serve_file_connection(int fd) {
  Io io{fd, m_stop_fd};
  XDR in;
  xdrrec_create(&in, 0, 0, &io, read_callback, write_callback);
  in.x_op = XDR_DECODE;
  // Counts replies on this connection alone; send_reply compares the count with the fault number
  // to choose which reply to cut off.
  int replies = 0;
  for (;;) {
    if (!xdrrec_skiprecord(&in)) break;
    uint32_t xid = 0, type = 0, cid = 0, hash = 0;
    if (!xdr_call_header(&in, &xid, &type, &cid, &hash) || type == 1 || type > 3) break;
    if (!handle_file_call(fd, &in, xid, type, cid, hash, &replies)) break;
  }
  xdr_destroy(&in);
  shutdown(fd, SHUT_RDWR);
  forget(fd);
}

// Returns true to keep the connection open and false to end it. Header checks come first, then the
// member's argument is decoded, logged and answered.
bool Peer::handle_file_call(int fd, XDR* in, uint32_t xid, uint32_t type, uint32_t cid, uint32_t hash,
                            int* replies) {
  // The call id holds the module in its top byte, the interface in the next and the member in the
  // lowest: 0x02050007 gives module 2, interface 5, member 7.
  uint32_t member = cid & 0xFF;
  bool oneway = (cid & ONEWAY) != 0;
  Received_Call c{xid, type, cid, hash, member < 9 ? file_members[member] : "member" + std::to_string(member), ""};
  Fault fault;
  uint32_t fault_n;
  {
    // Kind and number are copied together, so a set_fault during the call cannot mix an old kind
    // with a new number.
    std::lock_guard<std::mutex> g(m_lock);
    fault = m_fault;
    fault_n = m_fault_n;
  }
  // Logs the call, then sends a reply that has a status but no body. A one-way call gets no reply,
  // and its connection stays open.
  auto status_reply = [&](uint32_t status) {
    record(c);
    return oneway ? true : send_reply(fd, xid, status, nullptr, nullptr, replies);
  };
  if (fault == Fault::error_status) return status_reply(fault_n);
  // The first failing check decides the status: a wrong module gives 1 even if interface and hash
  // are wrong too. The hash is compared for type 2 alone, and status 5 is kept for arguments that
  // do not decode.
  if ((cid >> 24) != MODULE_FILE_TRANSFER) return status_reply(1);
  if (((cid >> 16) & 0xFF) != INTERFACE_IFILERW) return status_reply(2);
  if (type == 2 && hash != HASH_IFILERW) return status_reply(4);
  if (member < 1 || member > 8) return status_reply(3);

  std::ostringstream d;
  switch (member) {
    case 1: {
      kxp_t_open a{};
      if (!xdr_kxp_t_open(in, &a)) return status_reply(5);
      d << "path=" << text(a.path.path) << " read=" << a.read << " binary=" << a.binary;
      kxp_t_open_result r{};
      {
        // This scope has to end before record and send_reply, which lock m_lock themselves;
        // std::mutex is not recursive.
        std::lock_guard<std::mutex> g(m_lock);
        bool known = a.path.path != nullptr && m_files.count(a.path.path) != 0;
        // An unknown path is not a status error: r stays zeroed, and the caller gets an ordinary
        // reply with ok = 0.
        if (known && fault != Fault::open_fails) {
          r.ok = 1;
          r.file.handle = m_next_handle++;
          r.file.cookie = 77;
          // Handles belong to the peer, not to the connection, so one opened here can be used from
          // another connection and outlives this one. The entry keeps its own copy of the path,
          // which lets the argument be freed below.
          m_handles[r.file.handle] = Open_File{a.path.path, 0};
        }
      }
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_t_open), &a);
      c.detail = d.str();
      record(c);
      return send_reply(fd, xid, 0, reinterpret_cast<xdrproc_t>(xdr_kxp_t_open_result), &r, replies);
    }
    case 2: {
      kxp_t_file a{};
      if (!xdr_kxp_t_file(in, &a)) return status_reply(5);
      bool_t r;
      {
        std::lock_guard<std::mutex> g(m_lock);
        // erase returns how many entries it removed, so closing an unknown or already closed
        // handle replies false.
        r = m_handles.erase(a.handle) != 0;
      }
      c.detail = "handle=" + std::to_string(a.handle);
      record(c);
      return send_reply(fd, xid, 0, reinterpret_cast<xdrproc_t>(xdr_bool), &r, replies);
    }
    // Logged without a reply, and no handle is created. A failed decode is logged with an empty
    // detail.
    case 3: {
      kxp_t_open_async a{};
      bool ok = xdr_kxp_t_open_async(in, &a);
      if (ok) c.detail = "path=" + text(a.open.path.path);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_t_open_async), &a);
      record(c);
      return true;
    }
    case 4: {
      kxp_t_close_async a{};
      if (xdr_kxp_t_close_async(in, &a)) c.detail = "handle=" + std::to_string(a.file.handle);
      record(c);
      return true;
    }
    case 5:
    case 6: {
      kxp_t_file_size a{};
      // Member 5 sends just the file, and its block size comes from set_block_size; member 6
      // carries a size of its own, where a negative value counts as 0.
      bool ok = member == 5 ? xdr_kxp_t_file(in, &a.file) : xdr_kxp_t_file_size(in, &a);
      if (!ok) return status_reply(5);
      kxp_t_recv_block r{};
      std::vector<uint8_t> block;
      {
        std::lock_guard<std::mutex> g(m_lock);
        auto h = m_handles.find(a.file.handle);
        uint32_t want = member == 5 ? m_block_size : static_cast<uint32_t>(std::max(a.size, 0));
        if (h != m_handles.end()) {
          const auto& content = m_files[h->second.path];
          // With 2500 bytes of content, offset 2048 and want 1024, left is 452 and so is n. The
          // next call finds left = 0 and returns an empty block with ok = 1, which is how the end
          // of the file looks to the caller.
          size_t left = content.size() - std::min(content.size(), h->second.offset);
          size_t n = std::min<size_t>(want, left);
          // Counts from 0 over all handles and connections since the last set_fault, so fault_n =
          // 2 picks the third block. Calls with an unknown handle are not counted.
          uint32_t index = m_blocks_sent++;
          r.ok = 1;
          // This fault hits block fault_n and each one after it, whereas the zero-length and
          // oversized faults hit a single block. With n = 0 the offset stays put, so after a
          // zero-length block the next call returns the data that was held back.
          if (fault == Fault::block_fails_after && index >= fault_n) {
            r.ok = 0;
            n = 0;
          } else if (fault == Fault::zero_length_block && index == fault_n) {
            n = 0;
          }
          block.assign(content.begin() + static_cast<long>(h->second.offset),
                       content.begin() + static_cast<long>(h->second.offset + n));
          // Adds filler after the real data. With n = 1024 and an extra of 16, 1040 bytes are
          // sent, but the offset moves by 1024, so the next block carries on at the right place.
          if (fault == Fault::oversized_block && index == fault_n) block.resize(n + m_fault_extra, 0xEE);
          h->second.offset += n;
        }
      }
      // The reply borrows the memory of block, which is declared outside the locked scope to live
      // until send_reply is done. r must therefore not go through xdr_free.
      r.data.data_len = static_cast<u_int>(block.size());
      r.data.data_val = reinterpret_cast<char*>(block.data());
      c.detail = "handle=" + std::to_string(a.file.handle) + " sent=" + std::to_string(block.size()) +
                 " ok=" + std::to_string(r.ok);
      record(c);
      return send_reply(fd, xid, 0, reinterpret_cast<xdrproc_t>(xdr_kxp_t_recv_block), &r, replies);
    }
    case 7: {
      kxp_t_send_block a{};
      if (!xdr_kxp_t_send_block(in, &a)) return status_reply(5);
      c.detail = "handle=" + std::to_string(a.file.handle) + " length=" + std::to_string(a.data.data_len);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_t_send_block), &a);
      record(c);
      // The block's contents are dropped and just its length is logged; the reply is true whether
      // or not the handle is known.
      bool_t r = 1;
      return send_reply(fd, xid, 0, reinterpret_cast<xdrproc_t>(xdr_bool), &r, replies);
    }
    case 8: {
      kxp_t_file a{};
      if (!xdr_kxp_t_file(in, &a)) return status_reply(5);
      kxp_t_length r{};
      {
        std::lock_guard<std::mutex> g(m_lock);
        auto h = m_handles.find(a.handle);
        if (h != m_handles.end() && fault != Fault::get_length_fails) {
          r.ok = 1;
          r.length = static_cast<int>(m_files[h->second.path].size());
        }
      }
      c.detail = "handle=" + std::to_string(a.handle) + " ok=" + std::to_string(r.ok);
      record(c);
      return send_reply(fd, xid, 0, reinterpret_cast<xdrproc_t>(xdr_kxp_t_length), &r, replies);
    }
  }
  return true;
}

// The body goes out just when status is 0. False means the connection should end, because the
// reply could not be encoded or sent or was cut off on purpose.
bool Peer::send_reply(int fd, uint32_t xid, uint32_t status, xdrproc_t proc, void* result, int* replies) {
  Fault fault;
  uint32_t n;
  {
    std::lock_guard<std::mutex> g(m_lock);
    fault = m_fault;
    n = m_fault_n;
  }
  int index = (*replies)++;
  // Built in memory even when xdrrec does the sending later, since the faults below need the raw
  // bytes to frame by hand.
  std::vector<uint8_t> message = encode_memory(xid, 1, status, 0, status == 0 ? proc : nullptr, result);
  if (message.empty()) return false;
  // Sends an extra reply under a foreign xid first, then falls through to the real one; a caller
  // passes by discarding the first and matching the second.
  if (fault == Fault::wrong_xid) {
    std::vector<uint8_t> stale = encode_memory(xid + 0x1000, 1, status, 0, status == 0 ? proc : nullptr, result);
    std::vector<uint8_t> framed;
    put_be32(framed, 0x80000000u | static_cast<uint32_t>(stale.size()));
    framed.insert(framed.end(), stale.begin(), stale.end());
    if (!write_all(fd, framed.data(), framed.size())) return false;
  }
  // The mark announces the full size but half the bytes follow: for a 20-byte message the reader
  // is promised 20 and gets 10 before the connection ends.
  if (fault == Fault::drop_mid_record && static_cast<uint32_t>(index) == n) {
    std::vector<uint8_t> framed;
    put_be32(framed, 0x80000000u | static_cast<uint32_t>(message.size()));
    framed.insert(framed.end(), message.begin(), message.begin() + static_cast<long>(message.size() / 2));
    write_all(fd, framed.data(), framed.size());
    shutdown(fd, SHUT_RDWR);
    return false;
  }
  if (fault == Fault::tiny_fragments) {
    std::vector<uint8_t> framed = tiny_frames(message);
    return write_all(fd, framed.data(), framed.size());
  }
  // The ordinary way: the record through xdrrec.
  Io io{fd, m_stop_fd};
  XDR out;
  xdrrec_create(&out, 0, 0, &io, read_callback, write_callback);
  out.x_op = XDR_ENCODE;
  uint32_t type = 1;
  bool ok = xdr_u_int(&out, &xid) && xdr_u_int(&out, &type) && xdr_u_int(&out, &status);
  if (ok && status == 0 && proc != nullptr) ok = proc(&out, result);
  // TRUE sends the buffered record now. The stream is destroyed next, and that does not flush it.
  ok = ok && xdrrec_endofrecord(&out, TRUE);
  xdr_destroy(&out);
  return ok;
}

bool Peer::connect(uint16_t port, uint32_t ipv4) { return connect_from(port, INADDR_ANY, ipv4); }

// Addresses are taken in host byte order. An earlier client connection is dropped first, so a
// failed attempt leaves the peer unconnected. The local port is left at 0 for the system to
// choose.
bool Peer::connect_from(uint16_t port, uint32_t local_ipv4, uint32_t ipv4) {
  disconnect();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (local_ipv4 != INADDR_ANY) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(local_ipv4);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return false;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ipv4);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  m_client_fd = fd;
  return true;
}

uint16_t Peer::client_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (m_client_fd < 0 || getsockname(m_client_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Setting -1 makes a second call harmless and is what the other client methods test for "not
// connected".
void Peer::disconnect() {
  if (m_client_fd >= 0) {
    close(m_client_fd);
    m_client_fd = -1;
  }
}

// True means that the call was sent; no reply is awaited. The type shapes the header: type 1 has
// no call id, type 2 adds the hash, and type 3 adds the hash and a tick. A type 2 argument thus
// starts after 16 bytes.
bool Peer::send_call(uint32_t xid, uint32_t type, uint32_t cid, uint32_t hash, xdrproc_t proc, void* argument,
                     Framing framing) {
  if (m_client_fd < 0) return false;
  if (framing == Framing::tiny_fragments) {
    std::vector<uint8_t> message = encode_memory(xid, type, cid, hash, proc, argument);
    std::vector<uint8_t> framed = tiny_frames(message);
    return write_all(m_client_fd, framed.data(), framed.size());
  }
  Io io{m_client_fd, m_stop_fd};
  XDR out;
  xdrrec_create(&out, 0, 0, &io, read_callback, write_callback);
  out.x_op = XDR_ENCODE;
  bool ok = xdr_u_int(&out, &xid) && xdr_u_int(&out, &type);
  if (ok && type != 1) ok = xdr_u_int(&out, &cid);
  if (ok && (type == 2 || type == 3)) ok = xdr_u_int(&out, &hash);
  if (ok && type == 3) {
    uint32_t tick = 12345;
    ok = xdr_u_int(&out, &tick);
  }
  if (ok && proc != nullptr) ok = proc(&out, argument);
  ok = ok && xdrrec_endofrecord(&out, TRUE);
  xdr_destroy(&out);
  return ok;
}

// Takes a fresh xid for each call, so calls in the log can be told apart.
bool Peer::send_vmasclient(uint32_t member, xdrproc_t proc, void* argument) {
  return send_call(++m_xid, 2, call_id(MODULE_MSEXCHANGE, 1, member, true), HASH_VMASCLIENT, proc, argument);
}

// Frames data as a single final fragment and adds no message header, so a test can send contents
// that send_call would not produce.
bool Peer::send_record(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> framed;
  put_be32(framed, 0x80000000u | static_cast<uint32_t>(data.size()));
  framed.insert(framed.end(), data.begin(), data.end());
  return send_bytes(framed);
}

// Adds no record mark either, which makes partial or malformed framing possible.
bool Peer::send_bytes(const std::vector<uint8_t>& bytes) {
  return m_client_fd >= 0 && write_all(m_client_fd, bytes.data(), bytes.size());
}

// Joins fragments until one has the top bit set: 00000003 "abc" followed by 80000002 "de" gives
// "abcde". Empty fragments add nothing. The timeout counts for each wait, and after false the data
// may be incomplete.
bool Peer::read_record(std::vector<uint8_t>& data, int timeout_ms) {
  data.clear();
  if (m_client_fd < 0) return false;
  for (;;) {
    uint8_t h[4];
    if (!read_exact(m_client_fd, m_stop_fd, h, 4, timeout_ms)) return false;
    uint32_t v = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    size_t length = v & 0x7FFFFFFFu;
    size_t at = data.size();
    data.resize(at + length);
    if (length != 0 && !read_exact(m_client_fd, m_stop_fd, data.data() + at, length, timeout_ms)) return false;
    if (v & 0x80000000u) return true;
  }
}

// Incoming data is read and discarded until the other side closes. No connection counts as closed,
// while a timeout or a stopping peer gives false. The descriptor itself stays open until
// disconnect.
bool Peer::wait_closed(int timeout_ms) {
  if (m_client_fd < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The remaining time is worked out anew on each round, so data that keeps arriving cannot push
    // the deadline back.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || !wait_readable(m_client_fd, m_stop_fd, left)) return false;
    uint8_t scratch[512];
    ssize_t n = recv(m_client_fd, scratch, sizeof scratch, 0);
    if (n <= 0) return true;
  }
}

bool Peer::send_greeting(const std::string& name, const std::string& login, const std::string& domain,
                         const std::string& password) {
  return send_greeting_endpoints(name, server_endpoint(), file_endpoint(), login, domain, password);
}

// Lets a test announce endpoints other than the peer's own. The order is fixed: server in slot 0,
// file in slot 1.
bool Peer::send_greeting_endpoints(const std::string& name, const Endpoint& server, const Endpoint& file, const std::string& login, const std::string& domain,
                                   const std::string& password) {
  kxp_KX_Unit u{};
  u.name = dup(name);
  u.endpoints[0] = wire_endpoint(server);
  u.endpoints[1] = wire_endpoint(file);
  u.adminLogin = dup(login);
  u.adminDomain = dup(domain);
  u.adminPassword = dup(password);
  return send_vmasclient(1, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_Unit), &u);
}

bool Peer::send_register(uint16_t unit, const std::string& user, const std::string& domain) {
  kxp_KX_DomainUser a{{unit, dup(user)}, dup(domain)};
  return send_vmasclient(2, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_DomainUser), &a);
}

bool Peer::send_mail_info(uint16_t unit, const std::string& user, const std::vector<Mail_Entry>& entries) {
  std::vector<kxp_vm_info_entry> wire;
  for (const auto& e : entries) wire.push_back({e.mail_id, e.sequence, e.state, e.user_data ? 1 : 0});
  kxp_KX_UserMailInfo a{};
  a.user = {unit, dup(user)};
  a.vm_info.vm_info_len = static_cast<u_int>(wire.size());
  // Borrows the vector's memory, so wire must live until the call is sent.
  a.vm_info.vm_info_val = wire.data();
  return send_vmasclient(3, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo), &a);
}

bool Peer::send_no_more(uint16_t unit, const std::string& user) {
  kxp_KX_User a{unit, dup(user)};
  return send_vmasclient(4, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_User), &a);
}

bool Peer::send_voice_data(uint16_t unit, const std::string& user, uint32_t mail_id, uint16_t flags,
                           const std::string& path, const std::string& subject, const std::string& body,
                           uint32_t received_time) {
  kxp_KX_VoiceData a{{unit, dup(user)}, mail_id, flags, dup(path), dup(subject), dup(body), received_time};
  return send_vmasclient(5, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_VoiceData), &a);
}

bool Peer::send_unavailable(uint16_t unit, const std::string& user, int reason) {
  kxp_KX_UnavailableUser a{{unit, dup(user)}, reason};
  return send_vmasclient(6, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UnavailableUser), &a);
}

bool Peer::send_ping(const std::string& name) {
  kxp_KX_Unit u{};
  u.name = dup(name);
  u.endpoints[0] = wire_endpoint(server_endpoint());
  u.endpoints[1] = wire_endpoint(file_endpoint());
  // A writable array, because the fields are plain char* and a string literal would not convert.
  static char empty[] = "";
  u.adminLogin = empty;
  u.adminDomain = empty;
  u.adminPassword = empty;
  return send_vmasclient(7, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_Unit), &u);
}

// Returns a copy, which the caller can read while serving threads go on appending.
std::vector<Received_Call> Peer::calls() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_calls;
}

// Pass an earlier log size to get what came later: with 3 calls logged, first = 1 returns the
// second and third. An index at or past the end gives an empty list.
std::vector<Received_Call> Peer::calls_since(size_t first) {
  std::lock_guard<std::mutex> g(m_lock);
  if (first >= m_calls.size()) return {};
  return std::vector<Received_Call>(m_calls.begin() + static_cast<long>(first), m_calls.end());
}

// n is the total since the peer was built, not a number of new calls; to wait for one more, pass
// the current size plus one. It returns at once if the log is already that long.
bool Peer::wait_calls(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_calls.size() >= n; });
}

int Peer::server_connections() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_server_connections;
}

int Peer::file_connections() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_file_connections;
}

// Replaces a file of the same path. Open handles store the path and an offset, so their next read
// uses the new content from the old offset.
void Peer::add_file(const std::string& path, const std::vector<uint8_t>& content) {
  std::lock_guard<std::mutex> g(m_lock);
  m_files[path] = content;
}

// Applies to member 5 alone, from its next call on, including for handles already open.
void Peer::set_block_size(uint32_t size) {
  std::lock_guard<std::mutex> g(m_lock);
  m_block_size = size;
}

// Restarting the block count makes n relative to this call: n = 0 means the next block served.
void Peer::set_fault(Fault fault, uint32_t n, uint32_t extra) {
  std::lock_guard<std::mutex> g(m_lock);
  m_fault = fault;
  m_fault_n = n;
  m_fault_extra = extra;
  m_blocks_sent = 0;
}

// Gives the port read back after binding, so it also works when the peer was built with port 0.
// The address is in host byte order.
Endpoint Peer::server_endpoint() const { return Endpoint{4, INADDR_LOOPBACK, m_server.port}; }

Endpoint Peer::file_endpoint() const { return Endpoint{4, INADDR_LOOPBACK, m_file.port}; }

}  // namespace kxpeer
