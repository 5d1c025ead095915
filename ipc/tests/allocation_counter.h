// Counts the bytes that the whole process asks the heap for while a counter is open, from every
// thread and through every allocator (malloc, operator new, esl_malloc), so that a test can bound
// what some input made the process allocate.
#pragma once

#include <cstddef>

class Allocation_Counter {
 public:
  Allocation_Counter();
  ~Allocation_Counter();
  Allocation_Counter(const Allocation_Counter&) = delete;
  Allocation_Counter& operator=(const Allocation_Counter&) = delete;

  // False when no allocation can be seen (the hooks could not be installed).
  bool working() const;
  // Bytes asked for since the counter was opened, and the largest single request.
  size_t total() const;
  size_t largest() const;
};
