// Captures what the test process writes to one of its descriptors (standard output or
// standard error) into a temporary file, for tests of code that prints.
// Ownership: the object owns the saved descriptor and the file, both gone when it is.
// Threads: one object per stream at a time, used by the thread that made it.
#ifndef VENDRAL_TESTS_CAPTUREDSTREAM_H
#define VENDRAL_TESTS_CAPTUREDSTREAM_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

class CapturedStream {
 public:
  // Starts capturing fd (STDOUT_FILENO or STDERR_FILENO).
  explicit CapturedStream(int fd) : fd_(fd) {
    std::string pattern = ::testing::TempDir() + "capturedXXXXXX";
    file_ = mkstemp(&pattern[0]);
    path_ = pattern;
    flush();
    saved_ = dup(fd_);
    if (file_ >= 0)
      dup2(file_, fd_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() {
    finish();
    if (file_ >= 0)
      close(file_);
    unlink(path_.c_str());
  }

  // Stops capturing and returns what was written since the start (or the last finish).
  std::string finish() {
    if (saved_ < 0)
      return std::string();
    flush();
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::string text;
    char buffer[4096];
    ssize_t got;
    off_t at = 0;
    while ((got = pread(file_, buffer, sizeof(buffer), at)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  void flush() { std::fflush(fd_ == STDERR_FILENO ? stderr : stdout); }

  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

#endif  // VENDRAL_TESTS_CAPTUREDSTREAM_H
