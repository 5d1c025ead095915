// A test peer in place of the KX system, built from libtirpc and rpcgen output only: record
// marking with xdrrec (or by hand, for the framing faults), wire types from rpcgen, and a
// hand-written XRPC header. It listens on the two endpoints that it announces (VMAsServer and
// IFileRW), calls VMAsClient on the service, records the VMAsServer calls it receives and serves
// IFileRW from scripted files with scripted faults.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rpc/types.h>
#include <rpc/xdr.h>

namespace kxpeer {

// Wire constants of the protocol, written here from its description.
constexpr uint32_t MODULE_MSEXCHANGE = 0x7F;
constexpr uint32_t HASH_VMASCLIENT = 0x0810092B;
constexpr uint32_t HASH_VMASSERVER = 0xF776EC93;
constexpr uint32_t MODULE_FILE_TRANSFER = 3;
constexpr uint32_t INTERFACE_IFILERW = 3;
constexpr uint32_t HASH_IFILERW = 0x0F84BECD;
constexpr uint32_t ONEWAY = 0x100;

constexpr uint32_t call_id(uint32_t module, uint32_t interface, uint32_t member, bool oneway) {
  return (module << 24) | (interface << 16) | (oneway ? ONEWAY : 0u) | member;
}

// An endpoint as the peer announces it (family 4: IPv4 in host order).
struct Endpoint {
  int family = 4;
  uint32_t ipv4 = INADDR_LOOPBACK;
  uint16_t port = 0;
};

// One entry of a voice-mail list.
struct Mail_Entry {
  uint32_t mail_id = 0;
  uint32_t sequence = 0;
  int state = 0;
  bool user_data = false;
};

// A call the peer received on one of its endpoints, decoded with the rpcgen routines.
struct Received_Call {
  uint32_t xid = 0;
  uint32_t type = 0;
  uint32_t call_id = 0;
  uint32_t hash = 0;
  std::string member;  // "respondToGreeting", "open", ...
  std::string detail;  // the decoded argument as "key=value" words
};

// How the IFileRW endpoint misbehaves.
enum class Fault {
  none,
  open_fails,         // open answers ok = false
  get_length_fails,   // get_length answers ok = false
  block_fails_after,  // recv_block answers ok = false after n good blocks
  zero_length_block,  // recv_block n+1 answers ok = true with no bytes
  oversized_block,    // recv_block n+1 sends n_extra more bytes than the file has left
  wrong_xid,          // each reply is preceded by a reply with another xid
  drop_mid_record,    // reply n+1 is cut in the middle of its record and the connection dropped
  tiny_fragments,     // replies go out as an empty fragment, then fragments of 1 byte
  error_status,       // every call is answered with the status n and no body
};

// How a record goes out.
enum class Framing { xdrrec, tiny_fragments };

class Peer {
 public:
  // Listens on two loopback ports (0: any free port).
  explicit Peer(uint16_t server_port = 0, uint16_t file_port = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t server_port() const { return m_server.port; }
  uint16_t file_port() const { return m_file.port; }

  // The connection to the service (VMAsClient calls). Returns false when the connect fails.
  bool connect(uint16_t port, uint32_t ipv4 = INADDR_LOOPBACK);
  // The same from a local address of the caller's choice (another loopback address, 127.0.0.2).
  bool connect_from(uint16_t port, uint32_t local_ipv4, uint32_t ipv4 = INADDR_LOOPBACK);
  void disconnect();
  bool connected() const { return m_client_fd >= 0; }
  // The local port of the connection to the service.
  uint16_t client_port() const;

  // VMAsClient members, one-way, type 2 calls with the interface hash.
  bool send_greeting(const std::string& name, const std::string& login, const std::string& domain,
                     const std::string& password);
  // The greeting with endpoints of the caller's choice.
  bool send_greeting_endpoints(const std::string& name, const Endpoint& server, const Endpoint& file, const std::string& login, const std::string& domain,
                               const std::string& password);
  bool send_register(uint16_t unit, const std::string& user, const std::string& domain);
  bool send_mail_info(uint16_t unit, const std::string& user, const std::vector<Mail_Entry>& entries);
  bool send_no_more(uint16_t unit, const std::string& user);
  bool send_voice_data(uint16_t unit, const std::string& user, uint32_t mail_id, uint16_t flags,
                       const std::string& path, const std::string& subject, const std::string& text,
                       uint32_t received_time);
  bool send_unavailable(uint16_t unit, const std::string& user, int reason);
  bool send_ping(const std::string& name);

  // Any call: the header by type (0: call_id; 2: call_id, hash; 3: call_id, hash, tick), then the
  // argument (proc may be NULL for none).
  bool send_call(uint32_t xid, uint32_t type, uint32_t call_id, uint32_t hash, xdrproc_t proc, void* argument,
                 Framing framing = Framing::xdrrec);
  // Raw bytes as one record in one last fragment, or the bytes exactly as given.
  bool send_record(const std::vector<uint8_t>& data);
  bool send_bytes(const std::vector<uint8_t>& bytes);
  // One whole record from the service connection (its data without fragment headers); false on
  // time-out or end of connection.
  bool read_record(std::vector<uint8_t>& data, int timeout_ms);
  // True when the service closed the connection within the time.
  bool wait_closed(int timeout_ms);

  // Calls received on both endpoints so far, in order.
  std::vector<Received_Call> calls();
  // The calls from index first on (what calls() holds past it), without copying the earlier ones.
  std::vector<Received_Call> calls_since(size_t first);
  // Waits until at least n calls have been received.
  bool wait_calls(size_t n, int timeout_ms);
  // Ends every connection accepted on both endpoints (the listeners stay).
  void hang_up();
  // Number of connections accepted on the VMAsServer and IFileRW endpoints.
  int server_connections();
  int file_connections();

  // IFileRW script.
  void add_file(const std::string& path, const std::vector<uint8_t>& content);
  void set_block_size(uint32_t size);
  void set_fault(Fault fault, uint32_t n = 0, uint32_t extra = 0);

  Endpoint server_endpoint() const;
  Endpoint file_endpoint() const;

 private:
  struct Listener {
    int fd = -1;
    uint16_t port = 0;
    std::thread thread;
  };
  struct Open_File {
    std::string path;
    size_t offset = 0;
  };

  void listen_on(Listener& l, uint16_t port);
  void accept_loop(Listener* l, bool file_endpoint);
  void serve_server_connection(int fd);
  void serve_file_connection(int fd);
  bool handle_file_call(int fd, XDR* in, uint32_t xid, uint32_t type, uint32_t call_id, uint32_t hash,
                        int* reply_count);
  bool send_reply(int fd, uint32_t xid, uint32_t status, xdrproc_t proc, void* result, int* reply_count);
  void record(Received_Call call);
  void forget(int fd);
  bool send_vmasclient(uint32_t member, xdrproc_t proc, void* argument);

  Listener m_server;
  Listener m_file;
  int m_stop_fd = -1;  // eventfd: ends every thread of the peer
  int m_client_fd = -1;
  uint32_t m_xid = 0;

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Received_Call> m_calls;
  std::vector<std::thread> m_workers;
  std::vector<int> m_accepted;  // descriptors of the connections being served
  int m_server_connections = 0;
  int m_file_connections = 0;
  std::map<std::string, std::vector<uint8_t>> m_files;
  std::map<int, Open_File> m_handles;
  int m_next_handle = 1;
  uint32_t m_block_size = 1000;
  Fault m_fault = Fault::none;
  uint32_t m_fault_n = 0;
  uint32_t m_fault_extra = 0;
  uint32_t m_blocks_sent = 0;
};


}  // namespace kxpeer
