// A child process on pipes, for the benchmarks that time or weigh a whole process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Exit {
  int status = -1;           // exit status, or -signal
  std::size_t peak_rss = 0;  // bytes, as the kernel accounted the child
};

class Child {
 public:
  // Starts argv[0] (a path) with standard input and output on pipes; standard error is shared.
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int in() const { return in_; }
  int out() const { return out_; }
  // Writes everything; false once the child stopped reading.
  bool write_all(std::string_view bytes);
  // The next line with its line feed; nothing at end of output.
  std::optional<std::string> read_line();
  // Reads and counts output until end of output; the bytes seen.
  std::size_t drain();
  void close_input();
  // Waits for the child to end (its input closed first).
  Exit wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<Exit> exit_;
};

// The median of the samples (which it sorts).
double median(std::vector<double>& samples);

}  // namespace bench
