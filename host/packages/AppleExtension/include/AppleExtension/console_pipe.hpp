#pragma once

#include <functional>
#include <memory>

#include "AppleExtension/file_handle.hpp"

namespace zyvra::apple_extension {

// Points the process's standard streams at pipes and hands what arrives to a listener. The
// redirection is process-wide and stays for the life of the process.
class ConsolePipe {
 public:
  struct StdType {
    int rawValue = 0;
    static const StdType input;
    static const StdType output;
    static const StdType error;
    constexpr bool contains(StdType other) const { return (rawValue & other.rawValue) != 0; }
    friend constexpr StdType operator|(StdType a, StdType b) { return {a.rawValue | b.rawValue}; }
  };

  struct Pipe {
    FileHandle fileHandleForReading;
    FileHandle fileHandleForWriting;
  };

  // Called on the pipes' reader thread with the read end that has data. It reads the data
  // itself (availableString); whatever it leaves unread is dropped, so writers never stall.
  using Handler = std::function<void(FileHandle& readEnd)>;

  // Makes one pipe per chosen stream; nothing is redirected yet. Throws std::system_error when
  // a pipe cannot be made.
  explicit ConsolePipe(StdType types);

  // Stores the listener (replacing an earlier one) and redirects the chosen streams, unbuffered:
  // output and error into their pipes; input reads from its pipe, fed through its write end.
  void listen(Handler handler);
  // Drops the listener; the streams stay redirected and their output is read and dropped.
  void stopListen();

  const Pipe* inPipe() const;
  const Pipe* outPipe() const;
  const Pipe* errPipe() const;

 private:
  struct Shared;
  // Shared with the reader thread, which outlives this object as the redirection does.
  std::shared_ptr<Shared> shared_;
};

inline constexpr ConsolePipe::StdType ConsolePipe::StdType::input{1};
inline constexpr ConsolePipe::StdType ConsolePipe::StdType::output{2};
inline constexpr ConsolePipe::StdType ConsolePipe::StdType::error{4};

}  // namespace zyvra::apple_extension
