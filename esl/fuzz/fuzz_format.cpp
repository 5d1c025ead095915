// Fuzz target of the formatting engine: the input is a format followed by argument bytes. The
// arguments come from a captured source, so every conversion reads a valid value: integers and
// doubles from the input, and every pointer argument points to a terminated scratch text that
// "%n" may also write to. The whole text is collected through a sink that flushes into a string;
// the fixed-buffer contract is checked against it (the same characters, cut to the buffer), and a
// sink that stops after a few flushes must stop the engine cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esl/esl_format.h"
#include "esl/esl_format_args.h"

namespace {

class Input_Args : public ESL_Format_Arg_Source {
 public:
  // Every pass starts from the same scratch text at the same address, so that "%s" and "%pp"
  // print alike in each of them.
  Input_Args(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {
    std::memset(s_scratch, 'a', sizeof s_scratch);
    s_scratch[sizeof s_scratch - 1] = '\0';
  }
  std::int32_t next_int() override { return static_cast<std::int32_t>(take(4)); }
  std::int64_t next_int64() override { return static_cast<std::int64_t>(take(8)); }
  std::size_t next_size() override { return static_cast<std::size_t>(take(8)); }
  double next_double() override {
    const std::uint64_t bits = take(8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  void* next_pointer() override {
    if (take(1) % 8 == 0) return nullptr;
    s_scratch[sizeof s_scratch - 1] = '\0';
    return s_scratch;
  }

 private:
  std::uint64_t take(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && m_pos < m_size; ++i) v |= std::uint64_t{m_data[m_pos++]} << (8 * i);
    return v;
  }

  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
  alignas(8) static inline char s_scratch[64];
};

// Collects every flushed piece; stops the engine once the text passes a bound (huge widths).
struct Collecting_Sink : esl_format_sink {
  char* start;
  std::string text;
};

constexpr std::size_t kCollectLimit = 1 << 16;

int collect(esl_format_sink* sink) {
  Collecting_Sink* s = static_cast<Collecting_Sink*>(sink);
  s->text.append(s->start, static_cast<std::size_t>(s->pos - s->start));
  s->pos = s->start;
  return s->text.size() > kCollectLimit ? 1 : 0;
}

struct Counting_Sink : esl_format_sink {
  char* start;
  int flushes;
};

int flush_a_few_times(esl_format_sink* sink) {
  Counting_Sink* s = static_cast<Counting_Sink*>(sink);
  if (++s->flushes > 4) return 1;
  s->pos = s->start;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t format_length = split != nullptr ? static_cast<std::size_t>(split - data) : size;
  const std::string format(reinterpret_cast<const char*>(data), format_length);
  const std::uint8_t* arguments = data + format_length + (split != nullptr ? 1 : 0);
  const std::size_t argument_bytes = size - format_length - (split != nullptr ? 1 : 0);

  std::string whole;
  bool complete = false;
  {
    Input_Args args(arguments, argument_bytes);
    char staging[64];
    Collecting_Sink sink;
    sink.pos = staging;
    sink.end = staging + sizeof staging;
    sink.start = staging;
    const int n = esl_vformat_from(collect, &sink, format.c_str(), args);
    if (n >= 0) {
      collect(&sink);
      if (static_cast<std::size_t>(n) != sink.text.size()) std::abort();
      whole = sink.text;
      complete = true;
    }
  }

  std::vector<char> buffer(96 + 16, '\x5A');
  const std::size_t buffer_size = 1 + (argument_bytes != 0 ? arguments[0] % 96 : 40);
  {
    Input_Args args(arguments, argument_bytes);
    esl_format_sink sink{buffer.data(), buffer.data() + buffer_size - 1};
    const int n = esl_vformat_from(nullptr, &sink, format.c_str(), args);
    if (sink.pos < buffer.data() || sink.pos > buffer.data() + buffer_size - 1) std::abort();
    if (n != -1 && n != sink.pos - buffer.data()) std::abort();
    for (std::size_t i = buffer_size; i < buffer.size(); ++i)
      if (buffer[i] != '\x5A') std::abort();
    if (complete) {
      // The fixed buffer holds the text as far as it fits; it stops only when the text is longer.
      const std::size_t kept = static_cast<std::size_t>(sink.pos - buffer.data());
      if (whole.compare(0, kept, buffer.data(), kept) != 0) std::abort();
      if ((n == -1) != (whole.size() > buffer_size - 1)) std::abort();
    }
  }
  {
    Input_Args args(arguments, argument_bytes);
    std::vector<char> small(32);
    Counting_Sink sink;
    sink.pos = small.data();
    sink.end = small.data() + small.size();
    sink.start = small.data();
    sink.flushes = 0;
    const int n = esl_vformat_from(flush_a_few_times, &sink, format.c_str(), args);
    if (n < -1) std::abort();
  }
  return 0;
}
