#pragma once

#include <qcoro/qcorotask.h>

#include <QImage>
#include <QNetworkReply>
#include <QString>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

// The icon of the exit location the user chose in the UI library, fetched through one image
// pipeline per process with a disk cache that outlives the process.
namespace zyvra::ImageLoader {

class Error : public std::runtime_error {
 public:
  enum class Case { urlRepresentableError };  // the icon address is not a valid URL

  static Error urlRepresentableError() {
    return Error(Case::urlRepresentableError, "the icon address is not a valid URL");
  }
  Case errorCase() const { return case_; }
  friend bool operator==(const Error& a, const Error& b) { return a.case_ == b.case_; }

 private:
  Error(Case c, const char* text) : std::runtime_error(text), case_(c) {}
  Case case_;
};

// A failure of the pipeline: the network, the server's answer, decoding, or the time bound.
class PipelineError : public std::runtime_error {
 public:
  PipelineError(QNetworkReply::NetworkError code, const std::string& text)
      : std::runtime_error(text), code_(code) {}
  // NoError when the data arrived but is no image.
  QNetworkReply::NetworkError code() const { return code_; }

 private:
  QNetworkReply::NetworkError code_;
};

// The preference the UI library writes when the user applies a location choice.
inline constexpr const char* kSelectedLocationKey = "ui.selected_location_key";
// Each fetch ends by this time, with a PipelineError when it has not finished.
inline constexpr std::chrono::seconds kFetchTimeout{30};

// $XDG_CACHE_HOME/zyvra/images (~/.cache without the variable): the pipeline's disk cache.
std::filesystem::path cacheFolder();

// The chosen location's "iconUrl" as it stands (also when empty); none when the preference is
// missing, empty or "null", or holds no object with a text "iconUrl". Text that is not JSON
// throws nlohmann::json::parse_error.
std::optional<std::string> selectLocationIconUrl();

// The icon of the chosen location, none in the smart mode (no request is made). Throws what
// selectLocationIconUrl() throws, Error for an address that is no URL, and PipelineError.
// Needs a running Qt application; the network work runs on the application's thread and the
// result comes back to the calling thread's event loop.
QCoro::Task<std::optional<QImage>> selectLocationIcon();

}  // namespace zyvra::ImageLoader

template <>
struct std::hash<zyvra::ImageLoader::Error> {
  std::size_t operator()(const zyvra::ImageLoader::Error& error) const noexcept {
    return std::hash<int>()(static_cast<int>(error.errorCase()));
  }
};
