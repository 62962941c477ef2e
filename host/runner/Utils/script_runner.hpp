#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace zyvra {

// A failure of an administrator script, with the text the caller logs.
class ScriptError : public std::exception {
 public:
  enum class Kind { executeAppleScriptFailed, initAppleScriptFailed };

  static ScriptError executeAppleScriptFailed(std::string information);
  static ScriptError initAppleScriptFailed();

  Kind kind() const { return kind_; }
  // The execution's error information; empty for initAppleScriptFailed.
  const std::string& information() const { return information_; }
  const std::string& localizedDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  ScriptError(Kind kind, std::string information);

  Kind kind_;
  std::string information_;
  std::string description_;
};

// How a script gains administrator rights: the elevator program runs "/bin/bash -s" as root and
// the script arrives on standard input, so no file exists that could be swapped before root
// reads it, nor one left behind.
struct ScriptRunnerSettings {
  // An absolute path: it is run as given, never looked up in PATH.
  std::string elevator = "/usr/bin/pkexec";
  // Covers the authentication prompt as well as the script.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  // The end of standard error kept for the error information.
  std::size_t stderrTail = 2048;
};

class ScriptRunner {
 public:
  // Blocks until the script has ended. Throws initAppleScriptFailed when the elevator cannot be
  // started, executeAppleScriptFailed for a refused prompt, a non-zero exit, or a run past the
  // time limit (the elevator is then killed).
  static void runPrivilegedShellScript(std::string_view script,
                                       const ScriptRunnerSettings& settings = {});
};

}  // namespace zyvra
