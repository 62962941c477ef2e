/*
 * Runs a system tool and returns its trimmed standard output, or nothing when there is no usable
 * answer. Both public calls go through runTool and differ only in whether a non-zero exit status
 * voids the output. runTool checks for UTF-8 before it trims, and that order matters: the decoder
 * used for trimming takes lead and continuation bytes as they come, without checks.
 */
#include "script_runner.hpp"

#include "LoggerKit/logger_kit.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"

namespace zyvra::daemon {
namespace {

// The code points Unicode counts as white space. The zero width space U+200B is not one of them,
// so it survives trimming.
bool isWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `at` and its length; `text` is well-formed UTF-8.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length, and the shifted mask keeps its payload bits. For E3 80 80 the
  // length is 3, the mask 0x0F and the first value 3; two continuation bytes of six zero bits each
  // make it 0x3000, the ideographic space.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return {c, length};
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decodeAt(text, begin);
    if (!isWhitespace(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back from the last byte to its lead byte, so a character is judged whole. In "a"
    // followed by C2 A0, start moves from A0 to C2, U+00A0 is cut as one, and "a" ends the loop.
    std::size_t start = end - 1;
    while (start > begin && isContinuation(text[start])) --start;
    if (!isWhitespace(decodeAt(text, start).first)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

namespace {

std::optional<std::string> runTool(std::string_view launchPath,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds limit, bool needSuccess) {
  auto& log = logger_kit::LoggerKit::shared();
  if (!launchPath.starts_with('/')) {
    log.error(fmt::format("tool {} not run: not an absolute path", launchPath));
    return std::nullopt;
  }
  std::vector<std::string> argv{std::string(launchPath)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  tarvonic::common::ProcessOptions options;
  options.stderr_to = tarvonic::common::Stream::inherit;
  options.search_path = false;
  options.environment = {"PATH=" + std::string(ScriptRunner::kToolSearchPath), "LANG=C"};
  options.output_cap = ScriptRunner::kOutputLimit;
  options.own_process_group = true;
  auto result = tarvonic::common::run_process(argv, limit, options);
  if (!result) {
    log.error(fmt::format("tool {} could not be started: {}", launchPath, result.error().text()));
    return std::nullopt;
  }
  // Whatever the tool printed before the limit is dropped, since it may be only part of the
  // answer.
  if (result->timed_out) {
    log.error(fmt::format("tool {} killed after {} ms", launchPath, limit.count()));
    return std::nullopt;
  }
  // Said by the caller, who knows whether the failure matters (a table already gone does not).
  if (needSuccess && result->exit_status != 0) return std::nullopt;
  // Truncated output is refused because the caller could not tell it from a full answer. A tool
  // that printed nothing gives an empty string, which is distinct from none.
  if (result->truncated || !tarvonic::common::is_utf8(result->output)) return std::nullopt;
  return trimWhitespaceAndNewlines(result->output);
}

}  // namespace

std::optional<std::string> ScriptRunner::run(std::string_view launchPath,
                                             const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds limit) {
  // The exit status is ignored: a tool that prints "x" and ends with status 1 gives "x" here and
  // none from runSucceeding.
  return runTool(launchPath, arguments, limit, false);
}

std::optional<std::string> ScriptRunner::runSucceeding(std::string_view launchPath,
                                                       const std::vector<std::string>& arguments,
                                                       std::chrono::milliseconds limit) {
  return runTool(launchPath, arguments, limit, true);
}

}  // namespace zyvra::daemon
