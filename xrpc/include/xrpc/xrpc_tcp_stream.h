// The record-marked TCP stream (RFC 5531 record marking): every message is one record cut into
// fragments, each behind a 4-byte header (bit 31: last fragment; bits 0-30: length).
// XRPC_TCP_Stream writes and reads records through an abstract byte transport; the adapter puts
// that transport on a support-library socket and turns its failures into XRPC_Communication_Error.
#pragma once

#include <cstdint>

#include "esl/esl_memory.h"
#include "xrpc/xdr.h"
#include "xrpc/xrpc_interface.h"
#include "xrpc/xrpc_lock.h"

class ESL_Event;
class ESL_TCP_Socket;

class XRPC_TCP_Socket : public XRPC_Interface {
 public:
  // One receive of at most count bytes; returns the number received, at least 1.
  virtual uint32_t read(void* buffer, uint32_t count) = 0;
  virtual void read_exact(void* buffer, uint32_t count) = 0;
  // Sends all count bytes.
  virtual void write(const void* buffer, uint32_t count) = 0;
  // The time-out in milliseconds (-1: none) of the calls that follow.
  virtual void set_timeout(int timeout) { (void)timeout; }
};

// After its first socket failure the adapter stays invalid: every later call fails at once with
// code 10057 without touching the socket.
class XRPC_TCP_Socket_Adapter : public XRPC_TCP_Socket {
 public:
  // The socket is not owned. The time-out (milliseconds, -1: the thread's default) goes to every
  // socket call; the cancel event is the calling ESL_Thread's stop event.
  XRPC_TCP_Socket_Adapter(ESL_TCP_Socket* socket, int timeout);
  void release() override {}
  uint32_t read(void* buffer, uint32_t count) override;
  void read_exact(void* buffer, uint32_t count) override;
  void write(const void* buffer, uint32_t count) override;
  void set_timeout(int timeout) override;

  // Every receive first waits for the socket, and a receive that waits past the time-out closes
  // the socket. Server connections wait together with `stop`, so that a stop leaves the socket
  // open (a detached connection hands it back alive); others wait together with the calling
  // thread's cancel event, which closes it.
  void watch(ESL_Event* stop);

 private:
  void wait_readable(const char* place);

  XRPC_Lock m_lock;
  ESL_TCP_Socket* m_socket;
  int m_timeout;
  bool m_valid = true;
  ESL_Event* m_stop = nullptr;
};

// Input keeps apart what a fragment header announces and what has been received: the decode
// budget may refuse a length by what is announced, but memory is only ever taken for bytes that
// have arrived (the decoders grow their blocks as the bytes come). Each receive asks for as much
// as the fixed input buffer has room for, so that a fragment's header and its data, and records
// queued behind it, come in one receive; headers are then taken from the buffer.
class XRPC_TCP_Stream : public XDR_Stream {
 public:
  static constexpr uint32_t FRAGMENT_DATA = 4092;
  static constexpr uint32_t INPUT_BUFFER = 4096;
  // The most data that one record may deliver to its decoders.
  static constexpr uint64_t RECORD_CEILING = ESL_MALLOC_CEILING;

  // The transport is not owned; its release is called when the stream is destroyed. The input
  // buffer comes from esl_malloc (ESL_Out_Of_Memory when it cannot be had).
  explicit XRPC_TCP_Stream(XRPC_TCP_Socket* transport);
  ~XRPC_TCP_Stream() override;

  // The window of the inline routines: in encode mode the room left in the fragment being built,
  // in decode mode the current fragment's data in the input buffer.
  void set_mode(int32_t mode) override;
  void put_u32(uint32_t value) override;
  uint32_t get_u32() override;
  void put_bytes(const void* data, uint32_t count) override;
  // Reads within the current record only: past its end, "no_more_data".
  void get_bytes(void* data, uint32_t count) override;
  // Skips what is left of the record being read.
  void begin_record() override;
  // Sends the buffered fragment as the last of its record.
  void end_record() override;
  // False when the record cannot deliver `count` more bytes: past the record ceiling, or more
  // than its last fragment announces. Takes no data: it looks at the headers of the fragments
  // received so far, and receives only for a header whose fragment's data has come in full.
  bool record_can_hold(uint64_t count) override;

  // Receives inside a record (once its first fragment header has come, until it has been read or
  // skipped to its end) wait at most this long (milliseconds); between records they wait
  // without limit. -1, the default, leaves the transport's time-out alone.
  void set_record_timeout(int timeout);

  // Drops a record whose encoding failed half-way. When some of its fragments have gone out
  // already, an empty last fragment ends it, so that the peer stays in step.
  void abandon_record();

 private:
  // Every operation first takes back what the inline routines used of the window and opens it
  // again when it is done.
  struct Window_Guard;
  void settle();
  void open_window();
  void send_fragment(bool last);
  // Data bytes of the current fragment in the buffer, ready to be taken.
  uint32_t in_hand() const { return m_end - m_read < m_fragment ? m_end - m_read : m_fragment; }
  void read_header();
  bool fill();
  void receive();
  void compact();
  void wipe_taken();
  void receive_phase();

  XRPC_TCP_Socket* m_transport;
  uint8_t m_out[4 + FRAGMENT_DATA];  // header slot, then the data of the fragment being built
  uint32_t m_out_length = 0;
  bool m_record_started = false;     // a fragment of the record being written has gone out
  uint8_t* m_in;                     // bytes received: headers and data as they came
  uint32_t m_read = 0;               // bytes of m_in taken (data read, headers parsed)
  uint32_t m_end = 0;                // bytes of m_in received
  uint32_t m_wiped = 0;              // bytes of m_in from the start that are wiped (at most m_read)
  uint32_t m_fragment = 0;           // data of the current fragment not yet taken, received or not
  bool m_last = true;                // the current fragment is the last of its record
  bool m_in_record = false;          // a fragment with data of the record being read has come
  uint64_t m_taken = 0;              // bytes of the record being read taken by its decoders
  int m_record_timeout = -1;
  int m_applied_timeout = -1;        // the time-out the transport was last given
};
