/*
 * Builds log records from calls on a logger and registers the file destination that its delegate
 * describes. log asks the delegate for the minimum level and date style, fills a record and hands
 * it back to the delegate, whose default is to write it to the logging package. setDelegate also
 * installs a new file destination, replacing those already registered for the same file. The
 * delegate is guarded by each logger's own mutex, and the installation by one mutex shared by all
 * loggers.
 */
#include "LoggerKit/logger_kit.hpp"

#include <cctype>

#include "LoggerKit/logging.hpp"

namespace zyvra::logger_kit {
namespace {

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '~';
}

// Cuts at the first dot after the last slash, so src/a.test.cpp gives a.
std::string baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(last.substr(0, last.find('.')));
}

// Ends in one empty pair of parentheses whether or not the input had a parameter list: run and
// run(int) both give run().
std::string cutFunction(std::string_view function) {
  return std::string(function.substr(0, function.find('('))) + "()";
}

// Replacing the destination of a file is one step for every logger.
std::mutex& installMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::string absoluteText(const std::filesystem::path& path) {
  std::error_code ec;
  // Normalised so that /l/./a.log and /l/a.log compare equal; links are not resolved. If no
  // absolute form can be had, the path is used as given.
  const auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

}  // namespace

std::string bareFunctionName(std::string_view signature) {
  // The suffix that GCC adds for template arguments comes off first, so that its text can't be
  // taken for part of the signature.
  if (const auto with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  // The parameter list opens at the first "(" outside template arguments; an operator's own
  // symbol is skipped.
  constexpr std::string_view kOperator = "operator";
  int depth = 0;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    // Counts only as a whole word, so names such as operators or myoperator are read as ordinary
    // functions.
    if (signature.compare(i, kOperator.size(), kOperator) == 0 &&
        (i == 0 || !isNameChar(signature[i - 1])) &&
        (i + kOperator.size() == signature.size() ||
         !isNameChar(signature[i + kOperator.size()]))) {
      std::size_t open = signature.find('(', i + kOperator.size());
      if (open != std::string_view::npos && signature.compare(open, 2, "()") == 0 &&
          signature.find('(', open + 2) != std::string_view::npos) {
        // In operator()(int) the first pair belongs to the name, so the cut moves to the second
        // "(" and leaves operator(). In operator==(const A&) the first "(" already opens the
        // parameters.
        open = signature.find('(', open + 2);
      }
      return std::string(
          signature.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    }
    const char c = signature[i];
    if (c == '<') ++depth;
    // The guard keeps a stray ">", as in an arrow, from driving the depth below zero and hiding
    // the parameter list.
    if (c == '>' && depth > 0) --depth;
    if (c != '(' || depth != 0) continue;
    std::size_t end = i;
    // A template function shows its arguments before its parameters: skip them.
    if (end > 0 && signature[end - 1] == '>') {
      int nested = 0;
      // Walks back to the matching "<": for f<int>(int) end stops just after f.
      while (end > 0) {
        const char d = signature[--end];
        if (d == '>') ++nested;
        if (d == '<' && --nested == 0) break;
      }
    }
    // Steps back to the start of the name; a colon or a space ends it, while "~" stays with a
    // destructor's name.
    std::size_t start = end;
    while (start > 0 && isNameChar(signature[start - 1])) --start;
    return std::string(signature.substr(start, end - start));
  }
  // Text without a parameter list, such as body, is returned whole.
  return std::string(signature);
}

void LoggerKitDelegate::logger(LoggerKit&, const Log& log) { log.write(); }

LoggerKit::LoggerKit(std::string label) : label_(std::move(label)) {}

LoggerKit& LoggerKit::shared() {
  // Never destroyed: threads may log while the process ends.
  static auto* logger = new LoggerKit(std::string(kSharedLabel));
  return *logger;
}

LoggerKit& LoggerKit::tunnel() {
  static auto* logger = new LoggerKit(std::string(kTunnelLabel));
  return *logger;
}

std::shared_ptr<LoggerKitDelegate> LoggerKit::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

// The lock is released before the installation, because makeFileDestination reads the delegate
// through delegate(), which takes the same mutex.
void LoggerKit::setDelegate(std::shared_ptr<LoggerKitDelegate> delegate) {
  {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  installFileDestination();
}

const LogDateFormatter& LoggerKit::uiDateFormatter() {
  std::call_once(uiOnce_, [this] {
    uiDateFormatter_ = std::make_unique<LogDateFormatter>(DateFormatterStyle::ui);
  });
  return *uiDateFormatter_;
}

const LogDateFormatter& LoggerKit::tarvonicLogDateFormatter() {
  std::call_once(tarvonicOnce_, [this] {
    tarvonicLogDateFormatter_ = std::make_unique<LogDateFormatter>(DateFormatterStyle::tarvonic);
  });
  return *tarvonicLogDateFormatter_;
}

void LoggerKit::logAt(std::optional<Level> level, const Message& message,
                      std::optional<TimePoint> date, const std::source_location& where) {
  const std::string function = bareFunctionName(where.function_name());
  log(level, message, date, where.file_name(), function, static_cast<int>(where.line()));
}

void LoggerKit::log(std::optional<Level> level, const Message& message,
                    std::optional<TimePoint> date, std::optional<std::string_view> file,
                    std::optional<std::string_view> function, std::optional<int> line) {
  // One copy serves the whole call, so a record is filtered, dated and delivered by the same
  // delegate even if another thread replaces it meanwhile.
  const auto current = delegate();
  if (!current) return;
  // A record without a level passes the filter. The message is built only after this test, so a
  // dropped line does not pay for its text.
  if (level && *level < current->minLevel(*this)) return;
  Log record;
  if (date) {
    record.date = current->logDateFormatter(*this) == DateFormatterStyle::tarvonic
                      ? tarvonicLogDateFormatter().string(*date)
                      : uiDateFormatter().string(*date);
  }
  record.destination = label_;
  record.level = level;
  record.message = message();
  if (file) record.file = baseName(*file);
  if (function) record.function = cutFunction(*function);
  record.line = line;
  current->logger(*this, record);
}

std::shared_ptr<FileDestination> LoggerKit::makeFileDestination() const {
  const auto current = delegate();
  if (!current) return nullptr;
  auto destination = std::make_shared<FileDestination>(current->logFileURL(), label_);
  // An answer left empty by the delegate keeps the destination's own default, here and for the
  // format.
  if (const auto async = current->shouldLoggerDestinationAsync(*this)) {
    destination->asynchronously = *async;
  }
  if (auto format = current->logFormat(*this)) destination->format = std::move(*format);
  const Logrotate rotation = current->logrotate(*this);
  destination->logFileAmount = rotation.fileAmount();
  destination->logFileMaxSize = rotation.fileMaxSize();
  destination->addtionFileHandle = current->addtionFileHandle(*this);
  return destination;
}

void LoggerKit::installFileDestination() {
  std::lock_guard lock(installMutex());
  auto destination = makeFileDestination();
  // Without a delegate the destinations registered earlier stay in place.
  if (!destination) return;
  if (destination->logFileURL) {
    const std::string wanted = absoluteText(*destination->logFileURL);
    // destinations() returns a copy, so removing from the registered set does not disturb this
    // loop.
    for (const auto& existing : logging::Logging::destinations()) {
      const auto* file = dynamic_cast<const FileDestination*>(existing.get());
      if (file && file->logFileURL && absoluteText(*file->logFileURL) == wanted) {
        logging::Logging::removeDestination(existing);
      }
    }
  }
  logging::Logging::addDestination(std::move(destination));
}

}  // namespace zyvra::logger_kit
