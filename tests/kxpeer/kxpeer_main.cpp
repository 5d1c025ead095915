// The KX test peer as a program, driven by commands on standard input (one per line, words
// separated by blanks, "%XX" escapes inside words). It prints "endpoints <server> <file>" first,
// then answers each command with "ok", "error <text>" or, for "calls", one line per received call.
//
//   connect <port>                          greet <name> <login> <domain> <password>
//   register <unit> <user> <domain>         mailinfo <unit> <user> [<id>:<seq>:<state>:<data> ...]
//   nomore <unit> <user>                    unavailable <unit> <user> <reason>
//   voicedata <unit> <user> <mail id> <flags> <path> <subject> <text> <time>
//   ping <name>                             file <path> <local file>
//   greetat <name> <login> <domain> <password> <a.b.c.d:port> <a.b.c.d:port>   (other endpoints)
//   hangup                                  (ends the connections accepted so far)
//   blocksize <n>                           fault <name> [n] [extra]
//   calls                                   wait <count> <milliseconds>
//   quit
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kxpeer.h"

namespace {

// Decodes the "%XX" escapes of one word. It runs after the line was split at blanks, so "%20" puts
// a blank inside a word instead of ending it: "a%20b" becomes "a b". A '%' without two hex digits
// after it stays as it is.
std::string unescape(const std::string& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    // The cast to unsigned char is needed because isxdigit is undefined for negative values, which
    // a plain char holds for bytes above 0x7F.
    if (w[i] == '%' && i + 2 < w.size() && std::isxdigit(static_cast<unsigned char>(w[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(w[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(w.substr(i + 1, 2), nullptr, 16)));
      // Skips the two digits just decoded; the loop's own step passes the '%'.
      i += 2;
    } else {
      out.push_back(w[i]);
    }
  }
  return out;
}

// Looks the name up in a fixed table. An unknown name returns false and leaves fault untouched, so
// the caller may use fault only after true. A new value of Fault needs its row here to be
// reachable by command.
bool parse_fault(const std::string& name, kxpeer::Fault& fault) {
  static const std::pair<const char*, kxpeer::Fault> names[] = {
      {"none", kxpeer::Fault::none},
      {"open_fails", kxpeer::Fault::open_fails},
      {"get_length_fails", kxpeer::Fault::get_length_fails},
      {"block_fails_after", kxpeer::Fault::block_fails_after},
      {"zero_length_block", kxpeer::Fault::zero_length_block},
      {"oversized_block", kxpeer::Fault::oversized_block},
      {"wrong_xid", kxpeer::Fault::wrong_xid},
      {"drop_mid_record", kxpeer::Fault::drop_mid_record},
      {"tiny_fragments", kxpeer::Fault::tiny_fragments},
      {"error_status", kxpeer::Fault::error_status},
  };
  for (const auto& n : names)
    if (name == n.first) {
      fault = n.second;
      return true;
    }
  return false;
}

// Reads word i as a number, or gives fallback when the line has no such word. Base 0 takes the
// base from the prefix: "0x10" is 16 and "010" is 8. A word that is no number makes stoul throw,
// which the command loop turns into an "error" answer.
uint32_t number(const std::vector<std::string>& w, size_t i, uint32_t fallback = 0) {
  return i < w.size() ? static_cast<uint32_t>(std::stoul(w[i], nullptr, 0)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t server_port = 0, file_port = 0;
  // Options come in pairs of name and value; an option that ends the line without a value is
  // ignored, and so is an unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server-port") server_port = static_cast<uint16_t>(std::stoul(argv[i + 1]));
    if (a == "--file-port") file_port = static_cast<uint16_t>(std::stoul(argv[i + 1]));
  }
  kxpeer::Peer peer(server_port, file_port);
  // The ports are asked of the peer, not taken from the options, since port 0 lets it pick a free
  // one. endl flushes, which a parent process reading through a pipe depends on, here and in each
  // answer.
  std::cout << "endpoints " << peer.server_port() << " " << peer.file_port() << std::endl;
  // Index of the first received call that "calls" has not printed yet, so each call is printed
  // once.
  size_t reported = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(unescape(word));
    if (w.empty()) continue;
    const std::string& c = w[0];
    bool ok = true;
    try {
      if (c == "quit") {
        std::cout << "ok" << std::endl;
        break;
      } else if (c == "connect" && w.size() == 2) {
        // The conversion keeps the low 16 bits of the number.
        ok = peer.connect(static_cast<uint16_t>(number(w, 1)));
      } else if (c == "greet" && w.size() == 5) {
        ok = peer.send_greeting(w[1], w[2], w[3], w[4]);
      } else if (c == "greetat" && w.size() == 7) {
        kxpeer::Endpoint e[2];
        for (int i = 0; i < 2; ++i) {
          unsigned a = 0, b = 0, cc = 0, d = 0, port = 0;
          // Once the first endpoint fails to parse, ok stays false and the second is not read;
          // nothing is sent then.
          ok = ok && std::sscanf(w[5 + i].c_str(), "%u.%u.%u.%u:%u", &a, &b, &cc, &d, &port) == 5;
          e[i].ipv4 = (a << 24) | (b << 16) | (cc << 8) | d;
          e[i].port = static_cast<uint16_t>(port);
        }
        // The endpoints stand last in the command but follow the name in the call: e[0] is the
        // VMAsServer endpoint, e[1] the IFileRW one.
        ok = ok && peer.send_greeting_endpoints(w[1], e[0], e[1], w[2], w[3], w[4]);
      } else if (c == "hangup") {
        peer.hang_up();
      } else if (c == "register" && w.size() == 4) {
        ok = peer.send_register(static_cast<uint16_t>(number(w, 1)), w[2], w[3]);
      } else if (c == "mailinfo" && w.size() >= 3) {
        std::vector<kxpeer::Mail_Entry> entries;
        // Each further word is one entry: "5:1:2:0" is mail 5, sequence 1, state 2, no user data.
        // With no such words the call goes out with an empty list.
        for (size_t i = 3; i < w.size(); ++i) {
          kxpeer::Mail_Entry e{};
          char sep;
          // Read as an int because a stream takes only 0 and 1 for a bool; here any non-zero value
          // counts as true.
          int data = 0;
          std::istringstream f(w[i]);
          f >> e.mail_id >> sep >> e.sequence >> sep >> e.state >> sep >> data;
          e.user_data = data != 0;
          entries.push_back(e);
        }
        ok = peer.send_mail_info(static_cast<uint16_t>(number(w, 1)), w[2], entries);
      } else if (c == "nomore" && w.size() == 3) {
        ok = peer.send_no_more(static_cast<uint16_t>(number(w, 1)), w[2]);
      } else if (c == "unavailable" && w.size() == 4) {
        ok = peer.send_unavailable(static_cast<uint16_t>(number(w, 1)), w[2], static_cast<int>(number(w, 3)));
      } else if (c == "voicedata" && w.size() == 9) {
        ok = peer.send_voice_data(static_cast<uint16_t>(number(w, 1)), w[2], number(w, 3),
                                  static_cast<uint16_t>(number(w, 4)), w[5], w[6], w[7], number(w, 8));
      } else if (c == "ping" && w.size() == 2) {
        ok = peer.send_ping(w[1]);
      } else if (c == "file" && w.size() == 3) {
        std::ifstream f(w[2], std::ios::binary);
        ok = static_cast<bool>(f);
        // The content is read into memory now, in binary, so a later change of the local file does
        // not reach the peer.
        if (ok) peer.add_file(w[1], std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
      } else if (c == "blocksize" && w.size() == 2) {
        peer.set_block_size(number(w, 1));
      } else if (c == "fault" && w.size() >= 2) {
        kxpeer::Fault f;
        ok = parse_fault(w[1], f);
        // Leaving out n or extra makes them 0.
        if (ok) peer.set_fault(f, number(w, 2), number(w, 3));
      } else if (c == "wait" && w.size() == 3) {
        // The count is of all calls since the start, not of new ones, and no other command is read
        // while this waits. A time-out answers "error failed".
        ok = peer.wait_calls(number(w, 1), static_cast<int>(number(w, 2)));
      } else if (c == "calls") {
        auto calls = peer.calls();
        for (; reported < calls.size(); ++reported) {
          const auto& k = calls[reported];
          // Only call_id and hash are in hex; std::dec must follow them, as the setting stays on
          // cout and would change the next xid.
          std::cout << "call " << k.member << " xid=" << k.xid << " call_id=0x" << std::hex << k.call_id
                    << " hash=0x" << k.hash << std::dec << (k.detail.empty() ? "" : " ") << k.detail << "\n";
        }
      } else {
        // A known command with the wrong number of words also ends here, because the count is part
        // of its condition.
        std::cout << "error unknown command" << std::endl;
        // Skips the final answer below, so that a command gets one result line.
        continue;
      }
    } catch (const std::exception& e) {
      // A bad number ends only its own command; the program goes on with the next line.
      std::cout << "error " << e.what() << std::endl;
      continue;
    }
    std::cout << (ok ? "ok" : "error failed") << std::endl;
  }
  return 0;
}
